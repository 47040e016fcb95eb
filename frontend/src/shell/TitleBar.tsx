import { Mic, PanelLeft } from 'lucide-react';

import { setPage, setPaletteOpen, sidebarCollapsed, sidebarKey, sidebarLocked, usePage } from '../app/store';
import { writeStored } from '../lib/storage';
import { AccentSwatch } from '../theme/AccentSwatch';
import { ThemeButton } from '../theme/ThemeButton';
import { Tooltip } from '../ui/Tooltip';
import { WindowControls } from './WindowControls';
import './shell.css';

export function toggleSidebar(): void {
  setPage((s) => {
    if (sidebarLocked(s)) return {};
    const collapsed = !s.sidebarPreference;
    writeStored(sidebarKey, collapsed ? 'true' : 'false');
    return { sidebarPreference: collapsed, sidebarChosen: true };
  });
}

// The visible "Ctrl K" is the shortcut's hint; the shortcut is announced by aria-keyshortcuts.
export const commandPillName = 'Open the command palette';

function sidebarToggleLabel(locked: boolean, collapsed: boolean): string {
  if (locked) return 'Sidebar stays collapsed at this window width';
  return collapsed ? 'Expand sidebar' : 'Collapse sidebar';
}

// The title bar: brand, sidebar toggle and command pill, appearance group, window controls.
// It is the window's drag region (the --murmel-draggable marker in shell.css): the host's
// bridge script starts a window drag there, and a double-click outside the controls toggles
// maximise; a resize then refreshes the maximise state.
export function TitleBar() {
  const locked = usePage(sidebarLocked);
  const collapsed = usePage(sidebarCollapsed);
  const label = sidebarToggleLabel(locked, collapsed);

  return (
    <header className="title-bar">
      <div className="brand">
        <Mic className="brand-icon" size={18} fill="currentColor" aria-hidden />
        {!collapsed && <span className="brand-name">murmel</span>}
      </div>
      <div className="title-centre">
        <Tooltip content={label} side="bottom">
          {/* A disabled button gets no pointer events; the wrapper keeps its tooltip. */}
          <span className="sidebar-toggle-wrap" data-no-drag>
            <button
              type="button"
              className="sidebar-toggle"
              aria-label={label}
              aria-expanded={!collapsed}
              disabled={locked}
              onClick={toggleSidebar}
            >
              <PanelLeft size={18} aria-hidden />
            </button>
          </span>
        </Tooltip>
        <Tooltip content="Search commands" side="bottom">
          <button
            type="button"
            className="command-pill"
            aria-label={commandPillName}
            aria-keyshortcuts="Control+K"
            onClick={() => setPaletteOpen(true)}
          >
            Ctrl K
          </button>
        </Tooltip>
      </div>
      <div className="appearance-group" data-no-drag>
        <ThemeButton />
        <AccentSwatch />
      </div>
      <WindowControls />
    </header>
  );
}
