import { Popover as P } from 'radix-ui';
import type { ReactNode } from 'react';

import { usePortalContainer } from './portal';
import './ui.css';

export const Popover = P.Root;
export const PopoverTrigger = P.Trigger;

// A small panel (surface colour, border, 10 px corners, shadow) that fades and scales in.
export function PopoverContent({
  children,
  side = 'bottom',
  align = 'end',
  sideOffset = 6,
  label,
}: {
  children: ReactNode;
  side?: 'top' | 'right' | 'bottom' | 'left';
  align?: 'start' | 'center' | 'end';
  sideOffset?: number;
  label?: string;
}) {
  const container = usePortalContainer();
  return (
    <P.Portal container={container}>
      <P.Content
        className="ui-popover"
        side={side}
        align={align}
        sideOffset={sideOffset}
        collisionPadding={8}
        {...(label === undefined ? {} : { 'aria-label': label })}
      >
        {children}
      </P.Content>
    </P.Portal>
  );
}
