import { lazy, type ComponentType } from 'react';

// A part of the page kept out of the start-up script: its module is fetched on first use, or
// earlier through preload(). Once fetched it renders at once, without a fallback frame: React.lazy
// accepts any thenable, and one that calls back synchronously resolves the component in place.
export interface Deferred<P extends object> {
  Component: ComponentType<P>;
  preload(): Promise<unknown>;
}

export function deferred<P extends object>(load: () => Promise<ComponentType<P>>): Deferred<P> {
  let loaded: { default: ComponentType<P> } | null = null;
  let loading: Promise<{ default: ComponentType<P> }> | null = null;
  const preload = () => (loading ??= load().then((component) => (loaded = { default: component })));
  const Component = lazy(() => {
    if (!loaded) return preload();
    const done = loaded;
    const now = { then: (resolve: (m: typeof done) => void) => resolve(done) };
    return now as unknown as Promise<typeof done>;
  });
  return { Component, preload };
}
