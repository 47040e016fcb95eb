import { describe, expect, it, vi } from 'vitest';

import { installFakeBridge } from '../test/fakeBridge';
import { refreshModels } from './models';
import { getPage, resetPage } from './store';

const older = [{ path: '/m/ggml-base.en.bin', size: 1 }];
const newer = [...older, { path: '/m/ggml-small.bin', size: 2 }];

describe('the shared model list', () => {
  it('keeps the answer of the later read when an earlier one settles last', async () => {
    resetPage();
    const bridge = installFakeBridge();
    const first = bridge.hold('ListModels');
    const second = bridge.hold('ListModels');
    const a = refreshModels();
    const b = refreshModels();
    second.resolve(newer);
    await b;
    first.resolve(older);
    await a;
    expect(getPage().models).toEqual(newer);
  });

  it('takes an earlier answer while the later read is still out, then the later one', async () => {
    resetPage();
    const bridge = installFakeBridge();
    const first = bridge.hold('ListModels');
    const second = bridge.hold('ListModels');
    const a = refreshModels();
    const b = refreshModels();
    first.resolve(older);
    await a;
    expect(getPage().models).toEqual(older);
    second.resolve(newer);
    await b;
    expect(getPage().models).toEqual(newer);
  });

  it('a failed read keeps the list and says so on the console only', async () => {
    resetPage();
    const bridge = installFakeBridge({ ListModels: () => newer });
    await refreshModels();
    bridge.fail('ListModels', 'models folder unreadable');
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    await refreshModels();
    expect(getPage().models).toEqual(newer);
    expect(log).toHaveBeenCalledWith('model list refresh failed', 'models folder unreadable');
    log.mockRestore();
  });
});
