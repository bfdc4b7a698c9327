// Modules the build makes (vite.config.ts).
declare module 'virtual:readme-outside-endpoints' {
  // The README's "Outside endpoints" section, as Markdown.
  const section: string;
  export default section;
}
