import { describe, expect, it, vi } from 'vitest';

import { installFakeBridge } from '../test/fakeBridge';
import { refreshModels } from './models';
import { getPage, resetPage } from './store';

const older = [{ path: '/m/ggml-base.en.bin', size: 1 }];
const newer = [...older, { path: '/m/ggml-small.bin', size: 2 }];

describe('the shared model list', () => {
  // Two reads out at once, their answers settling in the given order; the list after each.
  it.each([
    { when: 'the earlier read settles last', order: ['later', 'earlier'], shown: [newer, newer] },
    { when: 'the earlier read settles first', order: ['earlier', 'later'], shown: [older, newer] },
  ] as const)("keeps the later read's answer when $when", async ({ order, shown }) => {
    resetPage();
    const bridge = installFakeBridge();
    const held = { earlier: bridge.hold('ListModels'), later: bridge.hold('ListModels') };
    const reads = { earlier: refreshModels(), later: refreshModels() };
    const answers = { earlier: older, later: newer };
    for (const [i, which] of order.entries()) {
      held[which].resolve(answers[which]);
      await reads[which];
      expect(getPage().models).toEqual(shown[i]);
    }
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
