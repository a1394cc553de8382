export function normalizeText(text: string): string;
export function textId(text: string): string;
