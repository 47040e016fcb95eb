import { act, render } from '@testing-library/react';

import { App } from '../app/App';
import { preloadLateViews } from '../app/lateViews';
import { resetPage } from '../app/store';
import { startAppearance } from '../theme/theme';
import { installFakeBridge, type FakeBridge } from './fakeBridge';

// Renders the whole page on a fake bridge, as main.tsx does, and lets the start-up calls
// settle. Pass a prepared bridge to hold or fail start-up calls. The views loaded on first use
// are fetched first, as the page does once the shell is up, so that tests find them at once.
export async function renderApp(bridge: FakeBridge = installFakeBridge()) {
  await preloadLateViews();
  resetPage();
  startAppearance();
  const view = render(<App />);
  await act(async () => {
    await new Promise((r) => setTimeout(r, 0));
  });
  return { bridge, ...view };
}
