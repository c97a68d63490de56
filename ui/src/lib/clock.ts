// One place that reads the time, so that tests and fake clocks control all of it.
export const clock = {
  now: (): number => Date.now(),
};
