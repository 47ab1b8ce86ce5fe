/** Seconds left as "{h}h {m}m {s}s"; hours are not wrapped at 24 and nothing is padded. */
export function friendlyEta(seconds: number): string {
  const hours = Math.trunc(seconds / 3600);
  const minutes = Math.trunc(seconds / 60) % 60;
  const secs = Math.trunc(seconds) % 60;
  return `${hours}h ${minutes}m ${secs}s`;
}
