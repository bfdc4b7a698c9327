// The one limit for a name wherever one is set (an identity created or
// renamed, a device's name): the core keeps at most 47 bytes of a name (its
// name buffer holds 48 with the end mark) and refuses or cuts a longer one,
// so every view checks a name before it sends it and says so in plain words.
export const NAME_MAX_BYTES = 47;

export const NAME_TOO_LONG = 'That name is too long. A name has room for 47 letters; an accented letter, a letter of another '
  + 'alphabet or an emoji takes up 2 to 4 of them.';

/** Whether the name is longer than the core keeps (counted in UTF-8 bytes). */
export function nameTooLong(name: string): boolean {
  return new TextEncoder().encode(name).length > NAME_MAX_BYTES;
}
