import { act, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';

import { installFakeBridge, testConfig } from '../test/fakeBridge';
import { renderApp } from '../test/renderApp';
import { patchConfig, saveSettings } from './save';
import { getPage, resetPage } from './store';

describe('settings save routine', () => {
  it('shows the new config at once, saves it, and says so', async () => {
    const { bridge } = await renderApp();
    const held = bridge.hold('SetConfig');
    let saved: Promise<boolean> | undefined;
    act(() => {
      saved = patchConfig({ language: 'auto' });
    });
    expect(getPage().config?.language).toBe('auto');
    await act(async () => held.resolve());
    await expect(saved).resolves.toBe(true);
    expect(bridge.callsOf('SetConfig')).toEqual([[{ ...testConfig, language: 'auto' }]]);
    expect(await screen.findByText('Settings saved')).toBeInTheDocument();
  });

  it.each([
    [undefined, 'Setting not saved', 'settings folder is read-only'],
    ['hotkey' as const, 'Hotkey unavailable', 'hotkey ctrl+alt+k is taken by another program'],
  ])(
    'on failure (kind %s) puts the previous config back and toasts "%s" with the error',
    async (kind, title, why) => {
      const { bridge } = await renderApp();
      bridge.fail('SetConfig', why);
      let ok: boolean | undefined;
      await act(async () => {
        ok = await saveSettings({ hotkey: 'ctrl+alt+k' }, kind);
      });
      expect(ok).toBe(false);
      expect(getPage().config).toEqual(testConfig);
      expect(await screen.findByText(title)).toBeInTheDocument();
      expect(screen.getByText(why)).toBeInTheDocument();
    },
  );

  it('does nothing before the config is loaded', async () => {
    resetPage();
    const bridge = installFakeBridge();
    await expect(saveSettings({ autoPaste: true })).resolves.toBe(false);
    expect(bridge.callsOf('SetConfig')).toEqual([]);
    expect(getPage().config).toBeNull();
  });

  it('keeps a later save when an earlier one fails', async () => {
    const { bridge } = await renderApp();
    const first = bridge.hold('SetConfig');
    let a: Promise<boolean> | undefined;
    act(() => {
      a = patchConfig({ language: 'ar' });
    });
    await act(async () => {
      await patchConfig({ autoPaste: true });
    });
    await act(async () => first.reject('disk full'));
    await expect(a).resolves.toBe(false);
    // The later save carried both changes and succeeded, so both stay shown.
    expect(getPage().config).toEqual({ ...testConfig, language: 'ar', autoPaste: true });
  });
});
