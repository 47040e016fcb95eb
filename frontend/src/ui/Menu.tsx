import { Check } from 'lucide-react';
import { DropdownMenu as M } from 'radix-ui';
import type { ReactNode } from 'react';

import { usePortalContainer } from './portal';
import './ui.css';

export const Menu = M.Root;
export const MenuTrigger = M.Trigger;

// A drop-down list: at least 184 px wide, at most 320 px (or the room there is) high,
// scrolling. Opens above its trigger by default, aligned with its start edge, 8 px away.
export function MenuContent({
  children,
  side = 'top',
  align = 'start',
  sideOffset = 8,
}: {
  children: ReactNode;
  side?: 'top' | 'right' | 'bottom' | 'left';
  align?: 'start' | 'center' | 'end';
  sideOffset?: number;
}) {
  const container = usePortalContainer();
  return (
    <M.Portal container={container}>
      <M.Content className="ui-menu" side={side} align={align} sideOffset={sideOffset} collisionPadding={8}>
        {children}
      </M.Content>
    </M.Portal>
  );
}

export interface MenuChoice {
  value: string;
  label: string;
  hint?: string;
  disabled?: boolean;
}

// A list of choices with a check mark on the current one; choosing closes the list.
export function MenuChoices({
  value,
  choices,
  onChoose,
}: {
  value: string;
  choices: MenuChoice[];
  onChoose: (value: string) => void;
}) {
  return (
    <M.RadioGroup value={value} onValueChange={onChoose}>
      {choices.map((c) => (
        <M.RadioItem
          key={c.value}
          value={c.value}
          className="ui-menu-item"
          {...(c.disabled ? { disabled: true } : {})}
        >
          <span className="ui-menu-label">{c.label}</span>
          {c.hint && <span className="ui-menu-hint">{c.hint}</span>}
          <M.ItemIndicator className="ui-menu-check">
            <Check size={14} strokeWidth={3} aria-hidden />
          </M.ItemIndicator>
        </M.RadioItem>
      ))}
    </M.RadioGroup>
  );
}

// A plain action item.
export function MenuItem({
  children,
  onSelect,
  disabled,
}: {
  children: ReactNode;
  onSelect: () => void;
  disabled?: boolean;
}) {
  return (
    <M.Item className="ui-menu-item" onSelect={onSelect} {...(disabled ? { disabled: true } : {})}>
      {children}
    </M.Item>
  );
}
