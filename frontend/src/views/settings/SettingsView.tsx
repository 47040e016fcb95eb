import { ViewPage } from '../../shell/ViewPage';

// The Settings view; its content comes next.
export function SettingsView() {
  return (
    <ViewPage title="Settings">
      <p className="view-pending">The Settings view is on its way.</p>
    </ViewPage>
  );
}
