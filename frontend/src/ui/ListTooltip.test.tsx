import { act, fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useRef, useState } from 'react';
import { describe, expect, it } from 'vitest';

import { ListTooltip } from './ListTooltip';

// A list of three controls: two with tooltips and one without, and a control outside the list.
function Fixture() {
  const list = useRef<HTMLDivElement>(null);
  const [copied, setCopied] = useState(false);
  return (
    <>
      <button type="button">before</button>
      <div ref={list} style={{ position: 'relative' }}>
        <button type="button" data-tip={copied ? 'Copied' : 'Copy'} onClick={() => setCopied(true)}>
          copy
        </button>
        <button type="button" data-tip="Delete">
          delete
        </button>
        <button type="button">plain</button>
        <ListTooltip list={list} />
      </div>
    </>
  );
}

const tip = () => {
  const t = document.querySelector<HTMLElement>('[role="tooltip"]');
  return t && !t.hidden ? t.textContent : null;
};

describe('ListTooltip by keyboard', () => {
  it('shows at once on keyboard focus, follows the focus and the text, and closes on Escape, a press or leaving', async () => {
    render(<Fixture />);
    const user = userEvent.setup();
    const button = (name: string) => screen.getByRole('button', { name });

    // Each step: the keys pressed, the control that has the focus then, the tooltip shown.
    const steps: [string, string, string | null][] = [
      ['{Tab}', 'before', null],
      ['{Tab}', 'copy', 'Copy'], // at once: no 400 ms rest for the keyboard
      ['{Tab}', 'delete', 'Delete'],
      ['{Escape}', 'delete', null],
      ['{Tab}', 'plain', null], // a control without a tooltip shows none
      ['{Shift>}{Tab}{/Shift}', 'delete', 'Delete'],
      ['{Shift>}{Tab}{/Shift}', 'copy', 'Copy'],
      ['{Enter}', 'copy', 'Copied'], // the shown control's text changed
      ['{Shift>}{Tab}{/Shift}', 'before', null], // focus left the list
    ];
    for (const [keys, focused, shown] of steps) {
      await user.keyboard(keys);
      expect(button(focused), keys).toHaveFocus();
      expect(tip(), `${keys} on ${focused}`).toBe(shown);
    }

    // A press on the focused control closes its tooltip.
    await user.tab();
    expect(tip()).toBe('Copied');
    act(() => void fireEvent.pointerDown(button('copy')));
    expect(tip()).toBeNull();
  });
});
