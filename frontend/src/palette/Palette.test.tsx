import { act, fireEvent, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it } from 'vitest';

import { onState } from '../app/recording';
import { getPage, setPage, type UiState } from '../app/store';
import { installFakeBridge, testConfig } from '../test/fakeBridge';
import { renderApp } from '../test/renderApp';

const models = [
  { path: testConfig.modelPath, size: 1 },
  { path: '/m/ggml-small.bin', size: 2 },
];

async function openPalette(state: Partial<Parameters<typeof setPage>[0]> = {}) {
  const bridge = installFakeBridge({ ListModels: () => models });
  await renderApp(bridge);
  act(() => setPage({ ...state, paletteOpen: true }));
  const dialog = await screen.findByRole('dialog', { name: 'Command palette' });
  await act(async () => {
    await new Promise((r) => setTimeout(r, 0));
  });
  const input = within(dialog).getByRole('combobox');
  return { bridge, dialog, input };
}

const labels = () => screen.queryAllByRole('option').map((o) => o.textContent);
const selected = () =>
  screen.getAllByRole('option').find((o) => o.getAttribute('aria-selected') === 'true')?.textContent;
const press = (el: Element, init: KeyboardEventInit) => act(() => void fireEvent.keyDown(el, init));
const type = (input: Element, text: string) =>
  act(() => void fireEvent.change(input, { target: { value: text } }));

describe('command palette', () => {
  it('lists every present item in order, with current markers and the disabled languages of an English-only model', async () => {
    const { input, bridge } = await openPalette();
    expect(input).toHaveFocus();
    // The capture bar reads the list at its first show and once the config has loaded; the palette once more.
    expect(bridge.callsOf('ListModels')).toHaveLength(3);
    expect(labels()).toEqual([
      'Go to Record',
      'Go to History',
      'Go to Snippets',
      'Go to Dictionary',
      'Go to Models',
      'Go to Settings',
      'Start recording',
      'Model: ggml-base.en.bincurrent',
      'Model: ggml-small.bin',
      'Language: Englishcurrent',
      'Language: Arabic (needs a multilingual model)',
      'Language: Auto-detect (needs a multilingual model)',
      'Theme: Light',
      'Theme: Dark',
      'Accent: Honeycurrent',
      'Accent: Ember',
      'Accent: Steel',
      'Accent: Slate',
    ]);
    const arabic = screen.getByRole('option', { name: /Arabic/ });
    expect(arabic).toHaveAttribute('aria-disabled', 'true');
    expect(screen.getByRole('option', { name: /Language: English/ })).toHaveAttribute(
      'aria-disabled',
      'false',
    );
  });

  it.each<[UiState, boolean, string[]]>([
    ['idle', false, ['Start recording']],
    ['recording', false, ['Stop recording', 'Cancel recording']],
    ['transcribing', false, []],
    ['idle', true, ['Start recording', 'Copy last transcript']],
  ])('while %s (transcript shown: %s) the Record group offers %j', async (uiState, withTranscript, want) => {
    const transcript = { id: 4, createdAt: '2025-12-14T10:00:00Z', text: 'hi', words: 1, durationMs: 900 };
    await openPalette({ uiState, currentTranscript: withTranscript ? transcript : null });
    const actions = ['Start recording', 'Stop recording', 'Cancel recording', 'Copy last transcript'];
    expect(labels().filter((l) => actions.includes(l!))).toEqual(want);
  });

  it('shares the model list it reads with the capture bar', async () => {
    // The bar first finds only the English model, so the configured small model is not there.
    const bridge = installFakeBridge({
      GetConfig: () => ({ ...testConfig, modelPath: '/m/ggml-small.bin' }),
      ListModels: () => models.slice(0, 1),
    });
    await renderApp(bridge);
    const bar = () => screen.getByRole('button', { name: /^Model: / });
    expect(bar()).toHaveAccessibleName('Model: Choose a model');
    // The small model appears on disk; the palette's read on opening brings it to the bar too.
    bridge.answer('ListModels', () => models);
    act(() => setPage({ paletteOpen: true }));
    await screen.findByRole('option', { name: /^Model: ggml-small\.bin/ });
    act(() => setPage({ paletteOpen: false }));
    expect(bar()).toHaveAccessibleName('Model: ggml-small.bin');
    expect(bridge.callsOf('ListModels')).toHaveLength(3);
  });

  it('a multilingual model enables every language', async () => {
    const bridge = installFakeBridge({
      GetConfig: () => ({ ...testConfig, modelPath: '/m/ggml-small.bin' }),
    });
    await renderApp(bridge);
    act(() => setPage({ paletteOpen: true }));
    await screen.findByRole('dialog');
    expect(screen.getByRole('option', { name: 'Language: Arabic' })).toHaveAttribute(
      'aria-disabled',
      'false',
    );
  });

  it('keeps in-order matches only, and says so when nothing matches', async () => {
    const { input } = await openPalette();
    type(input, 'tdark');
    expect(labels()).toEqual(['Theme: Dark']);
    type(input, 'zzq');
    expect(labels()).toEqual([]);
    expect(screen.getByText('No matching command.')).toBeInTheDocument();
  });

  it('puts the group with the best match first; the highlight and the active descendant are its first item', async () => {
    const { input } = await openPalette();
    // The attribute is kept right by a mutation observer, whose callback runs as a microtask.
    const active = async () => {
      await act(async () => {});
      return document.getElementById(input.getAttribute('aria-activedescendant') ?? '');
    };
    expect(await active()).toHaveTextContent('Go to Record');
    // A highlight moved before the search, so a stale active descendant would name an item
    // that is still shown.
    press(input, { key: 'ArrowDown' });
    expect(await active()).toHaveTextContent('Go to History');
    type(input, 'th');
    const headings = [...document.querySelectorAll('[cmdk-group]:not([hidden]) [cmdk-group-heading]')];
    expect(headings.map((h) => h.textContent)).toEqual(['Theme', 'Navigate']);
    expect(labels()).toEqual(['Theme: Light', 'Theme: Dark', 'Accent: Honeycurrent', 'Go to History']);
    expect(selected()).toBe('Theme: Light');
    expect(await active()).toHaveTextContent('Theme: Light');
    for (let i = 0; i < 3; i++) press(input, { key: 'ArrowDown' });
    expect(await active()).toHaveTextContent('Go to History');
    press(input, { key: 'ArrowDown' });
    expect(await active()).toHaveTextContent('Theme: Light');

    type(input, '');
    expect(labels()[0]).toBe('Go to Record');
    expect(await active()).toHaveTextContent('Go to Record');
  });

  it('moves the highlight with wrap, Ctrl+N/J/P, Home/End, Super and Alt jumps, skipping disabled items', async () => {
    const { input } = await openPalette();
    expect(selected()).toBe('Go to Record');
    press(input, { key: 'ArrowUp' });
    expect(selected()).toBe('Accent: Slate');
    press(input, { key: 'ArrowDown' });
    expect(selected()).toBe('Go to Record');
    press(input, { key: 'n', ctrlKey: true });
    press(input, { key: 'j', ctrlKey: true });
    expect(selected()).toBe('Go to Snippets');
    press(input, { key: 'p', ctrlKey: true });
    expect(selected()).toBe('Go to History');
    press(input, { key: 'End' });
    expect(selected()).toBe('Accent: Slate');
    press(input, { key: 'Home' });
    expect(selected()).toBe('Go to Record');
    press(input, { key: 'ArrowDown', metaKey: true });
    expect(selected()).toBe('Accent: Slate');
    press(input, { key: 'ArrowUp', metaKey: true });
    expect(selected()).toBe('Go to Record');
    press(input, { key: 'ArrowDown', altKey: true });
    expect(selected()).toBe('Start recording');
    press(input, { key: 'ArrowDown', altKey: true });
    expect(selected()).toBe('Theme: Light');
    press(input, { key: 'End' });
    for (let i = 0; i < 6; i++) press(input, { key: 'ArrowUp' });
    // Accent ×4, Theme ×2, then past the two disabled languages to English.
    expect(selected()).toBe('Language: Englishcurrent');
  });

  it('the pointer highlights the item it moves onto, but not one the list scrolled under it while at rest', async () => {
    await openPalette();
    const option = (name: string | RegExp) => screen.getByRole('option', { name });
    // jsdom has no PointerEvent: a mouse event of that type carries the screen position.
    const move = (name: string | RegExp, screenX: number, screenY: number) =>
      act(
        () =>
          void fireEvent(option(name), new MouseEvent('pointermove', { bubbles: true, screenX, screenY })),
      );
    move('Go to Snippets', 100, 90); // where the pointer was when the palette opened
    expect(selected()).toBe('Go to Record');
    move('Go to Snippets', 100, 100);
    expect(selected()).toBe('Go to Snippets');
    press(screen.getByRole('combobox'), { key: 'ArrowDown' });
    expect(selected()).toBe('Go to Dictionary');
    // The arrow keys scrolled the list: another item lies under the resting pointer now.
    move('Accent: Slate', 100, 100);
    expect(selected()).toBe('Go to Dictionary');
    move('Accent: Slate', 100, 140);
    expect(selected()).toBe('Accent: Slate');
    move(/Arabic/, 100, 180); // disabled items are never highlighted
    expect(selected()).toBe('Accent: Slate');
  });

  it('Enter runs the highlighted item after closing the palette, but not while an input method composes', async () => {
    const { input } = await openPalette();
    type(input, 'go hist');
    press(input, { key: 'Enter', keyCode: 229 });
    expect(getPage().paletteOpen).toBe(true);
    press(input, { key: 'Enter' });
    expect(getPage().paletteOpen).toBe(false);
    expect(getPage().view).toBe('history');
  });

  it.each([
    ['Theme: Light', () => expect(getPage().theme).toBe('light')],
    ['Accent: Steel', () => expect(document.documentElement.getAttribute('data-accent')).toBe('steel')],
  ])('a click on %s runs it', async (label, check) => {
    await openPalette();
    act(() => void fireEvent.click(screen.getByRole('option', { name: label })));
    expect(getPage().paletteOpen).toBe(false);
    check();
  });

  it('runs the recording, model and language items through the bridge', async () => {
    const { bridge } = await openPalette();
    act(() => void fireEvent.click(screen.getByRole('option', { name: 'Start recording' })));
    expect(bridge.callsOf('StartRecording')).toHaveLength(1);

    act(() => onState('started'));
    act(() => setPage({ paletteOpen: true }));
    await screen.findByRole('option', { name: 'Cancel recording' });
    act(() => void fireEvent.click(screen.getByRole('option', { name: 'Cancel recording' })));
    expect(bridge.callsOf('CancelRecording')).toHaveLength(1);

    // A disabled item cannot be run.
    act(() => setPage({ paletteOpen: true }));
    act(() => void fireEvent.click(screen.getByRole('option', { name: /Arabic/ })));
    expect(getPage().paletteOpen).toBe(true);
    expect(getPage().config?.language).toBe('en');

    const small = await screen.findByRole('option', { name: 'Model: ggml-small.bin' });
    await act(async () => void fireEvent.click(small));
    expect(bridge.callsOf('SetConfig').at(-1)?.[0]).toMatchObject({ modelPath: '/m/ggml-small.bin' });
  });
});

describe('command palette by keyboard', () => {
  it('opens with Ctrl+K from wherever the focus is, runs by arrows and Enter, and gives the focus back or to the view it opened', async () => {
    const bridge = installFakeBridge({ ListModels: () => models });
    await renderApp(bridge);
    const user = userEvent.setup();
    const themeButton = screen.getByRole('button', { name: 'Switch to light theme' });
    themeButton.focus();
    const input = () => screen.getByRole('combobox');
    const content = () => document.querySelector('main.content');
    const historySearch = () => screen.getByRole('searchbox', { name: 'Search transcripts' });
    const settle = () => act(async () => void (await new Promise((r) => setTimeout(r, 10))));

    // Each step: keys pressed; then whether the palette is open, the view, and the focused element.
    const steps: [string, boolean, string, () => Element | null][] = [
      ['{Control>}k{/Control}', true, 'record', input],
      ['{Escape}', false, 'record', () => themeButton],
      ['{Control>}k{/Control}', true, 'record', input],
      ['{Control>}k{/Control}', false, 'record', () => themeButton],
      // Arrows to "Go to History" (the second item), Enter: History takes the focus for its search.
      ['{Control>}k{/Control}{ArrowDown}{Enter}', false, 'history', historySearch],
      ['{Control>}k{/Control}', true, 'history', input],
      ['{Escape}', false, 'history', historySearch],
      // A view without a focus of its own: the focus goes to the content area, so Tab goes on there.
      ['{Control>}k{/Control}go set{Enter}', false, 'settings', content],
      ['{Tab}', false, 'settings', () => screen.getByRole('button', { name: 'Recording' })],
      // An action that leaves the view: the focus goes back to where it was.
      ['{Control>}k{/Control}{End}{ArrowUp}', true, 'settings', input],
      ['{Enter}', false, 'settings', () => screen.getByRole('button', { name: 'Recording' })],
    ];
    for (const [keys, open, view, focused] of steps) {
      await user.keyboard(keys);
      await settle();
      expect(getPage().paletteOpen, keys).toBe(open);
      expect(getPage().view, keys).toBe(view);
      expect(document.activeElement, keys).toBe(focused());
    }
    // The last step ran "Accent: Steel".
    expect(document.documentElement.getAttribute('data-accent')).toBe('steel');
  });
});
