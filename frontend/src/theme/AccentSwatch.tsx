import { useState } from 'react';

import { usePage } from '../app/store';
import { Popover, PopoverContent, PopoverTrigger } from '../ui/Popover';
import { Tooltip } from '../ui/Tooltip';
import { AccentPicker } from './AccentPicker';
import { accentLabel } from './theme';
import './theme.css';

// The title bar's accent disc; a click opens the picker below it, aligned with its end edge.
export function AccentSwatch() {
  const accent = usePage((s) => s.accent);
  const [open, setOpen] = useState(false);
  const label = `Accent colour: ${accentLabel(accent)}`;
  return (
    <Popover open={open} onOpenChange={setOpen}>
      <Tooltip content={label} side="bottom">
        <PopoverTrigger asChild>
          <button type="button" className="accent-swatch" aria-label={label}>
            <span className="accent-swatch-disc" aria-hidden />
          </button>
        </PopoverTrigger>
      </Tooltip>
      <PopoverContent side="bottom" align="end" sideOffset={6} label="Accent colour">
        <AccentPicker size={26} gap={10} onPick={() => setOpen(false)} />
      </PopoverContent>
    </Popover>
  );
}
