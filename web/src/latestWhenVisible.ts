// Values of which only the newest counts (a snapshot replaces every earlier
// one) go to a hidden document only when it is visible again: nothing is
// drawn while nobody can see it, and the newest shows the moment it can.

export interface LatestWhenVisible<T> {
  // Delivers now when the document is visible; otherwise keeps only this one.
  take(value: T): void;
  // Forgets what it kept and stops following the document's visibility.
  stop(): void;
}

export function latestWhenVisible<T>(deliver: (value: T) => void): LatestWhenVisible<T> {
  let held: { value: T } | null = null;
  const hidden = () => document.visibilityState === "hidden";
  const onChange = () => {
    if (hidden() || !held) return;
    const { value } = held;
    held = null;
    deliver(value);
  };
  document.addEventListener("visibilitychange", onChange);
  return {
    take(value) {
      if (hidden()) held = { value };
      else {
        held = null;
        deliver(value);
      }
    },
    stop() {
      held = null;
      document.removeEventListener("visibilitychange", onChange);
    },
  };
}
