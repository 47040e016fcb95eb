import type { LucideIcon } from 'lucide-react';
import { forwardRef, type ButtonHTMLAttributes } from 'react';

import { Tooltip, type Side } from './Tooltip';
import './ui.css';

export interface IconButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, 'children'> {
  icon: LucideIcon;
  /** The accessible name, also shown as the tooltip unless tooltip is false. */
  label: string;
  tooltip?: Side | false;
  iconSize?: number;
  /** A shorter tooltip than the accessible name ("Copy" for "Copy transcript"). */
  tip?: string;
}

// A square button that shows only an icon; its label is its accessible name and tooltip.
export const IconButton = forwardRef<HTMLButtonElement, IconButtonProps>(function IconButton(
  { icon: Icon, label, tooltip = 'top', iconSize = 18, tip, className, type = 'button', ...rest },
  ref,
) {
  const button = (
    <button
      ref={ref}
      type={type}
      aria-label={label}
      className={`ui-icon-button${className ? ` ${className}` : ''}`}
      {...rest}
    >
      <Icon size={iconSize} aria-hidden />
    </button>
  );
  return tooltip === false ? (
    button
  ) : (
    <Tooltip content={tip ?? label} side={tooltip}>
      {button}
    </Tooltip>
  );
});
