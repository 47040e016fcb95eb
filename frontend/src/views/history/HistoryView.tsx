import { ViewPage } from '../../shell/ViewPage';

// The History view; its content comes next.
export function HistoryView() {
  return (
    <ViewPage hiddenTitle="History">
      <p className="view-pending">The History view is on its way.</p>
    </ViewPage>
  );
}
