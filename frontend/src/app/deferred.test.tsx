import { act, render, screen } from '@testing-library/react';
import { Suspense } from 'react';
import { describe, expect, it, vi } from 'vitest';

import { deferred } from './deferred';
import { ViewBoundary } from './ViewBoundary';

function Loaded({ text }: { text: string }) {
  return <p>{text}</p>;
}

// A module load the test finishes by hand.
function heldLoad() {
  let finish!: (ok: boolean) => void;
  const load = vi.fn(
    () =>
      new Promise<typeof Loaded>((resolve, reject) => {
        finish = (ok) => (ok ? resolve(Loaded) : reject(new Error('chunk missing')));
      }),
  );
  return { load, finish: (ok: boolean) => finish(ok) };
}

const skeleton = vi.fn(() => <p>skeleton</p>);
function Skeleton() {
  return skeleton();
}

function view(Component: React.ComponentType<{ text: string }>) {
  return (
    <ViewBoundary label="Late">
      <Suspense fallback={<Skeleton />}>
        <Component text="the view" />
      </Suspense>
    </ViewBoundary>
  );
}

describe('views loaded on first use', () => {
  it('show their skeleton until their code is there, then the view; the code is fetched once', async () => {
    const { load, finish } = heldLoad();
    const late = deferred(load);
    const { unmount } = render(view(late.Component));
    expect(screen.getByText('skeleton')).toBeInTheDocument();
    await act(async () => finish(true));
    expect(screen.getByText('the view')).toBeInTheDocument();
    unmount();
    render(view(late.Component));
    expect(screen.getByText('the view')).toBeInTheDocument();
    await late.preload();
    expect(load).toHaveBeenCalledTimes(1);
  });

  it('once preloaded render at once, without a skeleton frame', async () => {
    const { load, finish } = heldLoad();
    const late = deferred(load);
    const preloaded = late.preload();
    finish(true);
    await preloaded;
    skeleton.mockClear();
    render(view(late.Component));
    expect(screen.getByText('the view')).toBeInTheDocument();
    expect(skeleton).not.toHaveBeenCalled();
  });

  it('that cannot be loaded show the view error block, not a blank page', async () => {
    const { load, finish } = heldLoad();
    const late = deferred(load);
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => {});
    render(view(late.Component));
    await act(async () => finish(false));
    expect(screen.getByText('The Late view stopped working')).toBeInTheDocument();
    expect(screen.getByText(/chunk missing/)).toBeInTheDocument();
    quiet.mockRestore();
  });
});
