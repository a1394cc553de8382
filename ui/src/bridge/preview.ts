// Answers for a plain browser, where the core is absent. This build has none:
// every command is refused, so nothing on screen pretends to be real data.

export function previewAnswer(_cmd: string, _args: Record<string, unknown>): { value: unknown } | undefined {
  return undefined;
}
