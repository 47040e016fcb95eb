import { History, Search } from 'lucide-react';
import { startTransition, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { flushSync } from 'react-dom';

import { refreshRecent } from '../../app/recording';
import { interfaceZoom, usePage } from '../../app/store';
import { api, type Transcript } from '../../bridge/api';
import { errorText, hotkeyLabel } from '../../lib/format';
import { Keycap } from '../../shell/Keycap';
import { SkeletonCards } from '../../shell/Skeleton';
import { StateBlock } from '../../shell/StateBlock';
import { toastError, toastSuccess } from '../../shell/Toasts';
import { ViewPage } from '../../shell/ViewPage';
import { ListTooltip } from '../../ui/ListTooltip';
import { HistoryCard, type CardActions } from './HistoryCard';
import './history.css';

export const searchDelayMs = 250;
export const historyLimit = 200;
export const copiedMarkMs = 1400;
// The shortest card (one line of text) is about 84 px high at scale 1.
const shortestCardPx = 80;
// Cards drawn at once when an answer arrives: enough to fill the window at the current zoom,
// plus one. The rest of the answer follows in a render that React may interrupt, so the first
// screen of cards does not wait for the ones nobody can see yet.
export function firstCardsFor(viewportHeight: number, zoom: number): number {
  const fit = Math.ceil(viewportHeight / (shortestCardPx * (zoom > 0 ? zoom : 1))) + 1;
  return Math.min(24, Math.max(4, Number.isFinite(fit) ? fit : 24));
}

// Searches after the query has rested for a while; only the answer to the latest query is
// taken, and nothing is taken once the view is gone.
function useHistorySearch() {
  const [query, setQueryText] = useState('');
  const [rows, setRows] = useState<Transcript[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState('');
  const firstCards = usePage((s) => firstCardsFor(s.viewport.height, interfaceZoom(s)));
  // Whether every row of the answer is drawn: right after an answer only the first firstCards
  // are. A delete leaves it as it is, so the list never shrinks under a reader far down it.
  const [allDrawn, setAllDrawn] = useState(true);

  const setQuery = useCallback((text: string) => {
    setQueryText(text);
    setLoading(true);
  }, []);

  useEffect(() => {
    let stale = false;
    const timer = window.setTimeout(() => {
      api.GetHistory(query, historyLimit).then(
        (answer) => {
          if (stale) return;
          setRows(answer ?? []);
          setAllDrawn(false);
          setError('');
          setLoading(false);
        },
        (e: unknown) => {
          if (stale) return;
          setError(errorText(e));
          setLoading(false);
        },
      );
    }, searchDelayMs);
    return () => {
      stale = true;
      window.clearTimeout(timer);
    };
  }, [query]);

  // The rest of the cards once the first ones have been painted: in the frame after them, or
  // after 250 ms when no frame comes (the web view may skip frames of a page it seldom paints).
  const partial = !allDrawn && rows.length > firstCards;
  useEffect(() => {
    if (!partial) return;
    const drawAll = () => startTransition(() => setAllDrawn(true));
    let afterFrame = 0;
    const frame = requestAnimationFrame(() => {
      afterFrame = window.setTimeout(drawAll, 0);
    });
    const fallback = window.setTimeout(drawAll, 250);
    return () => {
      cancelAnimationFrame(frame);
      window.clearTimeout(afterFrame);
      window.clearTimeout(fallback);
    };
  }, [partial]);

  return {
    query,
    setQuery,
    rows: partial ? rows.slice(0, firstCards) : rows,
    firstCards,
    partial,
    setRows,
    loading,
    error,
  };
}

export function HistoryView() {
  const { query, setQuery, rows, firstCards, partial, setRows, loading, error } = useHistorySearch();
  const searchField = useRef<HTMLInputElement>(null);
  const listBox = useRef<HTMLDivElement>(null);
  const [expanded, setExpanded] = useState<number | null>(null);
  const [confirming, setConfirming] = useState<number | null>(null);
  const [copied, setCopied] = useState<number | null>(null);
  const copiedTimer = useRef<number | undefined>(undefined);
  const alive = useRef(true);
  const hotkey = usePage((s) => s.config?.hotkey);

  useEffect(() => {
    searchField.current?.focus();
    alive.current = true;
    return () => {
      alive.current = false;
      window.clearTimeout(copiedTimer.current);
    };
  }, []);

  const copy = useCallback((id: number) => {
    api.CopyTranscript(id).then(
      () => {
        if (!alive.current) return;
        setCopied(id);
        window.clearTimeout(copiedTimer.current);
        copiedTimer.current = window.setTimeout(() => {
          setCopied((current) => (current === id ? null : current));
        }, copiedMarkMs);
        toastSuccess('Copied again');
      },
      (e: unknown) => toastError('Copy failed', errorText(e)),
    );
  }, []);

  const confirmDelete = useCallback(
    (id: number) => {
      api.DeleteTranscript(id).then(
        () => {
          if (alive.current) {
            // With the focus on the deleted card (its "Yes"), the keyboard goes on with the next
            // card, else the one before, else the search field.
            const card = (document.activeElement as HTMLElement | null)?.closest('.history-card');
            const sibling = [card?.nextElementSibling, card?.previousElementSibling].find((e) =>
              e?.matches('.history-card'),
            );
            flushSync(() => {
              setRows((list) => list.filter((r) => r.id !== id));
              setConfirming((current) => (current === id ? null : current));
            });
            if (card && !card.isConnected)
              (sibling?.querySelector<HTMLElement>('.history-text') ?? searchField.current)?.focus();
          }
          toastSuccess('Transcript deleted');
          refreshRecent().catch((e: unknown) => toastError('History refresh failed', errorText(e)));
        },
        (e: unknown) => toastError('Delete failed', errorText(e)),
      );
    },
    [setRows],
  );

  const actions = useMemo<CardActions>(
    () => ({
      toggleExpanded: (id) => setExpanded((current) => (current === id ? null : id)),
      copy,
      askDelete: (id) => setConfirming(id),
      confirmDelete,
      cancelDelete: () => setConfirming(null),
    }),
    [copy, confirmDelete],
  );

  let list;
  if (loading) list = <SkeletonCards count={3} />;
  else if (error) list = <StateBlock tone="error" title="History unavailable" body={error} />;
  else if (rows.length === 0 && query.trim() !== '')
    list = <StateBlock icon={Search} title="No matches" body={`Nothing saved contains “${query.trim()}”.`} />;
  else if (rows.length === 0)
    list = (
      <StateBlock
        icon={History}
        title="No transcripts yet"
        body={
          <>
            Press <Keycap small>{hotkeyLabel(hotkey)}</Keycap> and talk. Everything you dictate is saved here.
          </>
        }
      />
    );
  else
    list = rows.map((row, i) => (
      <HistoryCard
        key={row.id}
        row={row}
        first={i < firstCards}
        expanded={expanded === row.id}
        confirming={confirming === row.id}
        copied={copied === row.id}
        actions={actions}
      />
    ));

  return (
    <ViewPage hiddenTitle="History" className="history-view">
      <div className="history-search">
        <Search className="history-search-icon" size={18} aria-hidden />
        <input
          type="search"
          className="history-search-field"
          placeholder="Search transcripts"
          aria-label="Search transcripts"
          dir="auto"
          ref={searchField}
          value={query}
          onChange={(e) => setQuery(e.target.value)}
        />
      </div>
      {/* Busy while a search runs and while the cards after the first screen are being added. */}
      <div className="history-list" aria-busy={loading || partial} ref={listBox}>
        {list}
        <ListTooltip list={listBox} />
      </div>
    </ViewPage>
  );
}
