import { act, fireEvent, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { getPage, interfaceZoom, setPage } from '../../app/store';
import type { Transcript } from '../../bridge/api';
import { installFakeBridge, type FakeBridge } from '../../test/fakeBridge';
import { renderApp } from '../../test/renderApp';
import { firstCardsFor } from './HistoryView';

const row = (id: number, text: string, extra: Partial<Transcript> = {}): Transcript => ({
  id,
  createdAt: '2025-12-14T14:05:00Z',
  text,
  words: text.split(' ').length,
  durationMs: 1500,
  ...extra,
});

const rows = [row(3, 'third meeting notes'), row(2, 'second call'), row(1, 'first memo')];

afterEach(() => {
  vi.useRealTimers();
});

// The first cards drawn fill the window at its zoom, plus one; never fewer than 4 or more than 24.
it.each([
  [760, 1, 11],
  [760, 1.6, 7],
  [1700, 0.6, 24],
  [200, 1, 4],
  [0, 1, 4],
  [760, 0, 11],
])('firstCardsFor(%d px, zoom %d) = %d', (height, zoom, cards) => {
  expect(firstCardsFor(height, zoom)).toBe(cards);
});

// Lets promises settle and timers run, as much time as asked.
async function pass(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

async function openHistory(bridge: FakeBridge) {
  await renderApp(bridge);
  vi.useFakeTimers();
  act(() => setPage({ view: 'history' }));
  const search = screen.getByRole('searchbox', { name: 'Search transcripts' }) as HTMLInputElement;
  // Typing letter by letter, and clicks, without the timers a simulated user would need.
  const user = {
    type: async (field: HTMLInputElement, text: string) => {
      for (const ch of text) fireEvent.change(field, { target: { value: field.value + ch } });
      await pass(0);
    },
    click: async (el: Element) => {
      fireEvent.click(el);
      await pass(0);
    },
  };
  return { user, search };
}

const historyCalls = (bridge: FakeBridge) => bridge.callsOf('GetHistory').filter((a) => a[1] === 200);
const cards = () => screen.queryAllByRole('article');
const cardOf = (text: string) => screen.getByText(text).closest('article') as HTMLElement;

describe('History search', () => {
  it('asks once, 250 ms after the last letter, and ignores an answer to an earlier query that comes late', async () => {
    const bridge = installFakeBridge({ GetHistory: () => rows });
    const { user, search } = await openHistory(bridge);
    expect(search).toHaveFocus();
    await pass(250);
    expect(historyCalls(bridge)).toEqual([['', 200]]);
    expect(cards()).toHaveLength(3);

    await user.type(search, 'meet');
    await pass(249);
    expect(historyCalls(bridge)).toHaveLength(1);
    const late = bridge.hold('GetHistory');
    await pass(1);
    expect(historyCalls(bridge)).toEqual([
      ['', 200],
      ['meet', 200],
    ]);

    // The answer to "meet" is still out when the query changes again.
    bridge.answer('GetHistory', () => [row(1, 'first memo')]);
    await user.type(search, 'x');
    expect(document.querySelector('.history-list')).toHaveAttribute('aria-busy', 'true');
    await pass(250);
    expect(historyCalls(bridge).at(-1)).toEqual(['meetx', 200]);
    expect(cards()).toHaveLength(1);

    late.resolve(rows);
    await pass(0);
    expect(cards()).toHaveLength(1);
    expect(screen.getByText('first memo')).toBeInTheDocument();
  });

  it.each([
    [
      'a blank query',
      '',
      'No transcripts yet',
      'Press Ctrl + Alt + Space and talk. Everything you dictate is saved here.',
    ],
    ['a query of spaces, sent as typed', '   ', 'No transcripts yet', null],
    ['a query with no rows', '  cat ', 'No matches', 'Nothing saved contains “cat”.'],
  ])('with no rows and %s shows its block', async (_name, typed, title, body) => {
    const bridge = installFakeBridge();
    const { user, search } = await openHistory(bridge);
    if (typed) await user.type(search, typed);
    await pass(250);
    expect(historyCalls(bridge).at(-1)).toEqual([typed, 200]);
    expect(screen.getByText(title)).toBeInTheDocument();
    if (body) expect(screen.getByText(title).nextElementSibling).toHaveTextContent(body);
  });

  it('shows "History unavailable" with the error, and typing again retries', async () => {
    const bridge = installFakeBridge();
    bridge.fail('GetHistory', 'database is locked');
    const { user, search } = await openHistory(bridge);
    await pass(250);
    const alert = screen.getByRole('alert');
    expect(alert).toHaveTextContent('History unavailable');
    expect(alert).toHaveTextContent('database is locked');

    bridge.answer('GetHistory', () => rows);
    await user.type(search, 'a');
    await pass(250);
    expect(screen.queryByRole('alert')).toBeNull();
    expect(cards()).toHaveLength(3);
  });

  it('shows the metadata line and expands one card at a time', async () => {
    const bridge = installFakeBridge({
      GetHistory: () => [row(7, 'long text here', { words: 12, durationMs: 950 }), row(6, 'other')],
    });
    const { user } = await openHistory(bridge);
    await pass(250);
    const card = cardOf('long text here');
    expect(card.querySelector('.history-meta')).toHaveTextContent(/Dec 14, 2025.*12 words.*950 ms/);

    const first = within(card).getByRole('button', { name: 'long text here' });
    const second = within(cardOf('other')).getByRole('button', { name: 'other' });
    await user.click(first);
    expect(first).toHaveAttribute('aria-expanded', 'true');
    await user.click(second);
    expect(first).toHaveAttribute('aria-expanded', 'false');
    expect(second).toHaveAttribute('aria-expanded', 'true');
    await user.click(second);
    expect(second).toHaveAttribute('aria-expanded', 'false');
  });
});

describe('History copy and delete', () => {
  it('moves the copied mark to the last copied card and takes it away 1400 ms after the last copy', async () => {
    const bridge = installFakeBridge({ GetHistory: () => rows });
    const { user } = await openHistory(bridge);
    await pass(250);
    await user.click(within(cardOf('third meeting notes')).getByRole('button', { name: 'Copy transcript' }));
    expect(within(cardOf('third meeting notes')).getByRole('button', { name: 'Copied' })).toBeInTheDocument();
    expect(screen.getByText('Copied again')).toBeInTheDocument();

    await pass(1000);
    await user.click(within(cardOf('second call')).getByRole('button', { name: 'Copy transcript' }));
    expect(
      within(cardOf('third meeting notes')).getByRole('button', { name: 'Copy transcript' }),
    ).toBeInTheDocument();
    expect(within(cardOf('second call')).getByRole('button', { name: 'Copied' })).toBeInTheDocument();
    expect(bridge.callsOf('CopyTranscript')).toEqual([[3], [2]]);

    await pass(1399);
    expect(within(cardOf('second call')).getByRole('button', { name: 'Copied' })).toBeInTheDocument();
    await pass(1);
    expect(screen.queryByRole('button', { name: 'Copied' })).toBeNull();
  });

  it('a failed copy says why and marks nothing', async () => {
    const bridge = installFakeBridge({ GetHistory: () => rows });
    bridge.fail('CopyTranscript', 'clipboard owned by another program');
    const { user } = await openHistory(bridge);
    await pass(250);
    await user.click(within(cardOf('second call')).getByRole('button', { name: 'Copy transcript' }));
    expect(screen.getByText('Copy failed')).toBeInTheDocument();
    expect(screen.getByText('clipboard owned by another program')).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Copied' })).toBeNull();
  });

  it('keeps one confirmation open at a time; a failed delete keeps the row and the confirmation', async () => {
    const bridge = installFakeBridge({ GetHistory: () => rows });
    bridge.fail('DeleteTranscript', 'disk I/O error');
    const { user } = await openHistory(bridge);
    await pass(250);
    await user.click(
      within(cardOf('third meeting notes')).getByRole('button', { name: 'Delete transcript' }),
    );
    await user.click(within(cardOf('second call')).getByRole('button', { name: 'Delete transcript' }));
    const groups = screen.getAllByRole('group', { name: 'Confirm transcript deletion' });
    expect(groups).toHaveLength(1);
    expect(cardOf('second call')).toContainElement(groups[0]!);

    await user.click(within(groups[0]!).getByRole('button', { name: 'Yes' }));
    expect(bridge.callsOf('DeleteTranscript')).toEqual([[2]]);
    expect(screen.getByText('Delete failed')).toBeInTheDocument();
    expect(screen.getByText('disk I/O error')).toBeInTheDocument();
    expect(cards()).toHaveLength(3);
    expect(screen.getByRole('group', { name: 'Confirm transcript deletion' })).toBeInTheDocument();

    await user.click(screen.getByRole('button', { name: 'No' }));
    expect(screen.queryByRole('group', { name: 'Confirm transcript deletion' })).toBeNull();
  });

  it('a delete removes the row without searching again and refreshes the Record view; the last one leaves "No transcripts yet"', async () => {
    let stored = [row(5, 'only one left')];
    const bridge = installFakeBridge({
      GetHistory: (_q, limit) => stored.slice(0, limit as number),
      GetStats: () => ({ recordings: stored.length, words: 3 }),
      DeleteTranscript: (id) => {
        stored = stored.filter((r) => r.id !== id);
        return null;
      },
    });
    const { user } = await openHistory(bridge);
    await pass(250);
    act(() => setPage({ currentTranscript: stored[0]!, displayText: 'only one left', displayKind: 'text' }));
    await user.click(screen.getByRole('button', { name: 'Delete transcript' }));
    await user.click(screen.getByRole('button', { name: 'Yes' }));
    await pass(0);
    expect(screen.getByText('Transcript deleted')).toBeInTheDocument();
    expect(screen.getByText('No transcripts yet')).toBeInTheDocument();
    expect(historyCalls(bridge)).toHaveLength(1);
    expect(bridge.callsOf('GetHistory').at(-1)).toEqual(['', 2]);
    expect(getPage().currentTranscript).toBeNull();
    expect(getPage().displayKind).toBe('empty');
    expect(getPage().stats.recordings).toBe(0);
  });

  it('a failed refresh after a delete says so and the row stays removed', async () => {
    const bridge = installFakeBridge({ GetHistory: () => rows });
    const { user } = await openHistory(bridge);
    await pass(250);
    bridge.fail('GetHistory', 'database is locked');
    await user.click(within(cardOf('first memo')).getByRole('button', { name: 'Delete transcript' }));
    await user.click(screen.getByRole('button', { name: 'Yes' }));
    await pass(0);
    expect(screen.getByText('History refresh failed')).toBeInTheDocument();
    expect(screen.queryByText('first memo')).toBeNull();
    expect(cards()).toHaveLength(2);
  });

  // Late in the file: its delete toast would still be showing in a later test (fake timers).
  it('draws the first screen of a long answer at once and the rest after it; a delete far down keeps them all', async () => {
    // Enough rows for two screens; jsdom draws 200 cards slowly on a loaded machine.
    const firstCards = firstCardsFor(getPage().viewport.height, interfaceZoom(getPage()));
    const total = firstCards * 2;
    const many = Array.from({ length: total }, (_, i) => row(total - i, `transcript number ${total - i}`));
    const bridge = installFakeBridge({ GetHistory: () => many });
    const { user } = await openHistory(bridge);
    await pass(250);
    expect(cards()).toHaveLength(firstCards);
    await pass(250);
    expect(cards()).toHaveLength(total);
    expect(cards()[total - 1]).toHaveTextContent('transcript number 1');

    await user.click(
      within(cardOf('transcript number 3')).getByRole('button', { name: 'Delete transcript' }),
    );
    await user.click(screen.getByRole('button', { name: 'Yes' }));
    await pass(0);
    expect(screen.queryByText('transcript number 3')).toBeNull();
    expect(cards()).toHaveLength(total - 1);
    expect(historyCalls(bridge)).toHaveLength(1);
  });
});

// Near the end of the file: its copy toast would still be showing in a later test.
describe('History tooltips', () => {
  // One tooltip element serves every card's buttons (a component per button was half of the
  // cards' drawing time).
  it('shows a button\'s tooltip after a 400 ms rest, follows "Copied", and goes with a press, the pointer leaving or the button', async () => {
    const bridge = installFakeBridge({ GetHistory: () => rows, CopyTranscript: () => null });
    const { user } = await openHistory(bridge);
    await pass(250);
    const tip = () => {
      const t = document.querySelector<HTMLElement>('[role="tooltip"]');
      return t && !t.hidden ? t : null;
    };
    const copy = within(cardOf('second call')).getByRole('button', { name: 'Copy transcript' });
    fireEvent.pointerOver(copy);
    await pass(399);
    expect(tip()).toBeNull();
    await pass(1);
    expect(tip()).toHaveTextContent('Copy');
    fireEvent.pointerOut(copy, { relatedTarget: document.body });
    expect(tip()).toBeNull();

    // Shown again, then the copy: the tooltip reads "Copied" while the mark is on.
    fireEvent.pointerOver(copy);
    await pass(400);
    fireEvent.pointerDown(copy);
    await user.click(copy);
    expect(within(cardOf('second call')).getByRole('button', { name: 'Copied' })).toBe(copy);
    expect(tip()).toBeNull(); // the press closed it
    fireEvent.pointerOut(copy, { relatedTarget: document.body });
    fireEvent.pointerOver(copy);
    await pass(400);
    expect(tip()).toHaveTextContent('Copied');
    await pass(1000); // the mark goes 1400 ms after the copy
    expect(tip()).toHaveTextContent(/^Copy$/);

    // The delete button's tooltip goes with the button when its confirmation takes its place.
    const del = within(cardOf('second call')).getByRole('button', { name: 'Delete transcript' });
    fireEvent.pointerOver(del);
    await pass(400);
    expect(tip()).toHaveTextContent('Delete');
    fireEvent.click(del);
    await pass(0);
    expect(screen.getByRole('group', { name: 'Confirm transcript deletion' })).toBeInTheDocument();
    expect(tip()).toBeNull();
  });
});

// Last in the file: its copy and delete toasts would still be showing in a later test.
describe('History by keyboard', () => {
  it('Tab walks the search field, then each card: text, Copy, Delete; Enter and Space work them; the confirmation takes the focus and gives it back', async () => {
    let stored = [...rows];
    const bridge = installFakeBridge({
      GetHistory: () => stored,
      GetStats: () => ({ recordings: stored.length, words: 9 }),
      CopyTranscript: () => null,
      DeleteTranscript: (id) => {
        stored = stored.filter((r) => r.id !== id);
        return null;
      },
    });
    const { search } = await openHistory(bridge);
    await pass(250);
    // Real timers from here: the key events' helper waits on them.
    vi.useRealTimers();
    const user = userEvent.setup();
    expect(search).toHaveFocus();
    const button = (text: string, name: string) => within(cardOf(text)).getByRole('button', { name });

    for (const name of ['third meeting notes', 'Copy transcript', 'Delete transcript']) {
      await user.tab();
      expect(button('third meeting notes', name)).toHaveFocus();
    }
    await user.tab();
    const text = button('second call', 'second call');
    expect(text).toHaveFocus();
    await user.keyboard('{Enter}');
    expect(text).toHaveAttribute('aria-expanded', 'true');
    await user.keyboard(' ');
    expect(text).toHaveAttribute('aria-expanded', 'false');

    await user.tab();
    await user.keyboard('{Enter}');
    expect(bridge.callsOf('CopyTranscript')).toEqual([[2]]);
    await vi.waitFor(() => expect(button('second call', 'Copied')).toHaveFocus());

    // The confirmation opens on "No"; Escape and "No" close it and give the focus back.
    await user.tab();
    await user.keyboard('{Enter}');
    const group = () => screen.queryByRole('group', { name: 'Confirm transcript deletion' });
    expect(within(group()!).getByRole('button', { name: 'No' })).toHaveFocus();
    await user.keyboard('{Escape}');
    expect(group()).toBeNull();
    expect(button('second call', 'Delete transcript')).toHaveFocus();
    await user.keyboard(' ');
    await user.keyboard('{Enter}');
    expect(group()).toBeNull();
    expect(button('second call', 'Delete transcript')).toHaveFocus();

    // "Yes" deletes; the keyboard goes on with the next card.
    await user.keyboard('{Enter}');
    await user.tab({ shift: true });
    expect(within(group()!).getByRole('button', { name: 'Yes' })).toHaveFocus();
    await user.keyboard('{Enter}');
    await vi.waitFor(() => expect(screen.queryByText('second call')).toBeNull());
    expect(button('first memo', 'first memo')).toHaveFocus();
  });
});
