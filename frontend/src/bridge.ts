// The page's side of the bridge to the native app: calls to the app's bound methods and
// subscriptions to its events. The window host defines window.murmel before the page's scripts
// run; this module gives it types and a clear failure when it is missing (a plain browser).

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
export async function call<T = void>(method: string, ...args: unknown[]): Promise<T> {
  let result: unknown;
  try {
    result = await host().call(method, ...args);
  } catch (e) {
    throw e instanceof Error ? e : new Error(String(e));
  }
  return (result === null ? undefined : result) as T;
}

// Subscribes to a named event for any number of deliveries; the returned function removes the
// subscription. Without the bridge nothing is ever delivered.
export function on<T = unknown>(event: string, fn: (payload: T) => void): Unsubscribe {
  const h = window.murmel;
  if (!h) return () => {};
  return h.on(event, (payload) => fn(payload as T));
}

// The window operations the page uses; failures are left to the caller.
export const windowOps = {
  minimise: (): Promise<void> => host().window.minimise(),
  toggleMaximise: (): Promise<void> => host().window.toggleMaximise(),
  isMaximised: (): Promise<boolean> => host().window.isMaximised(),
  hide: (): Promise<void> => host().window.hide(),
};

// The error text of a failed call: its message, or its text form when it carries none.
export function errorText(e: unknown): string {
  if (e instanceof Error && e.message) return e.message;
  return String(e);
}
