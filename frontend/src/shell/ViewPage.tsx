import type { ReactNode } from 'react';

import './shell.css';

// The page of a view, centred in the content area. Views either start with a heading only
// screen readers see (hiddenTitle) or show a visible heading with a subtitle.
export function ViewPage({
  hiddenTitle,
  title,
  subtitle,
  className,
  children,
}: {
  hiddenTitle?: string;
  title?: string;
  subtitle?: ReactNode;
  className?: string;
  children: ReactNode;
}) {
  return (
    <div className={`view-page${className ? ` ${className}` : ''}`}>
      {hiddenTitle !== undefined && <h1 className="visually-hidden">{hiddenTitle}</h1>}
      {title !== undefined && (
        <header className="view-heading">
          <h1>{title}</h1>
          {subtitle !== undefined && <p>{subtitle}</p>}
        </header>
      )}
      {children}
    </div>
  );
}
