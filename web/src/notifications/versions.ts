// Version texts as releases name them: MAJOR.MINOR.PATCH with an optional
// "-prerelease", ordered by SemVer 2.0.0 precedence.
const VERSION_AT_START = /^(\d+)\.(\d+)\.(\d+)(?:-([0-9A-Za-z.-]+))?/;
const VERSION_ANYWHERE = /\d+\.\d+\.\d+(?:-[0-9A-Za-z.-]+)?/;

function compareNumbers(a: string, b: string): number {
  // Digit runs of any length, without losing precision.
  const x = a.replace(/^0+(?=\d)/, "");
  const y = b.replace(/^0+(?=\d)/, "");
  if (x.length !== y.length) return x.length < y.length ? -1 : 1;
  return x < y ? -1 : x > y ? 1 : 0;
}

function comparePrerelease(a: string, b: string): number {
  const pa = a.split(".");
  const pb = b.split(".");
  for (let i = 0; i < Math.min(pa.length, pb.length); i++) {
    const na = /^\d+$/.test(pa[i]);
    const nb = /^\d+$/.test(pb[i]);
    let c: number;
    if (na && nb) c = compareNumbers(pa[i], pb[i]);
    else if (na !== nb) c = na ? -1 : 1;
    else c = pa[i] < pb[i] ? -1 : pa[i] > pb[i] ? 1 : 0;
    if (c !== 0) return c;
  }
  return pa.length === pb.length ? 0 : pa.length < pb.length ? -1 : 1;
}

// Negative, 0 or positive; texts that are not version-shaped compare equal.
export function compareVersions(a: string, b: string): number {
  const ma = VERSION_AT_START.exec(a.trim());
  const mb = VERSION_AT_START.exec(b.trim());
  if (!ma || !mb) return 0;
  for (let i = 1; i <= 3; i++) {
    const c = compareNumbers(ma[i], mb[i]);
    if (c !== 0) return c;
  }
  const pa = ma[4];
  const pb = mb[4];
  if (pa === undefined && pb === undefined) return 0;
  if (pa === undefined) return 1;
  if (pb === undefined) return -1;
  return comparePrerelease(pa, pb);
}

export function findVersion(text: string): string | null {
  return VERSION_ANYWHERE.exec(text)?.[0] ?? null;
}
