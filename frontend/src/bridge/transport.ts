// The raw channel to the native app. The window host defines window.murmel before the page's
// scripts run; this module gives it types and a clear failure when it is missing (a plain
// browser). Everything above it goes through bridge/api.ts.

export type Unsubscribe = () => void;

export interface MurmelWindow {
  show(): Promise<void>;
  hide(): Promise<void>;
  minimise(): Promise<void>;
  toggleMaximise(): Promise<void>;
  isMaximised(): Promise<boolean>;
  startDrag(): Promise<void>;
}

export interface MurmelHost {
  call(method: string, ...args: unknown[]): Promise<unknown>;
  on(event: string, fn: (payload: unknown) => void): Unsubscribe;
  window: MurmelWindow;
}

declare global {
  interface Window {
    murmel?: MurmelHost;
  }
}

export class BridgeUnavailableError extends Error {
  constructor() {
    super('the murmel bridge is not available');
    this.name = 'BridgeUnavailableError';
  }
}

function host(): MurmelHost {
  const h = window.murmel;
  if (!h) throw new BridgeUnavailableError();
  return h;
}

// Calls a bound method. Resolves with its result (undefined when it has none) and rejects with
// an Error whose message is the native error's text.
export async function call(method: string, ...args: unknown[]): Promise<unknown> {
  let result: unknown;
  try {
    result = await host().call(method, ...args);
  } catch (e) {
    throw e instanceof Error ? e : new Error(String(e));
  }
  return result === null ? undefined : result;
}

// Subscribes to a named event for any number of deliveries; the returned function removes the
// subscription. Without the bridge nothing is ever delivered.
export function listen(event: string, fn: (payload: unknown) => void): Unsubscribe {
  const h = window.murmel;
  if (!h) return () => {};
  return h.on(event, fn);
}

// The window operations of the host; failures are left to the caller.
export const windowOps = {
  minimise: (): Promise<void> => host().window.minimise(),
  toggleMaximise: (): Promise<void> => host().window.toggleMaximise(),
  isMaximised: async (): Promise<boolean> => (await host().window.isMaximised()) === true,
  hide: (): Promise<void> => host().window.hide(),
};
