import { History, Search } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';

import { refreshRecent } from '../../app/recording';
import { usePage } from '../../app/store';
import { api, type Transcript } from '../../bridge/api';
import { errorText, hotkeyLabel } from '../../lib/format';
import { Keycap } from '../../shell/Keycap';
import { SkeletonCards } from '../../shell/Skeleton';
import { StateBlock } from '../../shell/StateBlock';
import { toastError, toastSuccess } from '../../shell/Toasts';
import { ViewPage } from '../../shell/ViewPage';
import { HistoryCard, type CardActions } from './HistoryCard';
import './history.css';

export const searchDelayMs = 250;
export const historyLimit = 200;
export const copiedMarkMs = 1400;

// Searches after the query has rested for a while; only the answer to the latest query is
// taken, and nothing is taken once the view is gone.
function useHistorySearch() {
  const [query, setQueryText] = useState('');
  const [rows, setRows] = useState<Transcript[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState('');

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

  return { query, setQuery, rows, setRows, loading, error };
}

export function HistoryView() {
  const { query, setQuery, rows, setRows, loading, error } = useHistorySearch();
  const searchField = useRef<HTMLInputElement>(null);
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
            setRows((list) => list.filter((r) => r.id !== id));
            setConfirming((current) => (current === id ? null : current));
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
    list = rows.map((row) => (
      <HistoryCard
        key={row.id}
        row={row}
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
      <div className="history-list" aria-busy={loading}>
        {list}
      </div>
    </ViewPage>
  );
}
