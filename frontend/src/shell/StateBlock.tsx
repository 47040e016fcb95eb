import { CircleAlert, type LucideIcon } from 'lucide-react';
import type { ReactNode } from 'react';

import './shell.css';

// A centred block for empty and error situations. The error tone shows the warning-circle in
// the record ink on a record-soft background and is announced as an alert.
export function StateBlock({
  icon: Icon,
  title,
  body,
  tone = 'plain',
  children,
}: {
  icon?: LucideIcon;
  title: string;
  body?: ReactNode;
  tone?: 'plain' | 'error';
  children?: ReactNode;
}) {
  const ShownIcon = tone === 'error' ? CircleAlert : Icon;
  return (
    <div className={`state-block state-block-${tone}`} {...(tone === 'error' ? { role: 'alert' } : {})}>
      {ShownIcon && <ShownIcon className="state-block-icon" size={26} aria-hidden />}
      <p className="state-block-title">{title}</p>
      {body !== undefined && <p className="state-block-body">{body}</p>}
      {children}
    </div>
  );
}
