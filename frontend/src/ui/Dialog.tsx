import { Dialog as D, VisuallyHidden } from 'radix-ui';
import { useRef, type ReactNode } from 'react';

import { usePortalContainer } from './portal';
import './ui.css';

// A modal dialog over a dim, blurred overlay, centred, in the raised-surface colour. The title
// and description are for screen readers only when hiddenTitle is set.
//
// Closed, it gives the keyboard focus back to the control that had it when it opened (it has no
// trigger of its own: keys and several buttons open it). When what the dialog did moved the
// focus on (a view that focuses its own field) it stays there; when that control is gone (the
// dialog replaced the view) it goes to focusAfter's element.
export function Dialog({
  open,
  onOpenChange,
  title,
  description,
  hiddenTitle = false,
  className,
  focusAfter,
  children,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: string;
  description?: string;
  hiddenTitle?: boolean;
  className?: string;
  focusAfter?: () => HTMLElement | null;
  children: ReactNode;
}) {
  const container = usePortalContainer();
  const opener = useRef<HTMLElement | null>(null);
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
          onOpenAutoFocus={() => {
            const el = document.activeElement;
            opener.current = el instanceof HTMLElement && el !== document.body ? el : null;
          }}
          onCloseAutoFocus={(e) => {
            e.preventDefault();
            const now = document.activeElement;
            if (now && now !== document.body && now.isConnected) return;
            const back = opener.current?.isConnected ? opener.current : (focusAfter?.() ?? null);
            opener.current = null;
            back?.focus();
          }}
          {...(description === undefined ? { 'aria-describedby': undefined } : {})}
        >
          {hiddenTitle ? <VisuallyHidden.Root>{heading}</VisuallyHidden.Root> : heading}
          {children}
        </D.Content>
      </D.Portal>
    </D.Root>
  );
}
