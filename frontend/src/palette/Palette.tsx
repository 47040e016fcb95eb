import { setPaletteOpen, usePage } from '../app/store';
import { Dialog } from '../ui/Dialog';

// The command palette's dialog: opened by Ctrl+K and the title bar's pill, closed by Ctrl+K,
// Escape or a click outside. Its command list comes with the palette itself.
export function Palette() {
  const open = usePage((s) => s.paletteOpen);
  return (
    <Dialog
      open={open}
      onOpenChange={setPaletteOpen}
      title="Command palette"
      description="Search for a view, a recording action, or a theme."
      hiddenTitle
      className="palette"
    >
      <div className="palette-body" />
    </Dialog>
  );
}
