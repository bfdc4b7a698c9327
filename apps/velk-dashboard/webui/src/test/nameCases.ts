// Names at and past the one limit for a name (47 bytes of UTF-8), for the
// tests of every place a name is set: [what, name, whether it may be sent].
export const NAME_CASES: [string, string, boolean][] = [
  ['47 letters', 'W'.repeat(47), true],
  ['48 letters', 'W'.repeat(48), false],
  ['23 accented letters and one more (47 bytes)', `${'é'.repeat(23)}a`, true],
  ['24 accented letters (48 bytes)', 'é'.repeat(24), false],
  ['a pasted join code', `VELK1:${'pWF2AWRraW5kZGpvaW4'.repeat(20)}`, false],
];
