// A stand-in for the bridge the framework puts into every page: commands are
// recorded and answered by per-command handlers (a thrown value rejects),
// events are pushed by the test.

type Handler = (e: { event: string; payload: unknown }) => void;
export type Answer = (args: Record<string, unknown>) => unknown;

export interface FakeBridge {
  calls: { command: string; args: Record<string, unknown> }[];
  answers: Record<string, Answer>;
  push(event: string, payload: unknown): void;
  listeners(event: string): number;
  callsOf(command: string): Record<string, unknown>[];
  uninstall(): void;
}

export function installBridge(label: string, answers: Record<string, Answer> = {}): FakeBridge {
  const handlers = new Map<string, Set<Handler>>();
  const fake: FakeBridge = {
    calls: [],
    answers,
    push: (event, payload) => handlers.get(event)?.forEach((h) => h({ event, payload })),
    listeners: (event) => handlers.get(event)?.size ?? 0,
    callsOf: (command) => fake.calls.filter((c) => c.command === command).map((c) => c.args),
    uninstall: () => {
      delete window.__ORVANITE__;
    },
  };
  window.__ORVANITE__ = {
    label,
    invoke: (command, args = {}) => {
      fake.calls.push({ command, args });
      const answer = fake.answers[command];
      if (!answer) return Promise.resolve(null);
      try {
        return Promise.resolve(answer(args));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    listen: (event, handler) => {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event)!.add(handler);
      return () => {
        handlers.get(event)!.delete(handler);
      };
    },
  };
  return fake;
}

// A colour-scheme media query whose answer the test changes.
export function installMediaQuery(dark: boolean) {
  const listeners = new Set<(e: MediaQueryListEvent) => void>();
  const mq = {
    matches: dark,
    addEventListener: (_: string, l: (e: MediaQueryListEvent) => void) => listeners.add(l),
    removeEventListener: (_: string, l: (e: MediaQueryListEvent) => void) => listeners.delete(l),
  };
  window.matchMedia = (() => mq) as unknown as typeof window.matchMedia;
  return {
    set(next: boolean) {
      mq.matches = next;
      listeners.forEach((l) => l({ matches: next } as MediaQueryListEvent));
    },
    listenerCount: () => listeners.size,
  };
}
