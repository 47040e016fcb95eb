import { act, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { onState } from '../app/recording';
import { App } from '../app/App';
import { getPage, measureWindow, resetPage, setPage, windowResized } from '../app/store';
import { installFakeBridge } from '../test/fakeBridge';
import { renderApp } from '../test/renderApp';

function windowWidth(width: number, ratio = 1) {
  Object.defineProperty(window, 'innerWidth', { configurable: true, value: width });
  Object.defineProperty(window, 'devicePixelRatio', { configurable: true, value: ratio });
}

afterEach(() => {
  windowWidth(1024, 1);
  vi.restoreAllMocks();
});

const nav = () => screen.getByRole('navigation', { name: 'Main navigation' });

describe('window size', () => {
  it('takes the size the window got before the page listened for resizes', async () => {
    const height = (h: number) =>
      Object.defineProperty(window, 'innerHeight', { configurable: true, value: h });
    installFakeBridge();
    windowWidth(0);
    height(0);
    resetPage(); // the state made while the window had no size yet
    windowWidth(1100);
    height(760); // sized before the page listens: no resize event follows
    try {
      const { container } = render(<App />);
      await act(async () => {
        await new Promise((r) => setTimeout(r, 0));
      });
      const root = container.querySelector('.app') as HTMLElement;
      expect([root.style.width, root.style.height]).toEqual(['1100px', '760px']);
    } finally {
      height(768);
    }
  });
});

describe('sidebar', () => {
  it('starts expanded on a wide window with nothing stored; collapsing stores "true" for the next start', async () => {
    windowWidth(1100);
    const user = userEvent.setup();
    const first = await renderApp();
    const toggle = screen.getByRole('button', { name: 'Collapse sidebar' });
    expect(toggle).toHaveAttribute('aria-expanded', 'true');
    expect(within(nav()).getByText('Capture')).toBeInTheDocument();
    await user.click(toggle);
    expect(localStorage.getItem('murmel.sidebarCollapsed')).toBe('true');
    expect(screen.getByRole('button', { name: 'Expand sidebar' })).toHaveAttribute('aria-expanded', 'false');
    first.unmount();

    await renderApp();
    expect(screen.getByRole('button', { name: 'Expand sidebar' })).toBeInTheDocument();
    expect(within(nav()).queryByText('Capture')).toBeNull();
  });

  it('stays collapsed and locked below 900 device pixels whatever is stored, and follows the choice again from 900', async () => {
    localStorage.setItem('murmel.sidebarCollapsed', 'false');
    windowWidth(600, 1.5); // 900 device pixels: not locked
    await renderApp();
    expect(screen.getByRole('button', { name: 'Collapse sidebar' })).toBeEnabled();

    windowWidth(800, 1); // 800 device pixels
    act(() => setPage(measureWindow()));
    const locked = screen.getByRole('button', { name: 'Sidebar stays collapsed at this window width' });
    expect(locked).toBeDisabled();
    expect(locked).toHaveAttribute('aria-expanded', 'false');

    windowWidth(900, 1);
    act(() => setPage(measureWindow()));
    expect(screen.getByRole('button', { name: 'Collapse sidebar' })).toBeEnabled();
  });

  it('with nothing stored, a narrow window starts collapsed, and the width decides until a choice is made', async () => {
    windowWidth(700);
    await renderApp();
    expect(getPage().sidebarPreference).toBe(true);
    windowWidth(1100);
    act(() => windowResized());
    expect(screen.getByRole('button', { name: 'Collapse sidebar' })).toBeEnabled();
    act(() => screen.getByRole('button', { name: 'Collapse sidebar' }).click());
    windowWidth(1200);
    act(() => windowResized());
    expect(screen.getByRole('button', { name: 'Expand sidebar' })).toBeInTheDocument();
  });

  it('shows the totals with the locale grouping and the recording dot with its state word', async () => {
    await renderApp(installFakeBridge({ GetStats: () => ({ recordings: 1234, words: 5678901 }) }));
    expect(screen.getByRole('group', { name: '1,234 recordings, 5,678,901 words' })).toBeInTheDocument();
    const record = within(nav()).getByRole('button', { name: /Record/ });
    expect(record).toHaveAttribute('aria-current', 'page');
    act(() => onState('started'));
    expect(record).toHaveTextContent('Recording');
    act(() => onState('transcribing'));
    expect(record).toHaveTextContent('Transcribing');
    act(() => onState('idle'));
    expect(record).toHaveTextContent(/^Record$/);
  });

  it('marks the local status by whether a model path is set', async () => {
    const { bridge } = await renderApp();
    expect(screen.getByTitle('Transcription runs on this machine. Nothing is uploaded.')).toBeInTheDocument();
    bridge.answer('GetConfig', () => null);
    act(() => setPage((s) => ({ config: s.config && { ...s.config, modelPath: '' } })));
    expect(screen.getByTitle('No speech model installed yet.')).toBeInTheDocument();
  });
});

describe('views', () => {
  it('switches views from the sidebar and the gear, each placeholder with its texts', async () => {
    const user = userEvent.setup();
    await renderApp();
    await user.click(within(nav()).getByRole('button', { name: 'Snippets' }));
    expect(screen.getByRole('heading', { name: 'Snippets' })).toBeInTheDocument();
    expect(
      screen.getByText(
        'Saved phrases you dictate often, ready to drop into a transcript without saying them again.',
      ),
    ).toBeInTheDocument();
    expect(screen.getByText('Not built yet')).toBeInTheDocument();
    await user.click(within(nav()).getByRole('button', { name: 'Dictionary' }));
    expect(
      screen.getByText(
        'Names, jargon and spellings Whisper keeps getting wrong, corrected once and applied to every transcript.',
      ),
    ).toBeInTheDocument();
    const gear = screen.getAllByRole('button', { name: 'Settings' }).find((b) => !nav().contains(b));
    await user.click(gear!);
    expect(getPage().view).toBe('settings');
    expect(within(nav()).getByRole('button', { name: 'Settings' })).toHaveAttribute('aria-current', 'page');
  });

  it('keeps the shell working when a view throws, and starts the view afresh after leaving it', async () => {
    const user = userEvent.setup();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const history = await import('../views/history/HistoryView');
    const spy = vi.spyOn(history, 'HistoryView').mockImplementation(() => {
      throw new Error('list exploded');
    });
    await renderApp();
    await user.click(within(nav()).getByRole('button', { name: 'History' }));
    expect(screen.getByRole('alert')).toHaveTextContent('The History view stopped working');
    expect(screen.getByRole('alert')).toHaveTextContent('list exploded');
    spy.mockRestore();
    await user.click(within(nav()).getByRole('button', { name: 'Record' }));
    await user.click(within(nav()).getByRole('button', { name: 'History' }));
    expect(screen.queryByRole('alert')).toBeNull();
  });
});

describe('title bar', () => {
  it('window controls minimise, maximise then restore, and close to the tray', async () => {
    const user = userEvent.setup();
    const { bridge } = await renderApp();
    await user.click(screen.getByRole('button', { name: 'Minimise' }));
    await user.click(screen.getByRole('button', { name: 'Maximise' }));
    expect(await screen.findByRole('button', { name: 'Restore' })).toBeInTheDocument();
    await user.click(screen.getByRole('button', { name: 'Restore' }));
    expect(await screen.findByRole('button', { name: 'Maximise' })).toBeInTheDocument();
    await user.click(screen.getByRole('button', { name: 'Close to tray' }));
    expect(bridge.windowCalls.filter((c) => c !== 'isMaximised')).toEqual([
      'minimise',
      'toggleMaximise',
      'toggleMaximise',
      'hide',
    ]);
  });

  it('follows the window state the host pushes, over an older answer to its own question', async () => {
    const { bridge } = await renderApp();
    // The window manager maximises the window (a double-click, a keyboard shortcut).
    act(() => bridge.emit('window:state', { maximised: true, minimised: false }));
    expect(screen.getByRole('button', { name: 'Restore' })).toBeInTheDocument();

    // A question asked before the restore is answered after the restore's news arrived.
    let answer!: (maximised: boolean) => void;
    bridge.host.window.isMaximised = () => new Promise((resolve) => (answer = resolve));
    act(() => void window.dispatchEvent(new Event('resize')));
    act(() => bridge.emit('window:state', { maximised: false, minimised: false }));
    await act(async () => answer(true));
    expect(screen.getByRole('button', { name: 'Maximise' })).toBeInTheDocument();

    // A malformed push changes nothing.
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    act(() => bridge.emit('window:state', { maximised: 'yes' }));
    expect(screen.getByRole('button', { name: 'Maximise' })).toBeInTheDocument();
  });

  it('the command pill opens the palette', async () => {
    const user = userEvent.setup();
    await renderApp();
    await user.click(screen.getByRole('button', { name: 'Open the command palette' }));
    expect(await screen.findByRole('dialog', { name: 'Command palette' })).toBeInTheDocument();
  });
});
