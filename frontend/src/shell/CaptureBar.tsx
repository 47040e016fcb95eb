import './shell.css';

// The capture bar row under every view: a grid of three columns (the device, language and
// model menus on the left, the input meter in the centre).
export function CaptureBar() {
  return (
    <footer className="capture-bar" aria-label="Capture settings">
      <div className="capture-menus" />
      <div className="capture-meter-slot" />
      <div />
    </footer>
  );
}
