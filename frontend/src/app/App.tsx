import { LucideProvider } from 'lucide-react';
import { Suspense, useEffect, useState } from 'react';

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
import { ModelsSkeleton } from '../views/models/ModelsLayout';
import { PlaceholderView } from '../views/placeholder/PlaceholderView';
import { RecordView } from '../views/record/RecordView';
import { SettingsSkeleton } from '../views/settings/SettingsSkeleton';
import { startShellTracker } from './downloads';
import { subscribeRecording } from './recording';
import { LateModelsView, LatePalette, LateSettingsView, preloadLateViews } from './lateViews';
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
    // The views the start-up screen does not show, fetched once the shell has painted; a failed
    // fetch shows when its view is opened.
    const preload = window.setTimeout(() => void preloadLateViews().catch(() => {}), 0);
    return () => {
      window.clearTimeout(preload);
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
      return (
        <Suspense fallback={<ModelsSkeleton />}>
          <LateModelsView />
        </Suspense>
      );
    case 'settings':
      return (
        <Suspense fallback={<SettingsSkeleton />}>
          <LateSettingsView />
        </Suspense>
      );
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

// The command palette, mounted on its first opening (its code loads then, unless it already has).
function PaletteHost() {
  const open = usePage((s) => s.paletteOpen);
  const [wanted, setWanted] = useState(open);
  if (open && !wanted) setWanted(true);
  if (!wanted) return null;
  return (
    <ViewBoundary label="Command palette" quiet>
      <Suspense fallback={null}>
        <LatePalette />
      </Suspense>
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
            <PaletteHost />
            <Toasts />
          </PortalContainer.Provider>
        </div>
      </TooltipProvider>
    </LucideProvider>
  );
}
