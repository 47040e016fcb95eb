import { useId, type ReactNode } from 'react';

import './shell.css';

// A labelled control: label and hint on the left, the control on the right. Switch rows keep
// the switch beside the label even in one-column layouts.
export function SettingsRow({
  label,
  hint,
  kind = 'field',
  children,
}: {
  label: string;
  hint?: ReactNode;
  kind?: 'field' | 'switch';
  children: (ids: { labelId: string; hintId: string; controlId: string }) => ReactNode;
}) {
  const base = useId();
  const ids = { labelId: `${base}-label`, hintId: `${base}-hint`, controlId: `${base}-control` };
  return (
    <div className={`settings-row settings-row-${kind}`}>
      <div className="settings-row-text">
        <label className="settings-row-label" id={ids.labelId} htmlFor={ids.controlId}>
          {label}
        </label>
        {hint !== undefined && (
          <p className="settings-row-hint" id={ids.hintId}>
            {hint}
          </p>
        )}
      </div>
      <div className="settings-row-control">{children(ids)}</div>
    </div>
  );
}
