import { act, render } from '@testing-library/react';

import { App } from '../app/App';
import { resetPage } from '../app/store';
import { startAppearance } from '../theme/theme';
import { installFakeBridge, type FakeBridge } from './fakeBridge';

// Renders the whole page on a fake bridge, as main.tsx does, and lets the start-up calls
// settle. Pass a prepared bridge to hold or fail start-up calls.
export async function renderApp(bridge: FakeBridge = installFakeBridge()) {
  resetPage();
  startAppearance();
  const view = render(<App />);
  await act(async () => {
    await new Promise((r) => setTimeout(r, 0));
  });
  return { bridge, ...view };
}
