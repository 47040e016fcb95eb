import { Moon, Sun } from 'lucide-react';

import { usePage } from '../app/store';
import { IconButton } from '../ui/IconButton';
import { setTheme } from './theme';

// Switches between the two themes: a sun while dark, a moon while light.
export function ThemeButton() {
  const light = usePage((s) => s.theme === 'light');
  return (
    <IconButton
      className="theme-button"
      icon={light ? Moon : Sun}
      label={light ? 'Switch to dark theme' : 'Switch to light theme'}
      tooltip="bottom"
      onClick={() => setTheme(light ? 'dark' : 'light')}
    />
  );
}
