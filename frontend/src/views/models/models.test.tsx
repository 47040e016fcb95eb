import { act, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';

import { navigate, setPage } from '../../app/store';
import type { Item } from '../../bridge/api';
import * as toasts from '../../shell/Toasts';
import { installFakeBridge, testConfig } from '../../test/fakeBridge';
import { renderApp } from '../../test/renderApp';
import { progressFigures } from './DownloadTracker';

const flush = () => act(async () => new Promise((r) => setTimeout(r, 0)));

const item = (id: string, extra: Partial<Item> = {}): Item => ({
  id,
  name: `Model ${id}`,
  note: 'A note.',
  filename: `ggml-${id}.bin`,
  size: 147964211,
  multilingual: false,
  accuracy: 90,
  speed: 81,
  installed: false,
  active: false,
  downloading: false,
  path: '',
  ...extra,
});

describe('progress figures', () => {
  it.each([
    [{ id: 'x', received: 0, total: 0 }, null, 'Downloading…', 0],
    [{ id: 'x', received: 5000, total: 0 }, null, 'Downloading…', 0],
    [{ id: 'x', received: 1, total: 3 }, 33, '33%', 33],
    [{ id: 'x', received: 2, total: 3 }, 67, '67%', 67],
    [{ id: 'x', received: 3, total: 3 }, 100, 'Verifying…', 0],
    [{ id: 'x', received: 4, total: 3 }, 100, 'Verifying…', 0],
  ])('%o → %s, "%s", bar %s', (p, percent, text, bar) => {
    expect(progressFigures(p)).toMatchObject({ percent, text, bar });
  });
});

async function openModels(bridge = installFakeBridge()) {
  const view = await renderApp(bridge);
  act(() => navigate('models'));
  await flush();
  return view;
}

describe('Models view', () => {
  it('the model path: unchanged (or with spaces added) calls nothing; a new path is saved; a refusal puts the field back', async () => {
    const user = userEvent.setup();
    const bridge = installFakeBridge({ ListModels: () => [{ path: testConfig.modelPath, size: 147964211 }] });
    await openModels(bridge);
    const field = screen.getByRole('textbox', { name: 'Model path' });
    expect(field).toHaveValue(testConfig.modelPath);
    const save = screen.getByRole('button', { name: 'Save model path' });

    await user.click(save);
    await user.type(field, '  ');
    await user.click(save);
    expect(bridge.callsOf('SetConfig')).toEqual([]);

    await user.clear(field);
    await user.type(field, ' /data/ggml-small.bin {Enter}');
    await flush();
    expect(bridge.callsOf('SetConfig').at(-1)?.[0]).toMatchObject({ modelPath: '/data/ggml-small.bin' });
    expect(field).toHaveValue('/data/ggml-small.bin');

    bridge.fail('SetConfig', 'model file not found');
    await user.clear(field);
    await user.type(field, '/nowhere.bin');
    await user.click(save);
    await flush();
    expect(field).toHaveValue('/data/ggml-small.bin');
  });

  it('the drop-down: the count of models found, and "Choose a model" for a path that is not among them', async () => {
    const bridge = installFakeBridge({
      GetConfig: () => ({ ...testConfig, modelPath: '/elsewhere/ggml-x.bin' }),
      ListModels: () => [{ path: '/m/ggml-base.en.bin', size: 147964211 }],
    });
    await openModels(bridge);
    expect(screen.getByText('1 model found')).toBeInTheDocument();
    expect(screen.getByRole('combobox', { name: 'Model' })).toHaveTextContent('Choose a model');
    expect(screen.getByRole('textbox', { name: 'Model path' })).toHaveValue('/elsewhere/ggml-x.bin');

    bridge.answer('ListModels', () => [
      { path: '/m/a.bin', size: 1 },
      { path: '/m/b.bin', size: 2 },
      { path: '/elsewhere/ggml-x.bin', size: 2000000 },
    ]);
    act(() => setPage({ config: { ...testConfig, modelPath: '/elsewhere/ggml-x.bin ' } }));
    await flush();
    expect(screen.getByText('3 models found')).toBeInTheDocument();
  });

  it('rows: progress and the cancel confirmation, Get disabled during a download, Installed, Active', async () => {
    const user = userEvent.setup();
    const catalog = [
      item('tiny.en', { downloading: true }),
      item('base.en', { installed: true, active: true, path: '/m/ggml-base.en.bin' }),
      item('small', { installed: true, path: '/m/ggml-small.bin', multilingual: true }),
      item('large-v3-turbo'),
    ];
    const bridge = installFakeBridge({ ModelCatalog: () => catalog });
    await openModels(bridge);
    const rows = within(screen.getByRole('region', { name: 'Available to download' })).getAllByRole(
      'listitem',
    );
    expect(rows).toHaveLength(4);
    act(() => bridge.emit('model:progress', { id: 'tiny.en', received: 50, total: 200 }));
    expect(within(rows[0]!).getByText('25%')).toBeInTheDocument();
    expect(within(rows[1]!).getByText('Active')).toBeInTheDocument();
    expect(within(rows[2]!).getByText('Installed')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Get Model large-v3-turbo' })).toBeDisabled();

    await user.click(within(rows[0]!).getByRole('button', { name: 'Cancel' }));
    const confirm = screen.getByRole('group', { name: 'Confirm cancelling the Model tiny.en download' });
    await user.click(within(confirm).getByRole('button', { name: 'No' }));
    expect(bridge.callsOf('CancelModelDownload')).toEqual([]);
    await user.click(within(rows[0]!).getByRole('button', { name: 'Cancel' }));
    await user.click(
      within(screen.getByRole('group', { name: /^Confirm cancelling/ })).getByRole('button', { name: 'Yes' }),
    );
    expect(bridge.callsOf('CancelModelDownload')).toEqual([['tiny.en']]);

    // The end: the catalog reloads, nothing is downloading, and a cancel brings no toast.
    const toast = vi.spyOn(toasts, 'toastError');
    catalog[0] = item('tiny.en');
    act(() => bridge.emit('model:done', { id: 'tiny.en', status: 'cancelled' }));
    await flush();
    expect(screen.getByRole('button', { name: 'Get Model large-v3-turbo' })).toBeEnabled();
    expect(toast).not.toHaveBeenCalled();

    // An installed download shows "Installed" at once, not "Downloading…" until the reload.
    catalog[3] = item('large-v3-turbo', { downloading: true });
    act(() => bridge.emit('model:done', { id: 'tiny.en', status: 'cancelled' }));
    await flush();
    const reload = bridge.hold('ModelCatalog');
    act(() =>
      bridge.emit('model:done', {
        id: 'large-v3-turbo',
        status: 'installed',
        path: '/m/ggml-large-v3-turbo.bin',
      }),
    );
    expect(within(rows[3]!).queryByText('Downloading…')).toBeNull();
    expect(within(rows[3]!).getByText('Installed')).toBeInTheDocument();
    reload.resolve([
      ...catalog.slice(0, 3),
      item('large-v3-turbo', { installed: true, path: '/m/ggml-large-v3-turbo.bin' }),
    ]);
    await flush();

    // "Use this model": the catalog is read again once the save has reached the file, so the
    // Active marker moves even when the reload on the path's change answered first.
    const save = bridge.hold('SetConfig');
    await user.click(within(rows[2]!).getByRole('button', { name: 'Use this model' }));
    expect(bridge.callsOf('SetConfig').at(-1)?.[0]).toMatchObject({ modelPath: '/m/ggml-small.bin' });
    await flush();
    expect(within(rows[2]!).queryByText('Active')).toBeNull();
    catalog[1] = item('base.en', { installed: true, path: '/m/ggml-base.en.bin' });
    catalog[2] = item('small', {
      installed: true,
      active: true,
      path: '/m/ggml-small.bin',
      multilingual: true,
    });
    save.resolve();
    await flush();
    expect(within(rows[2]!).getByText('Active')).toBeInTheDocument();
    vi.restoreAllMocks();
  });

  it('a refused Get says "Download did not start"; a failed catalog shows its error', async () => {
    const user = userEvent.setup();
    const toast = vi.spyOn(toasts, 'toastError').mockImplementation(() => {});
    const bridge = installFakeBridge({ ModelCatalog: () => [item('small')] });
    bridge.fail('DownloadModel', 'another model is already downloading');
    await openModels(bridge);
    await user.click(screen.getByRole('button', { name: 'Get Model small' }));
    await flush();
    expect(toast).toHaveBeenCalledWith('Download did not start', 'another model is already downloading');

    vi.spyOn(console, 'error').mockImplementation(() => {});
    bridge.fail('ModelCatalog', 'models folder unreadable');
    act(() => navigate('record'));
    act(() => navigate('models'));
    await flush();
    expect(screen.getByRole('alert')).toHaveTextContent('Download catalog unavailable');
    vi.restoreAllMocks();
  });

  it('names the real models folder above the catalog', async () => {
    await openModels();
    expect(
      screen.getByText(/^Downloaded from Hugging Face into \/home\/ada\/\.local\/share\/murmel\/models\. /),
    ).toBeInTheDocument();
  });
});

describe('no-model banner and download toasts', () => {
  it('reads "Get base.en · 141 MB" before the catalog loads, then shows base.en progress', async () => {
    const user = userEvent.setup();
    const bridge = installFakeBridge({ GetConfig: () => ({ ...testConfig, modelPath: '' }) });
    const catalog = bridge.hold('ModelCatalog');
    await renderApp(bridge);
    const get = screen.getByRole('button', { name: 'Get base.en · 141 MB' });
    catalog.resolve([item('base.en', { size: 77704715 })]);
    await flush();
    expect(get).toHaveTextContent('Get base.en · 74 MB');

    bridge.answer('ModelCatalog', () => [item('base.en', { downloading: true })]);
    await user.click(get);
    await flush();
    expect(bridge.callsOf('DownloadModel')).toEqual([['base.en']]);
    expect(screen.getByText('Downloading…')).toBeInTheDocument();
    act(() => bridge.emit('model:progress', { id: 'base.en', received: 100, total: 100 }));
    expect(screen.getByText('Verifying…')).toBeInTheDocument();
  });

  it('the shell says "Model installed" (and reloads the settings) or "Model download failed" with the reason', async () => {
    const success = vi.spyOn(toasts, 'toastSuccess').mockImplementation(() => {});
    const error = vi.spyOn(toasts, 'toastError').mockImplementation(() => {});
    const bridge = installFakeBridge({ GetConfig: () => ({ ...testConfig, modelPath: '' }) });
    await renderApp(bridge);
    expect(screen.getByText('No speech model installed')).toBeInTheDocument();
    bridge.answer('GetConfig', () => testConfig);
    act(() => bridge.emit('model:done', { id: 'base.en', status: 'installed', path: testConfig.modelPath }));
    await flush();
    expect(success).toHaveBeenCalledWith('Model installed');
    expect(screen.queryByText('No speech model installed')).toBeNull();
    act(() =>
      bridge.emit('model:done', {
        id: 'small',
        status: 'error',
        error: 'This model is no longer available at the download source.',
      }),
    );
    await flush();
    expect(error).toHaveBeenCalledWith(
      'Model download failed',
      'This model is no longer available at the download source.',
    );
    vi.restoreAllMocks();
  });
});

describe('Models by keyboard', () => {
  it('Tab reaches the drop-down, the path and every row action; Enter and Space work them, and the focus stays on the row as its action changes', async () => {
    const user = userEvent.setup();
    const small = '/m/ggml-small.bin';
    let catalog = [
      item('tiny.en'),
      item('base.en', { installed: true, active: true, path: testConfig.modelPath }),
      item('small', { installed: true, path: small, multilingual: true }),
    ];
    const bridge = installFakeBridge({
      ListModels: () => [
        { path: testConfig.modelPath, size: 147964211 },
        { path: small, size: 487601967 },
      ],
      ModelCatalog: () => catalog,
    });
    await openModels(bridge);
    const row = (id: string) =>
      screen.getByText(`Model ${id}`, { selector: '.catalog-name' }).closest('li') as HTMLElement;
    const inRow = (id: string, name: string) => () => within(row(id)).getByRole('button', { name });
    const confirmation = (name: string) => () =>
      within(screen.getByRole('group', { name: /^Confirm cancelling/ })).getByRole('button', { name });
    const set = (id: string, extra: Partial<Item>) => {
      catalog = catalog.map((i) => (i.id === id ? { ...i, ...extra } : i));
    };
    const drop = screen.getByRole('combobox', { name: 'Model' });
    drop.focus();

    // Each step: keys pressed (after what the native side does first), and the focused control.
    const steps: [string, () => Element, (() => void)?][] = [
      // The drop-down opens on Enter, Arrow Down moves to the second model, Enter chooses it.
      ['{Enter}', () => screen.getByRole('option', { name: /^ggml-base\.en\.bin/ })],
      ['{ArrowDown}', () => screen.getByRole('option', { name: /^ggml-small\.bin/ })],
      [
        '{Enter}',
        () => drop,
        () => {
          set('base.en', { active: false });
          set('small', { active: true });
        },
      ],
      ['{Tab}', () => screen.getByRole('textbox', { name: 'Model path' })],
      ['{Tab}', () => screen.getByRole('button', { name: 'Save model path' })],
      ['{Tab}', inRow('tiny.en', 'Get Model tiny.en')],
      // Get: the row shows its download, with the focus on Cancel.
      ['{Enter}', inRow('tiny.en', 'Cancel'), () => set('tiny.en', { downloading: true })],
      // Cancel opens its confirmation on "No"; Escape and "No" close it onto Cancel again.
      ['{Enter}', confirmation('No')],
      ['{Escape}', inRow('tiny.en', 'Cancel')],
      [' ', confirmation('No')],
      ['{Enter}', inRow('tiny.en', 'Cancel')],
      ['{Enter}{Shift>}{Tab}{/Shift}', confirmation('Yes')],
      ['{Enter}', inRow('tiny.en', 'Cancel')],
    ];
    for (const [i, [keys, focused, native]] of steps.entries()) {
      native?.();
      await user.keyboard(keys);
      await flush();
      expect(document.activeElement, `step ${i}: ${keys}`).toBe(focused());
    }
    expect(bridge.callsOf('SetConfig').map((c) => (c[0] as { modelPath: string }).modelPath)).toEqual([
      small,
    ]);
    expect(bridge.callsOf('DownloadModel')).toEqual([['tiny.en']]);
    expect(bridge.callsOf('CancelModelDownload')).toEqual([['tiny.en']]);

    // The download ends: its row offers Get again, and the focus is on it.
    set('tiny.en', { downloading: false });
    act(() => bridge.emit('model:done', { id: 'tiny.en', status: 'cancelled' }));
    await flush();
    expect(inRow('tiny.en', 'Get Model tiny.en')()).toHaveFocus();

    // "Use this model" on base.en (small is active now): the row turns Active and keeps the
    // focus, so Tab goes on from it.
    expect(within(row('small')).getByText('Active')).toBeInTheDocument();
    await user.tab();
    expect(inRow('base.en', 'Use this model')()).toHaveFocus();
    set('base.en', { active: true });
    set('small', { active: false });
    await user.keyboard('{Enter}');
    await flush();
    expect(within(row('base.en')).getByText('Active')).toBeInTheDocument();
    expect(row('base.en').contains(document.activeElement)).toBe(true);
    await user.tab();
    expect(inRow('small', 'Use this model')()).toHaveFocus();
    expect(bridge.callsOf('SetConfig').at(-1)?.[0]).toMatchObject({ modelPath: testConfig.modelPath });
  });
});
