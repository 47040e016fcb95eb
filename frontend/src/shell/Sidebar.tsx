import { Settings } from 'lucide-react';

import { navigate, sidebarCollapsed, usePage, type UiState } from '../app/store';
import { viewGroups, type ViewEntry } from '../app/views';
import { countText } from '../lib/format';
import { Tooltip } from '../ui/Tooltip';
import './shell.css';

const stateWord: Record<UiState, string> = { idle: '', recording: 'Recording', transcribing: 'Transcribing' };

function NavButton({ view, collapsed }: { view: ViewEntry; collapsed: boolean }) {
  const current = usePage((s) => s.view === view.id);
  const uiState = usePage((s) => (view.id === 'record' ? s.uiState : 'idle'));
  const Icon = view.icon;
  const button = (
    <button
      type="button"
      className="nav-button"
      aria-current={current ? 'page' : undefined}
      {...(collapsed ? { 'aria-label': view.label } : {})}
      onClick={() => navigate(view.id)}
    >
      <span className="nav-icon">
        <Icon size={19} aria-hidden />
        {uiState !== 'idle' && (
          <span className={`nav-dot nav-dot-${uiState}`}>
            <span className="visually-hidden">{stateWord[uiState]}</span>
          </span>
        )}
      </span>
      {!collapsed && <span className="nav-label">{view.label}</span>}
    </button>
  );
  return collapsed ? (
    <Tooltip content={view.label} side="right">
      {button}
    </Tooltip>
  ) : (
    button
  );
}

function Totals() {
  const { recordings, words } = usePage((s) => s.stats);
  const r = countText(recordings);
  const w = countText(words);
  return (
    <div className="totals" role="group" aria-label={`${r} recordings, ${w} words`}>
      <p aria-hidden>
        <b>{r}</b> recordings
      </p>
      <p aria-hidden>
        <b>{w}</b> words
      </p>
    </div>
  );
}

function LocalMark({ collapsed }: { collapsed: boolean }) {
  const hasModel = usePage((s) => !!s.config?.modelPath);
  const title = hasModel
    ? 'Transcription runs on this machine. Nothing is uploaded.'
    : 'No speech model installed yet.';
  return (
    <span className={`local-mark${hasModel ? ' local-mark-on' : ''}`} title={title}>
      <span className="local-dot" aria-hidden />
      {collapsed ? <span className="visually-hidden">Local</span> : <span>Local</span>}
    </span>
  );
}

// The sidebar: navigation in two groups, the totals, and the footer with the local mark and
// the Settings gear.
export function Sidebar() {
  const collapsed = usePage(sidebarCollapsed);
  return (
    <aside className={`sidebar${collapsed ? ' sidebar-collapsed' : ''}`}>
      <nav className="sidebar-nav" aria-label="Main navigation">
        {viewGroups.map((group) => (
          <div key={group.label} className="nav-group" role="group" aria-label={group.label}>
            {!collapsed && (
              <p className="nav-group-label" aria-hidden>
                {group.label}
              </p>
            )}
            {group.views.map((view) => (
              <NavButton key={view.id} view={view} collapsed={collapsed} />
            ))}
          </div>
        ))}
      </nav>
      {!collapsed && <Totals />}
      <div className="sidebar-footer">
        <LocalMark collapsed={collapsed} />
        <Tooltip content="Settings">
          <button
            type="button"
            className="gear-button"
            aria-label="Settings"
            onClick={() => navigate('settings')}
          >
            <Settings size={18} aria-hidden />
          </button>
        </Tooltip>
      </div>
    </aside>
  );
}
