import { useEffect, useLayoutEffect, useRef, type RefObject } from 'react';

import './ui.css';

const restMs = 400;
const gapPx = 4;
const arrowPx = 5;

// The offset of el from the top left of box, in box's own pixels (unlike screen rectangles,
// unaffected by the interface zoom).
function offsetWithin(el: HTMLElement, box: HTMLElement): { left: number; top: number } {
  let left = 0;
  let top = 0;
  let at: HTMLElement | null = el;
  while (at && at !== box) {
    left += at.offsetLeft;
    top += at.offsetTop;
    const parent = at.offsetParent as HTMLElement | null;
    if (parent && parent !== box && !box.contains(parent)) break;
    at = parent;
  }
  return { left, top };
}

// Shows the tooltip el of the control in anchor (placed once its text is in, so its size is
// known), or hides it when there is none, the control is gone or it has no text.
function placeTip(box: HTMLElement | null, el: HTMLDivElement | null, anchor: RefObject<HTMLElement | null>) {
  const at = anchor.current;
  if (!box || !el) return;
  const text = at?.isConnected ? (at.dataset.tip ?? '') : '';
  if (!at || !text) {
    anchor.current = null;
    el.hidden = true;
    return;
  }
  el.firstChild!.textContent = text;
  el.hidden = false;
  const { left, top } = offsetWithin(at, box);
  el.style.left = `${left + (at.offsetWidth - el.offsetWidth) / 2}px`;
  el.style.top = `${top - el.offsetHeight - gapPx - arrowPx}px`;
}

// The tooltips of a long list of controls, drawn by one element instead of a tooltip component
// per control: a control names its tooltip in data-tip. It looks and times as the other
// tooltips do: above the control, 4 px away, after the pointer has rested on it for 400 ms, and
// at once when the keyboard focuses it. The list (a positioned element) holds the tooltip, so
// it scrolls and zooms with it. Drawn without React state: the list may hold hundreds of
// controls, and hovering one re-renders nothing.
export function ListTooltip({ list }: { list: RefObject<HTMLElement | null> }) {
  const tip = useRef<HTMLDivElement>(null);
  const anchor = useRef<HTMLElement | null>(null);

  useEffect(() => {
    const box = list.current;
    if (!box) return;
    let timer = 0;
    const place = () => placeTip(box, tip.current, anchor);
    // A press closes the tooltip until the pointer leaves its control.
    let pressed: Element | null = null;
    const control = (e: Event) => (e.target as Element | null)?.closest?.<HTMLElement>('[data-tip]') ?? null;
    const show = (el: HTMLElement) => {
      anchor.current = el;
      place();
    };
    const hide = () => {
      window.clearTimeout(timer);
      anchor.current = null;
      place();
    };
    // The pointer coming onto a control shows its tooltip once it has rested there (not on a
    // control it pressed, until it has left it); the keyboard's focus shows it at once.
    const enter = (e: PointerEvent | FocusEvent) => {
      const el = control(e);
      const keyboard = e.type === 'focusin';
      if (!el || (keyboard ? !el.matches(':focus-visible') : el === pressed || el === anchor.current)) return;
      window.clearTimeout(timer);
      if (keyboard) show(el);
      else timer = window.setTimeout(() => show(el), restMs);
    };
    const out = (e: PointerEvent) => {
      const el = control(e);
      if (!el || el.contains(e.relatedTarget as Node | null)) return;
      if (pressed === el) pressed = null;
      hide();
    };
    const down = (e: PointerEvent) => {
      pressed = control(e);
      hide();
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === 'Escape') hide();
    };
    box.addEventListener('pointerover', enter);
    box.addEventListener('pointerout', out);
    box.addEventListener('pointerdown', down);
    box.addEventListener('focusin', enter);
    box.addEventListener('focusout', hide);
    box.addEventListener('keydown', key);
    return () => {
      window.clearTimeout(timer);
      box.removeEventListener('pointerover', enter);
      box.removeEventListener('pointerout', out);
      box.removeEventListener('pointerdown', down);
      box.removeEventListener('focusin', enter);
      box.removeEventListener('focusout', hide);
      box.removeEventListener('keydown', key);
    };
  }, [list]);

  // After every render of the list: the shown control's tooltip may have changed ("Copy" to
  // "Copied"), or the control may be gone (a delete's confirmation took its place).
  useLayoutEffect(() => placeTip(list.current, tip.current, anchor));

  return (
    <div ref={tip} className="ui-tooltip ui-list-tooltip" role="tooltip" hidden>
      <span />
      <svg
        className="ui-tooltip-arrow"
        width={10}
        height={arrowPx}
        viewBox="0 0 30 10"
        preserveAspectRatio="none"
        aria-hidden
      >
        <polygon points="0,0 30,0 15,10" />
      </svg>
    </div>
  );
}
