import { act, fireEvent, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it, vi } from 'vitest';

import { getPage, navigate, setPage } from '../../app/store';
import { installFakeBridge, testConfig, type FakeBridge } from '../../test/fakeBridge';
import { renderApp } from '../../test/renderApp';

// Toasts as the view asks for them (the toaster itself keeps toasts between tests).
const toasts = vi.hoisted(() => [] as string[][]);
vi.mock('../../shell/Toasts', async (original) => ({
  ...(await original<typeof import('../../shell/Toasts')>()),
  toastSuccess: (title: string, text?: string) => toasts.push(text === undefined ? [title] : [title, text]),
  toastError: (title: string, text?: string) => toasts.push(text === undefined ? [title] : [title, text]),
}));
const toasted = (...toast: string[]) => vi.waitFor(() => expect(toasts).toContainEqual(toast));

beforeEach(() => {
  toasts.length = 0;
  Element.prototype.scrollIntoView = vi.fn();
});

async function openSettings(bridge: FakeBridge = installFakeBridge()) {
  const page = await renderApp(bridge);
  await act(async () => {
    navigate('settings');
    await new Promise((r) => setTimeout(r, 0));
  });
  return page;
}

const savedConfigs = (bridge: FakeBridge) => bridge.callsOf('SetConfig').map((args) => args[0]);
const hotkeyField = () => screen.getByRole('textbox', { name: 'Global hotkey' });

type Press = { key: string; ctrlKey?: boolean; altKey?: boolean; shiftKey?: boolean; metaKey?: boolean };

describe('hotkey capture', () => {
  // Each chord is saved by its stored name and shown as the keycaps show it (the Windows key
  // is the Super key on Linux; win stays the stored name).
  it.each<[string, Press[], string, string]>([
    ['Ctrl+Shift+F5', [{ key: 'F5', ctrlKey: true, shiftKey: true }], 'ctrl+shift+f5', 'Ctrl + Shift + F5'],
    [
      'Win+Ctrl+D writes win last',
      [{ key: 'd', ctrlKey: true, metaKey: true }],
      'ctrl+win+d',
      'Ctrl + Super + D',
    ],
    ['Ctrl+Alt+Space', [{ key: ' ', ctrlKey: true, altKey: true }], 'ctrl+alt+space', 'Ctrl + Alt + Space'],
    [
      'a capital letter is written in lower case',
      [{ key: 'A', ctrlKey: true, shiftKey: true }],
      'ctrl+shift+a',
      'Ctrl + Shift + A',
    ],
    ['Alt+Page Down', [{ key: 'PageDown', altKey: true }], 'alt+pagedown', 'Alt + PAGEDOWN'],
    [
      'Shift alone keeps waiting, then Shift+F24',
      [
        { key: 'Shift', shiftKey: true },
        { key: 'F24', shiftKey: true },
      ],
      'shift+f24',
      'Shift + F24',
    ],
    ['Ctrl+K reaches the field, not the palette', [{ key: 'k', ctrlKey: true }], 'ctrl+k', 'Ctrl + K'],
  ])('%s', async (_, presses, chord, shown) => {
    const bridge = installFakeBridge();
    const user = userEvent.setup();
    await openSettings(bridge);
    await user.click(hotkeyField());
    expect(hotkeyField()).toHaveValue('Press a chord…');
    expect(getPage().hotkeyCapturing).toBe(true);
    await act(async () => {
      for (const p of presses) fireEvent.keyDown(hotkeyField(), p);
    });
    await toasted('Settings saved');
    expect(savedConfigs(bridge)).toEqual([{ ...testConfig, hotkey: chord }]);
    expect(hotkeyField()).toHaveValue(shown);
    expect(hotkeyField()).not.toHaveFocus();
    expect(getPage().hotkeyCapturing).toBe(false);
    expect(getPage().paletteOpen).toBe(false);
    expect(toasts).toEqual([['Settings saved']]);
  });

  it.each<[string, Press]>([
    ['F5 alone', { key: 'F5' }],
    ['Shift with a digit gives its shifted sign', { key: '!', shiftKey: true }],
    ['a key outside the accepted names', { key: 'F25', ctrlKey: true }],
    ['a punctuation key', { key: ';', ctrlKey: true }],
  ])('%s is refused and capturing goes on', async (_, press) => {
    const bridge = installFakeBridge();
    const user = userEvent.setup();
    await openSettings(bridge);
    await user.click(hotkeyField());
    fireEvent.keyDown(hotkeyField(), press);
    await toasted('Use a modifier plus one key');
    expect(hotkeyField()).toHaveValue('Press a chord…');
    expect(savedConfigs(bridge)).toEqual([]);
  });

  it('Enter starts capturing from the keyboard; Escape restores the stored hotkey', async () => {
    const bridge = installFakeBridge();
    const user = userEvent.setup();
    await openSettings(bridge);
    hotkeyField().focus();
    expect(hotkeyField()).toHaveValue('Ctrl + Alt + Space');
    await user.keyboard('{Enter}');
    expect(hotkeyField()).toHaveValue('Press a chord…');
    await user.keyboard('{Escape}');
    expect(hotkeyField()).toHaveValue('Ctrl + Alt + Space');
    expect(getPage().hotkeyCapturing).toBe(false);
    // Not capturing: a chord does nothing.
    fireEvent.keyDown(hotkeyField(), { key: 'F5', ctrlKey: true });
    expect(savedConfigs(bridge)).toEqual([]);
  });

  it('a refused hotkey says "Hotkey unavailable" and the field shows the old one', async () => {
    const bridge = installFakeBridge();
    bridge.fail('SetConfig', 'hotkey ctrl+shift+f5 is held by another program');
    const user = userEvent.setup();
    await openSettings(bridge);
    await user.click(hotkeyField());
    fireEvent.keyDown(hotkeyField(), { key: 'F5', ctrlKey: true, shiftKey: true });
    await toasted('Hotkey unavailable', 'hotkey ctrl+shift+f5 is held by another program');
    expect(hotkeyField()).toHaveValue('Ctrl + Alt + Space');
    expect(getPage().config?.hotkey).toBe('ctrl+alt+space');
  });

  it('Reset saves the default hotkey', async () => {
    const bridge = installFakeBridge({ GetConfig: () => ({ ...testConfig, hotkey: 'ctrl+f9' }) });
    const user = userEvent.setup();
    await openSettings(bridge);
    await user.click(screen.getByRole('button', { name: 'Reset hotkey to Ctrl+Alt+Space' }));
    expect(savedConfigs(bridge)).toEqual([{ ...testConfig, hotkey: 'ctrl+alt+space' }]);
  });
});

describe('text fields', () => {
  it.each([
    ['empty', ''],
    ['zero', '0'],
    ['a word', 'loud'],
    ['above zero', '3'],
  ])('silence threshold %s is refused, the field reset and nothing sent', async (_, text) => {
    const bridge = installFakeBridge({ GetConfig: () => ({ ...testConfig, silenceThresholdDb: -42 }) });
    const user = userEvent.setup();
    await openSettings(bridge);
    const field = screen.getByRole('spinbutton', { name: 'Silence threshold' });
    expect(field).toHaveValue(-42);
    await user.clear(field);
    if (text) await user.type(field, text);
    await user.click(screen.getByRole('button', { name: 'Save silence threshold' }));
    await toasted('Silence threshold must be below 0 dB');
    expect(savedConfigs(bridge)).toEqual([]);
    expect(field).toHaveValue(-42);
  });

  it('silence threshold −50.5 is saved on Enter, and the same value again', async () => {
    const bridge = installFakeBridge();
    const user = userEvent.setup();
    await openSettings(bridge);
    const field = screen.getByRole('spinbutton', { name: 'Silence threshold' });
    await user.clear(field);
    await user.type(field, '-50.5{Enter}');
    await user.click(screen.getByRole('button', { name: 'Save silence threshold' }));
    expect(savedConfigs(bridge)).toEqual([
      { ...testConfig, silenceThresholdDb: -50.5 },
      { ...testConfig, silenceThresholdDb: -50.5 },
    ]);
    expect(field).toHaveValue(-50.5);
  });

  it('whisper path is saved trimmed, not sent when unchanged, and reset when refused', async () => {
    const bridge = installFakeBridge();
    const user = userEvent.setup();
    await openSettings(bridge);
    const field = screen.getByRole('textbox', { name: 'Whisper executable path' });
    expect(field).toHaveValue(testConfig.whisperPath);
    expect(screen.getByText('Path to whisper-cli.')).toBeInTheDocument();
    await user.type(field, '  {Enter}');
    expect(savedConfigs(bridge)).toEqual([]);

    await user.clear(field);
    await user.type(field, '  /usr/local/bin/whisper-cli {Enter}');
    expect(savedConfigs(bridge)).toEqual([{ ...testConfig, whisperPath: '/usr/local/bin/whisper-cli' }]);

    bridge.fail('SetConfig', 'whisper path /nope: no such file');
    await user.clear(field);
    await user.type(field, '/nope');
    await user.click(screen.getByRole('button', { name: 'Save Whisper path' }));
    await toasted('Setting not saved', 'whisper path /nope: no such file');
    expect(field).toHaveValue('/usr/local/bin/whisper-cli');
  });

  it('a change saved elsewhere resets the fields', async () => {
    const user = userEvent.setup();
    await openSettings();
    const field = screen.getByRole('textbox', { name: 'Whisper executable path' });
    await user.type(field, '-unsaved');
    act(() =>
      setPage({ config: { ...testConfig, whisperPath: '/elsewhere/whisper-cli', silenceThresholdDb: -33 } }),
    );
    expect(field).toHaveValue('/elsewhere/whisper-cli');
    expect(screen.getByRole('spinbutton', { name: 'Silence threshold' })).toHaveValue(-33);
  });
});

describe('launch at startup', () => {
  it('turning it on while stale repairs the entry and clears the stale hint', async () => {
    const bridge = installFakeBridge({ GetAutostart: () => ({ enabled: false, stale: true }) });
    const user = userEvent.setup();
    await openSettings(bridge);
    expect(screen.getByText('Stale entry detected. Re-enable to repair it.')).toBeInTheDocument();
    const sw = screen.getByRole('switch', { name: 'Launch at startup' });
    await user.click(sw);
    await toasted('Launch at startup enabled');
    expect(bridge.callsOf('SetAutostart')).toEqual([[true]]);
    expect(sw).toBeChecked();
    expect(screen.getByText('Start murmel when you sign in.')).toBeInTheDocument();
    await user.click(sw);
    await toasted('Launch at startup disabled');
    expect(savedConfigs(bridge)).toEqual([]);
  });

  it('a failed switch goes back and says why', async () => {
    const bridge = installFakeBridge();
    bridge.fail('SetAutostart', 'write autostart entry: read-only file system');
    const user = userEvent.setup();
    await openSettings(bridge);
    const sw = screen.getByRole('switch', { name: 'Launch at startup' });
    await user.click(sw);
    await toasted('Startup setting failed', 'write autostart entry: read-only file system');
    expect(sw).not.toBeChecked();
  });

  it('an unreadable state says "Settings unavailable" and leaves the switch off', async () => {
    const bridge = installFakeBridge();
    bridge.fail('GetAutostart', 'read autostart entry: permission denied');
    await openSettings(bridge);
    await toasted('Settings unavailable', 'read autostart entry: permission denied');
    expect(screen.getByRole('switch', { name: 'Launch at startup' })).not.toBeChecked();
  });
});

describe('interface scale', () => {
  it.each<[number, string, { dec: boolean; inc: boolean; reset: boolean }]>([
    [0.6, '60%', { dec: true, inc: false, reset: false }],
    [1, '100%', { dec: false, inc: false, reset: true }],
    [1.6, '160%', { dec: false, inc: true, reset: false }],
    [0, '100%', { dec: false, inc: false, reset: true }],
  ])('at uiScale %s it shows %s with the right buttons disabled', async (uiScale, shown, disabled) => {
    await openSettings(installFakeBridge({ GetConfig: () => ({ ...testConfig, uiScale }) }));
    const row = screen.getByText('Interface scale').closest('.settings-row') as HTMLElement;
    expect(within(row).getByText(shown)).toBeInTheDocument();
    expect(
      within(row).getByRole('button', { name: 'Decrease interface scale' }).hasAttribute('disabled'),
    ).toBe(disabled.dec);
    expect(
      within(row).getByRole('button', { name: 'Increase interface scale' }).hasAttribute('disabled'),
    ).toBe(disabled.inc);
    expect(within(row).getByRole('button', { name: 'Reset interface scale' }).hasAttribute('disabled')).toBe(
      disabled.reset,
    );
  });

  it('steps by a tenth without float noise, limited to 0.6 … 1.6', async () => {
    const bridge = installFakeBridge({ GetConfig: () => ({ ...testConfig, uiScale: 1.55 }) });
    const user = userEvent.setup();
    await openSettings(bridge);
    await user.click(screen.getByRole('button', { name: 'Increase interface scale' }));
    await user.click(screen.getByRole('button', { name: 'Decrease interface scale' }));
    await user.click(screen.getByRole('button', { name: 'Decrease interface scale' }));
    expect(savedConfigs(bridge).map((c) => (c as typeof testConfig).uiScale)).toEqual([1.6, 1.5, 1.4]);
    expect(toasts).toEqual([['Settings saved'], ['Settings saved'], ['Settings saved']]);
  });

  it.each([
    [1, 'Ctrl + scroll to zoom, Ctrl 0 to reset.'],
    [1.5, 'Ctrl + scroll to zoom, Ctrl 0 to reset. Desktop text size is 150%; 100% here ignores it.'],
  ])('with the desktop text scale at %s the hint reads "%s"', async (scale, hint) => {
    await openSettings(installFakeBridge({ GetTextScale: () => scale }));
    expect(screen.getByText(hint)).toBeInTheDocument();
  });
});

describe('the rest of the view', () => {
  it('shows skeletons, busy, until the config is loaded', async () => {
    const bridge = installFakeBridge();
    const held = bridge.hold('GetConfig');
    await openSettings(bridge);
    expect(screen.getByLabelText('Loading settings')).toHaveAttribute('aria-busy', 'true');
    expect(screen.queryByRole('textbox', { name: 'Global hotkey' })).toBeNull();
    await act(async () => held.resolve({ ...testConfig }));
    expect(screen.queryByLabelText('Loading settings')).toBeNull();
    expect(hotkeyField()).toHaveValue('Ctrl + Alt + Space');
  });

  it.each([
    ['/m/ggml-base.en.bin', 'English-only model. Choose English or select a multilingual model.'],
    ['/m/ggml-small.bin', 'Passed to whisper-cli for each transcript.'],
  ])('the language hint for %s', async (modelPath, hint) => {
    await openSettings(installFakeBridge({ GetConfig: () => ({ ...testConfig, modelPath }) }));
    expect(screen.getByText(hint)).toBeInTheDocument();
  });

  it('switches save their field at once and a failure puts them back', async () => {
    const bridge = installFakeBridge();
    const user = userEvent.setup();
    await openSettings(bridge);
    await user.click(screen.getByRole('switch', { name: 'Auto-paste transcript' }));
    expect(savedConfigs(bridge)).toEqual([{ ...testConfig, autoPaste: true }]);
    bridge.fail('SetConfig', 'write settings: disk full');
    const keep = screen.getByRole('switch', { name: 'Keep audio file' });
    await user.click(keep);
    await toasted('Setting not saved', 'write settings: disk full');
    expect(keep).not.toBeChecked();
  });

  it('the section menu marks the clicked section and scrolls it into view', async () => {
    const user = userEvent.setup();
    await openSettings();
    const menu = screen.getByRole('navigation', { name: 'Settings sections' });
    expect(within(menu).getByRole('button', { name: 'Recording' })).toHaveAttribute(
      'aria-current',
      'location',
    );
    await user.click(within(menu).getByRole('button', { name: 'Appearance' }));
    expect(within(menu).getByRole('button', { name: 'Appearance' })).toHaveAttribute(
      'aria-current',
      'location',
    );
    expect(within(menu).getByRole('button', { name: 'Recording' })).not.toHaveAttribute('aria-current');
    const scrolled = vi.mocked(Element.prototype.scrollIntoView).mock.contexts[0] as HTMLElement;
    expect(scrolled.id).toBe('settings-appearance');
  });

  it('the theme pair and accent picker change the page theme and accent', async () => {
    const user = userEvent.setup();
    await openSettings();
    const pair = screen.getByRole('group', { name: 'Theme' });
    await user.click(within(pair).getByRole('button', { name: 'Light' }));
    expect(document.documentElement).toHaveClass('light');
    expect(within(pair).getByRole('button', { name: 'Light' })).toHaveAttribute('aria-pressed', 'true');
    expect(within(pair).getByRole('button', { name: 'Dark' })).toHaveAttribute('aria-pressed', 'false');
    await user.click(screen.getByRole('button', { name: 'Steel' }));
    expect(document.documentElement.getAttribute('data-accent')).toBe('steel');
  });

  it('offers a desktop shortcut where the desktop keeps the hotkey, and takes it away again', async () => {
    const offer = {
      offered: true,
      added: false,
      binding: '',
      command: 'murmel --toggle',
      hotkeyUnavailable: true,
    };
    const bridge = installFakeBridge({
      GetDesktopShortcut: () => offer,
      SetDesktopShortcut: (add) => ({ ...offer, added: add, binding: add ? '<Ctrl><Alt>space' : '' }),
    });
    const user = userEvent.setup();
    await openSettings(bridge);
    await user.click(screen.getByRole('button', { name: 'Add desktop shortcut' }));
    expect(bridge.callsOf('SetDesktopShortcut')).toEqual([[true]]);
    expect(
      await screen.findByText('The desktop shortcut <Ctrl><Alt>space runs murmel --toggle.'),
    ).toBeInTheDocument();
    await user.click(screen.getByRole('button', { name: 'Remove desktop shortcut' }));
    expect(bridge.callsOf('SetDesktopShortcut')).toEqual([[true], [false]]);
    expect(screen.getByRole('button', { name: 'Add desktop shortcut' })).toBeInTheDocument();
  });

  it('shows no desktop shortcut offer where the hotkey works', async () => {
    await openSettings();
    expect(screen.queryByRole('button', { name: /desktop shortcut/ })).toBeNull();
  });
});

// The keyboard walks below press dozens of keys one after another; on a loaded machine they
// take several times the usual test's time.
const WALK_TIMEOUT_MS = 60_000;

describe('Settings by keyboard', () => {
  const menuButton = (name: string) =>
    within(screen.getByRole('navigation', { name: 'Settings sections' })).getByRole('button', { name });
  const heading = (name: string) => screen.getByRole('heading', { level: 2, name });

  it(
    'Tab goes through the section menu, then every control section by section as they read; the menu takes the keyboard to its section',
    async () => {
      const user = userEvent.setup();
      await openSettings(installFakeBridge({ GetConfig: () => ({ ...testConfig, uiScale: 1.2 }) }));
      menuButton('Recording').focus();
      const order = [
        'Recording',
        'Transcription',
        'Behaviour',
        'Appearance',
        'Global hotkey',
        'Reset hotkey to Ctrl+Alt+Space',
        'Hotkey mode',
        'Microphone',
        'Language',
        'Whisper executable path',
        'Save Whisper path',
        'Silence threshold',
        'Save silence threshold',
        'Auto-paste transcript',
        'Keep audio file',
        'Launch at startup',
        'Decrease interface scale',
        'Increase interface scale',
        'Reset interface scale',
        'Light',
        'Dark',
        'Honey',
        'Ember',
        'Steel',
        'Slate',
      ];
      const walked: string[] = [];
      for (let i = 0; i < order.length; i++) {
        if (i > 0) await user.tab();
        const el = document.activeElement as HTMLInputElement;
        walked.push(el.getAttribute('aria-label') ?? (el.labels?.[0]?.textContent || el.textContent || ''));
      }
      expect(walked).toEqual(order);

      // Each step: the menu entry pressed (Enter or Space), the heading that has the focus then,
      // and the control the next Tab reaches.
      const steps: [string, string, string, RegExp][] = [
        ['Behaviour', '{Enter}', 'Behaviour', /^Auto-paste transcript$/],
        ['Appearance', ' ', 'Appearance', /^Light$/],
        ['Transcription', '{Enter}', 'Transcription', /^Language$/],
      ];
      for (const [entry, key, section, next] of steps) {
        menuButton(entry).focus();
        await user.keyboard(key);
        expect(menuButton(entry)).toHaveAttribute('aria-current', 'location');
        expect(heading(section)).toHaveFocus();
        await user.tab();
        expect(document.activeElement).toHaveAccessibleName(next);
      }
    },
    WALK_TIMEOUT_MS,
  );

  it(
    'Enter and Space work every kind of control, and the focus stays in place when a control gives way',
    async () => {
      const bridge = installFakeBridge({ GetConfig: () => ({ ...testConfig, uiScale: 1.5 }) });
      const user = userEvent.setup();
      await openSettings(bridge);
      const control = (role: string, name: string) => () => screen.getByRole(role, { name });
      const hotkeyBlock = () => hotkeyField().closest('.settings-hotkey') as HTMLElement;
      const saved = () => savedConfigs(bridge).at(-1);
      menuButton('Appearance').focus();

      // Each step: keys pressed, the control that has the focus then, and what was saved.
      const steps: [string, () => HTMLElement, (() => void)?][] = [
        ['{Tab}', hotkeyField],
        ['{Enter}', hotkeyField, () => expect(hotkeyField()).toHaveValue('Press a chord…')],
        // The chord is saved and the field gives the focus to its row, where Tab goes on.
        [
          '{Control>}{Shift>}{F5}{/Shift}{/Control}',
          hotkeyBlock,
          () => expect(saved()).toMatchObject({ hotkey: 'ctrl+shift+f5' }),
        ],
        ['{Tab}{Tab}', control('button', 'Reset hotkey to Ctrl+Alt+Space')],
        [
          '{Enter}',
          control('button', 'Reset hotkey to Ctrl+Alt+Space'),
          () => expect(saved()).toMatchObject({ hotkey: 'ctrl+alt+space' }),
        ],
        ['{Tab}{Enter}', () => screen.getByRole('option', { name: 'Toggle' })],
        [
          '{ArrowDown}{Enter}',
          control('combobox', 'Hotkey mode'),
          () => expect(saved()).toMatchObject({ hotkeyMode: 'push' }),
        ],
        [
          '{Tab}{Tab}{Tab}{End}-1.9{Enter}',
          control('textbox', 'Whisper executable path'),
          () => expect(saved()).toMatchObject({ whisperPath: '/opt/whisper/whisper-cli-1.9' }),
        ],
        [
          '{Tab}{Tab}{Backspace}{Backspace}{Backspace}-45{Enter}',
          control('spinbutton', 'Silence threshold'),
          () => expect(saved()).toMatchObject({ silenceThresholdDb: -45 }),
        ],
        [
          '{Tab}{Tab} ',
          control('switch', 'Auto-paste transcript'),
          () => expect(saved()).toMatchObject({ autoPaste: true }),
        ],
        [
          '{Tab}{Enter}',
          control('switch', 'Keep audio file'),
          () => expect(saved()).toMatchObject({ keepAudio: true }),
        ],
        [
          '{Tab} ',
          control('switch', 'Launch at startup'),
          () => expect(bridge.callsOf('SetAutostart')).toEqual([[true]]),
        ],
        // "+" at its limit hands the focus on to Reset, Reset to "+".
        [
          '{Tab}{Tab}{Enter}',
          control('button', 'Reset interface scale'),
          () => expect(saved()).toMatchObject({ uiScale: 1.6 }),
        ],
        [
          '{Enter}',
          control('button', 'Increase interface scale'),
          () => expect(saved()).toMatchObject({ uiScale: 1 }),
        ],
        [
          '{Tab}{Enter}',
          control('button', 'Light'),
          () => expect(document.documentElement).toHaveClass('light'),
        ],
        ['{Tab} ', control('button', 'Dark'), () => expect(document.documentElement).toHaveClass('dark')],
        [
          '{Tab}{Tab}{Tab}{Enter}',
          control('button', 'Steel'),
          () => expect(document.documentElement.getAttribute('data-accent')).toBe('steel'),
        ],
      ];
      for (const [i, [keys, focused, check]] of steps.entries()) {
        await user.keyboard(keys);
        await act(async () => {});
        expect(document.activeElement, `step ${i}: ${keys}`).toBe(focused());
        check?.();
      }
      expect(toasts.filter(([t]) => t !== 'Settings saved' && t !== 'Launch at startup enabled')).toEqual([]);
    },
    WALK_TIMEOUT_MS,
  );
});
