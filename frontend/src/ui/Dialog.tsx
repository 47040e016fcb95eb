import { Dialog as D, VisuallyHidden } from 'radix-ui';
import type { ReactNode } from 'react';

import { usePortalContainer } from './portal';
import './ui.css';

// A modal dialog over a dim, blurred overlay, centred, in the raised-surface colour. The title
// and description are for screen readers only when hiddenTitle is set.
export function Dialog({
  open,
  onOpenChange,
  title,
  description,
  hiddenTitle = false,
  className,
  children,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: string;
  description?: string;
  hiddenTitle?: boolean;
  className?: string;
  children: ReactNode;
}) {
  const container = usePortalContainer();
  const heading = (
    <>
      <D.Title className="ui-dialog-title">{title}</D.Title>
      {description !== undefined && (
        <D.Description className="ui-dialog-description">{description}</D.Description>
      )}
    </>
  );
  return (
    <D.Root open={open} onOpenChange={onOpenChange}>
      <D.Portal container={container}>
        <D.Overlay className="ui-dialog-overlay" />
        <D.Content
          className={`ui-dialog${className ? ` ${className}` : ''}`}
          {...(description === undefined ? { 'aria-describedby': undefined } : {})}
        >
          {hiddenTitle ? <VisuallyHidden.Root>{heading}</VisuallyHidden.Root> : heading}
          {children}
        </D.Content>
      </D.Portal>
    </D.Root>
  );
}
