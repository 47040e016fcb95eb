import { act, fireEvent, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';

import { testConfig } from '../test/fakeBridge';
import { renderApp } from '../test/renderApp';
import { onState } from './recording';
import { getPage, navigate, setHotkeyCapturing, setPage } from './store';

const key = (init: KeyboardEventInit) => act(() => void fireEvent.keyDown(window, init));

describe('global keys', () => {
  it('Ctrl+K (or Super+K, either case) toggles the palette; with Alt or while a hotkey is captured it does nothing', async () => {
    await renderApp();
    await key({ key: 'k', ctrlKey: true });
    expect(getPage().paletteOpen).toBe(true);
    expect(await screen.findByRole('dialog', { name: 'Command palette' })).toBeInTheDocument();
    await key({ key: 'K', ctrlKey: true });
    expect(getPage().paletteOpen).toBe(false);
    await key({ key: 'k', metaKey: true });
    expect(getPage().paletteOpen).toBe(true);
    await key({ key: 'k', metaKey: true });

    await key({ key: 'k', ctrlKey: true, altKey: true });
    expect(getPage().paletteOpen).toBe(false);
    act(() => setHotkeyCapturing(true));
    await key({ key: 'k', ctrlKey: true });
    expect(getPage().paletteOpen).toBe(false);
  });

  it('Escape cancels a recording only on the Record view with the palette closed', async () => {
    const { bridge } = await renderApp();
    await key({ key: 'Escape' });
    expect(bridge.callsOf('CancelRecording')).toHaveLength(0); // idle

    act(() => onState('started'));
    act(() => navigate('history'));
    await key({ key: 'Escape' });
    act(() => navigate('record'));
    act(() => setPage({ paletteOpen: true }));
    await key({ key: 'Escape' });
    expect(bridge.callsOf('CancelRecording')).toHaveLength(0);

    // Escape pressed in the open palette closes it, and only that.
    act(() => setPage({ paletteOpen: false }));
    await key({ key: 'k', ctrlKey: true });
    const input = await screen.findByPlaceholderText('Type a command…');
    act(() => void fireEvent.keyDown(input, { key: 'Escape' }));
    expect(getPage().paletteOpen).toBe(false);
    expect(bridge.callsOf('CancelRecording')).toHaveLength(0);

    bridge.fail('CancelRecording', 'no recording in progress');
    await key({ key: 'Escape' });
    expect(bridge.callsOf('CancelRecording')).toHaveLength(1);
  });
});

describe('interface scale shortcuts', () => {
  it.each([
    [1, { key: '=' }, 1.1],
    [1, { key: '+' }, 1.1],
    [1.25, { key: '-' }, 1.15],
    [1.3, { key: '0' }, 1],
    [1.55, { key: '+' }, 1.6],
    [0.65, { key: '-' }, 0.6],
    [0, { key: '+' }, 1.1],
  ])('at %s, Ctrl %o saves %s', async (from, init, want) => {
    const { bridge } = await renderApp();
    act(() => setPage({ config: { ...testConfig, uiScale: from } }));
    await key({ ...init, ctrlKey: true });
    expect(bridge.callsOf('SetConfig')).toEqual([[{ ...testConfig, uiScale: want }]]);
    expect(getPage().config?.uiScale).toBe(want);
  });

  it.each([
    [1.6, '+'],
    [0.6, '-'],
    [1, '0'],
  ])('at %s, Ctrl %s calls nothing', async (from, k) => {
    const { bridge } = await renderApp();
    act(() => setPage({ config: { ...testConfig, uiScale: from } }));
    await key({ key: k, ctrlKey: true });
    expect(bridge.callsOf('SetConfig')).toEqual([]);
  });

  it('Ctrl+wheel steps the scale, away from the user up, towards down', async () => {
    const { bridge } = await renderApp();
    const wheel = (deltaY: number) => act(() => void fireEvent.wheel(window, { deltaY, ctrlKey: true }));
    await wheel(-100);
    await wheel(40);
    expect(bridge.callsOf('SetConfig').map(([c]) => (c as typeof testConfig).uiScale)).toEqual([1.1, 1]);
  });

  it('leaves keys and the wheel to a focused text field, and to Alt', async () => {
    const { bridge } = await renderApp();
    const input = document.createElement('input');
    document.body.appendChild(input);
    input.focus();
    await key({ key: '+', ctrlKey: true });
    act(() => void fireEvent.wheel(window, { deltaY: -100, ctrlKey: true }));
    input.remove();
    await key({ key: '+', ctrlKey: true, altKey: true });
    expect(bridge.callsOf('SetConfig')).toEqual([]);
  });

  it('does nothing before the config is loaded', async () => {
    const { bridge } = await renderApp();
    act(() => setPage({ config: null }));
    await key({ key: '+', ctrlKey: true });
    expect(bridge.callsOf('SetConfig')).toEqual([]);
  });

  it('a failed save puts the scale back and toasts, without "Settings saved" on success', async () => {
    const { bridge } = await renderApp();
    bridge.fail('SetConfig', 'disk full');
    await key({ key: '+', ctrlKey: true });
    expect(getPage().config?.uiScale).toBe(1);
    expect(await screen.findByText('Interface scale not saved')).toBeInTheDocument();
    expect(screen.getByText('disk full')).toBeInTheDocument();
    bridge.answer('SetConfig', () => null);
    await key({ key: '-', ctrlKey: true });
    expect(getPage().config?.uiScale).toBe(0.9);
    expect(screen.queryByText('Settings saved')).toBeNull();
  });
});
