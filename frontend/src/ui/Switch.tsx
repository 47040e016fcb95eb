import { Switch as S } from 'radix-ui';

import './ui.css';

// A 42 × 24 px switch: off a strong border on the background, on the accent.
export function Switch({
  checked,
  onCheckedChange,
  disabled,
  id,
  ...aria
}: {
  checked: boolean;
  onCheckedChange: (checked: boolean) => void;
  disabled?: boolean;
  id?: string;
  'aria-label'?: string;
  'aria-labelledby'?: string;
  'aria-describedby'?: string;
}) {
  return (
    <S.Root
      className="ui-switch"
      checked={checked}
      onCheckedChange={onCheckedChange}
      {...(disabled === undefined ? {} : { disabled })}
      {...(id === undefined ? {} : { id })}
      {...aria}
    >
      <S.Thumb className="ui-switch-thumb" />
    </S.Root>
  );
}
