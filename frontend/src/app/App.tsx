import { LucideProvider } from 'lucide-react';
import { useEffect, useState } from 'react';

import { Palette } from '../palette/Palette';
import { CaptureBar } from '../shell/CaptureBar';
import { Sidebar } from '../shell/Sidebar';
import { TitleBar } from '../shell/TitleBar';
import { Toasts } from '../shell/Toasts';
import { heightClass, widthClass } from '../shell/widthClasses';
import { followWindowState, refreshMaximised } from '../shell/WindowControls';
import { zoomText } from '../theme/theme';
import { PortalContainer } from '../ui/portal';
import { TooltipProvider } from '../ui/Tooltip';
import { HistoryView } from '../views/history/HistoryView';
import { ModelsView } from '../views/models/ModelsView';
import { PlaceholderView } from '../views/placeholder/PlaceholderView';
import { RecordView } from '../views/record/RecordView';
import { SettingsView } from '../views/settings/SettingsView';
import { startShellTracker } from './downloads';
import { subscribeRecording } from './recording';
import { installShortcuts } from './shortcuts';
import { loadPage } from './startup';
import { interfaceZoom, sidebarCollapsed, usePage, windowResized } from './store';
import { ViewBoundary } from './ViewBoundary';
import { viewEntry, type ViewId } from './views';

// The page's life: native subscriptions, global keys, the resize handler and the start-up
// calls; all of it is undone when the page goes away.
function usePageLife(): void {
  useEffect(() => {
    const abort = new AbortController();
    const offRecording = subscribeRecording();
    const offDownloads = startShellTracker();
    const offShortcuts = installShortcuts();
    const offWindowState = followWindowState();
    const onResize = () => {
      windowResized();
      refreshMaximised();
    };
    window.addEventListener('resize', onResize);
    // A view shown for the first time may take its size as it becomes visible.
    document.addEventListener('visibilitychange', windowResized);
    // The size read when the page state was made may be older than the window's real size: a
    // window given its size before this listener existed sends no later resize.
    windowResized();
    refreshMaximised();
    void loadPage(abort.signal);
    return () => {
      abort.abort();
      offRecording();
      offDownloads();
      offShortcuts();
      offWindowState();
      window.removeEventListener('resize', onResize);
      document.removeEventListener('visibilitychange', windowResized);
    };
  }, []);
}

function ViewContent({ id }: { id: ViewId }) {
  switch (id) {
    case 'record':
      return <RecordView />;
    case 'history':
      return <HistoryView />;
    case 'models':
      return <ModelsView />;
    case 'settings':
      return <SettingsView />;
    default:
      return <PlaceholderView view={viewEntry(id)} />;
  }
}

// The current view alone; keyed by its id so that a view starts afresh each time it is shown.
function CurrentView() {
  const id = usePage((s) => s.view);
  return (
    <ViewBoundary key={id} label={viewEntry(id).label}>
      <ViewContent id={id} />
    </ViewBoundary>
  );
}

// The root container carries the interface zoom; it is sized so that, zoomed, it fills the
// window exactly. Popups render inside it so they scale too.
export function App() {
  usePageLife();
  const [container, setContainer] = useState<HTMLDivElement | null>(null);
  const zoom = usePage(interfaceZoom);
  const viewport = usePage((s) => s.viewport);
  const collapsed = usePage(sidebarCollapsed);

  return (
    <LucideProvider size={18} strokeWidth={2}>
      <TooltipProvider>
        <div
          ref={setContainer}
          className="app"
          data-width={widthClass(viewport.width, zoom)}
          data-height={heightClass(viewport.height, zoom)}
          data-sidebar={collapsed ? 'collapsed' : 'expanded'}
          style={{ zoom: zoomText(zoom), width: viewport.width / zoom, height: viewport.height / zoom }}
        >
          <PortalContainer.Provider value={container}>
            <TitleBar />
            <Sidebar />
            {/* The content area alone scrolls; focusable so that the keyboard can scroll it. */}
            {/* eslint-disable-next-line jsx-a11y/no-noninteractive-tabindex */}
            <main className="content" tabIndex={0}>
              <CurrentView />
            </main>
            <CaptureBar />
            <Palette />
            <Toasts />
          </PortalContainer.Provider>
        </div>
      </TooltipProvider>
    </LucideProvider>
  );
}
