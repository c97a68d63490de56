// A small seeded generator, so that simulated pings and byte counts repeat run to run.
function mulberry32(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

let random = mulberry32(20260101);

export function setMockRandom(next: () => number): void {
  random = next;
}

export function seedMockRandom(seed: number): void {
  random = mulberry32(seed);
}

/** A whole number from lo to hi, both included. */
export function randomInt(lo: number, hi: number): number {
  return lo + Math.floor(random() * (hi - lo + 1));
}
