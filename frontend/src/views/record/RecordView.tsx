import { ViewPage } from '../../shell/ViewPage';

// The Record view; its content comes next.
export function RecordView() {
  return (
    <ViewPage hiddenTitle="Record">
      <p className="view-pending">The Record view is on its way.</p>
    </ViewPage>
  );
}
