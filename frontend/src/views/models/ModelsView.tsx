import { ViewPage } from '../../shell/ViewPage';

// The Models view; its content comes next.
export function ModelsView() {
  return (
    <ViewPage title="Models">
      <p className="view-pending">The Models view is on its way.</p>
    </ViewPage>
  );
}
