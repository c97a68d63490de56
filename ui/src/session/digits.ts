/** Persian and Arabic-Indic digits become ASCII; everything but ASCII digits is dropped. */
export function toLatinDigits(text: string): string {
  let out = '';
  for (const ch of text) {
    const c = ch.codePointAt(0)!;
    if (c >= 0x06f0 && c <= 0x06f9) out += String(c - 0x06f0);
    else if (c >= 0x0660 && c <= 0x0669) out += String(c - 0x0660);
    else if (c >= 0x30 && c <= 0x39) out += ch;
  }
  return out;
}

/** Seconds as minutes, a colon and two-digit seconds: 75 gives "1:15". */
export function formatCountdown(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}
