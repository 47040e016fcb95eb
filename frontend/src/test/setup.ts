import '@testing-library/jest-dom/vitest';

import { cleanup } from '@testing-library/react';
import { afterEach } from 'vitest';

afterEach(() => {
  cleanup();
  delete window.murmel;
  window.localStorage.clear();
});

// jsdom lacks the layout observers the popup primitives use; they measure nothing there.
class NoResizeObserver {
  observe(): void {}
  unobserve(): void {}
  disconnect(): void {}
}
globalThis.ResizeObserver ??= NoResizeObserver;

// jsdom lays nothing out, so it has no scrolling into view; the command list asks for it.
Element.prototype.scrollIntoView ??= function scrollIntoView() {};

// jsdom draws nothing on canvases; a view that draws gets no context, as a browser without one.
HTMLCanvasElement.prototype.getContext = (() => null) as typeof HTMLCanvasElement.prototype.getContext;
