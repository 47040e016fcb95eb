import type { ViewEntry } from '../../app/views';
import { StateBlock } from '../../shell/StateBlock';
import { ViewPage } from '../../shell/ViewPage';

const blurbs: Record<string, string> = {
  snippets: 'Saved phrases you dictate often, ready to drop into a transcript without saying them again.',
  dictionary:
    'Names, jargon and spellings Whisper keeps getting wrong, corrected once and applied to every transcript.',
};

// A view that is planned but not built: its icon, label, one line and a "Not built yet" pill.
export function PlaceholderView({ view }: { view: ViewEntry }) {
  return (
    <ViewPage hiddenTitle={view.label}>
      <StateBlock icon={view.icon} title={view.label} body={blurbs[view.id]}>
        <span className="pill">Not built yet</span>
      </StateBlock>
    </ViewPage>
  );
}
