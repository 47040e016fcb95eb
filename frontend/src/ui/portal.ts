import { createContext, useContext } from 'react';

// Popups (tooltips, menus, drop-downs, popovers, dialogs) render inside the page's root
// container, which carries the interface zoom, so they scale with the page.
export const PortalContainer = createContext<HTMLElement | null>(null);

export function usePortalContainer(): HTMLElement | undefined {
  return useContext(PortalContainer) ?? undefined;
}
