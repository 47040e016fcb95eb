import { Check, ChevronDown } from 'lucide-react';
import { Select as S } from 'radix-ui';

import { usePortalContainer } from './portal';
import './ui.css';

export interface SelectOption {
  value: string;
  label: string;
  disabled?: boolean;
}

// A drop-down of a settings row: 40 px high, full width. Closed, it shows the label of the
// value, or an unknown value as it is.
export function Select({
  value,
  options,
  onValueChange,
  disabled,
  id,
  placeholder,
  ...aria
}: {
  value: string;
  /** Shown while the value is none of the options (instead of the value itself). */
  placeholder?: string;
  options: SelectOption[];
  onValueChange: (value: string) => void;
  disabled?: boolean;
  id?: string;
  'aria-label'?: string;
  'aria-labelledby'?: string;
  'aria-describedby'?: string;
}) {
  const container = usePortalContainer();
  const shown = options.find((o) => o.value === value)?.label ?? placeholder ?? value;
  return (
    <S.Root value={value} onValueChange={onValueChange} {...(disabled === undefined ? {} : { disabled })}>
      <S.Trigger className="ui-select" {...(id === undefined ? {} : { id })} {...aria}>
        <S.Value {...(placeholder === undefined ? {} : { placeholder })}>{shown}</S.Value>
        <S.Icon className="ui-select-icon">
          <ChevronDown size={16} aria-hidden />
        </S.Icon>
      </S.Trigger>
      <S.Portal container={container}>
        <S.Content className="ui-menu ui-select-list" position="popper" sideOffset={6} collisionPadding={8}>
          <S.Viewport>
            {options.map((o) => (
              <S.Item
                key={o.value}
                value={o.value}
                className="ui-menu-item"
                {...(o.disabled ? { disabled: true } : {})}
              >
                <S.ItemText>{o.label}</S.ItemText>
                <S.ItemIndicator className="ui-menu-check">
                  <Check size={14} strokeWidth={3} aria-hidden />
                </S.ItemIndicator>
              </S.Item>
            ))}
          </S.Viewport>
        </S.Content>
      </S.Portal>
    </S.Root>
  );
}
