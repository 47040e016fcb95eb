import { Tooltip as T } from 'radix-ui';
import type { ReactElement, ReactNode } from 'react';

import { usePortalContainer } from './portal';
import './ui.css';

export type Side = 'top' | 'right' | 'bottom' | 'left';

// The shared timing (400 ms rest before a tooltip opens); drawn once around the page.
export function TooltipProvider({ children }: { children: ReactNode }) {
  return <T.Provider delayDuration={400}>{children}</T.Provider>;
}

// A small dark label 4 px from its control, above it unless a side is given. Without content
// the control is drawn alone.
export function Tooltip({
  content,
  side = 'top',
  children,
}: {
  content: ReactNode;
  side?: Side;
  children: ReactElement;
}) {
  const container = usePortalContainer();
  if (content === undefined || content === null || content === '') return children;
  return (
    <T.Root>
      <T.Trigger asChild>{children}</T.Trigger>
      <T.Portal container={container}>
        <T.Content className="ui-tooltip" side={side} sideOffset={4} collisionPadding={6}>
          {content}
          <T.Arrow className="ui-tooltip-arrow" width={10} height={5} />
        </T.Content>
      </T.Portal>
    </T.Root>
  );
}
