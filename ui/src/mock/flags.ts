// The page address's `mock` parameter: a comma-separated list of flags, read once.
export const MOCK_FLAGS = ['guest', 'on', 'admin', 'nosub', 'invoice', 'tunnelon', 'norun', 'uacno', 'vpn'] as const;
export type MockFlag = (typeof MOCK_FLAGS)[number];

export function parseFlags(search: string): Set<MockFlag> {
  const value = new URLSearchParams(search).get('mock') ?? '';
  const known = new Set<string>(MOCK_FLAGS);
  const flags = new Set<MockFlag>();
  for (const part of value.split(',')) {
    const flag = part.trim();
    if (known.has(flag)) flags.add(flag as MockFlag);
  }
  return flags;
}
