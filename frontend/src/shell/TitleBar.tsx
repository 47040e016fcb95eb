import { Mic, PanelLeft } from 'lucide-react';
import type { MouseEvent } from 'react';

import { setPage, setPaletteOpen, sidebarCollapsed, sidebarKey, sidebarLocked, usePage } from '../app/store';
import { writeStored } from '../lib/storage';
import { AccentSwatch } from '../theme/AccentSwatch';
import { ThemeButton } from '../theme/ThemeButton';
import { Tooltip } from '../ui/Tooltip';
import { toggleMaximise, WindowControls } from './WindowControls';
import './shell.css';

export function toggleSidebar(): void {
  setPage((s) => {
    if (sidebarLocked(s)) return {};
    const collapsed = !s.sidebarPreference;
    writeStored(sidebarKey, collapsed ? 'true' : 'false');
    return { sidebarPreference: collapsed, sidebarChosen: true };
  });
}

function sidebarToggleLabel(locked: boolean, collapsed: boolean): string {
  if (locked) return 'Sidebar stays collapsed at this window width';
  return collapsed ? 'Expand sidebar' : 'Collapse sidebar';
}

// The title bar: brand, sidebar toggle and command pill, appearance group, window controls.
// It is the window's drag region; a double-click outside its controls toggles maximise.
export function TitleBar() {
  const locked = usePage(sidebarLocked);
  const collapsed = usePage(sidebarCollapsed);
  const label = sidebarToggleLabel(locked, collapsed);

  const onDoubleClick = (e: MouseEvent) => {
    if ((e.target as Element).closest('button, [data-no-drag]')) return;
    toggleMaximise();
  };

  return (
    <header className="title-bar" onDoubleClick={onDoubleClick}>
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
            aria-label="Open the command palette"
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
