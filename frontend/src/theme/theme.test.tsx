import { act, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { getPage, interfaceZoom, setPage } from '../app/store';
import { testConfig } from '../test/fakeBridge';
import { renderApp } from '../test/renderApp';
import { storedAccent, storedTheme, zoomText } from './theme';

const root = document.documentElement;

afterEach(() => vi.restoreAllMocks());

describe('theme and accent', () => {
  it('start dark with honey when nothing is stored', async () => {
    await renderApp();
    expect(root).toHaveClass('dark');
    expect(root.getAttribute('data-accent')).toBe('honey');
  });

  it('an unknown stored accent gives honey and is overwritten', async () => {
    localStorage.setItem('mrl-accent', 'purple');
    await renderApp();
    expect(root.getAttribute('data-accent')).toBe('honey');
    expect(localStorage.getItem('mrl-accent')).toBe('honey');
  });

  it('storage that throws gives the defaults, and changes still apply for the session', async () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('SecurityError');
    });
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('QuotaExceededError');
    });
    expect(storedTheme()).toBe('dark');
    expect(storedAccent()).toBe('honey');
    const user = userEvent.setup();
    await renderApp();
    await user.click(screen.getByRole('button', { name: 'Switch to light theme' }));
    expect(root).toHaveClass('light');
    await user.click(screen.getByRole('button', { name: 'Collapse sidebar' }));
    expect(getPage().sidebarPreference).toBe(true);
  });

  it('the theme button switches and stores the theme', async () => {
    localStorage.setItem('mrl-theme', 'light');
    const user = userEvent.setup();
    await renderApp();
    expect(root).toHaveClass('light');
    expect(root).not.toHaveClass('dark');
    expect(root.style.colorScheme).toBe('light');
    await user.click(screen.getByRole('button', { name: 'Switch to dark theme' }));
    expect(root).toHaveClass('dark');
    expect(localStorage.getItem('mrl-theme')).toBe('dark');
    expect(screen.getByRole('button', { name: 'Switch to light theme' })).toBeInTheDocument();
  });

  it('the swatch opens the picker; picking sets, stores and closes', async () => {
    const user = userEvent.setup();
    await renderApp();
    await user.click(screen.getByRole('button', { name: 'Accent colour: Honey' }));
    const group = await screen.findByRole('group', { name: 'Accent colour' });
    const choices = Array.from(group.querySelectorAll('button')).map((b) => [
      b.getAttribute('aria-label'),
      b.getAttribute('aria-pressed'),
    ]);
    expect(choices).toEqual([
      ['Honey', 'true'],
      ['Ember', 'false'],
      ['Steel', 'false'],
      ['Slate', 'false'],
    ]);
    await user.click(screen.getByRole('button', { name: 'Steel' }));
    expect(root.getAttribute('data-accent')).toBe('steel');
    expect(localStorage.getItem('mrl-accent')).toBe('steel');
    expect(screen.queryByRole('group', { name: 'Accent colour' })).toBeNull();
    expect(screen.getByRole('button', { name: 'Accent colour: Steel' })).toBeInTheDocument();
  });
});

describe('interface zoom', () => {
  it.each([
    [1, 1.25, '0.8000'],
    [1.6, 1.25, '1.2800'],
    [1.2, 1, '1.2000'],
    [0, 1, '1.0000'],
  ])('uiScale %s at text scale %s gives %s on the root container', async (uiScale, textScale, want) => {
    const { container } = await renderApp();
    act(() => setPage({ config: { ...testConfig, uiScale }, textScale }));
    expect(zoomText(interfaceZoom(getPage()))).toBe(want);
    expect((container.querySelector('.app') as HTMLElement).style.zoom).toBe(want);
  });

  it('before the config is loaded the zoom is 1 ÷ text scale', async () => {
    await renderApp();
    act(() => setPage({ config: null, textScale: 1.25 }));
    expect(zoomText(interfaceZoom(getPage()))).toBe('0.8000');
  });
});
