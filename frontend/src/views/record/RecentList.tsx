import { navigate, usePage } from '../../app/store';
import { secondsText, timeText } from '../../lib/format';
import { Button } from '../../ui/Button';

// The two newest history rows, with the way to the whole history.
export function RecentList() {
  const recent = usePage((s) => s.recent);
  return (
    <section className="recent" aria-labelledby="recent-heading">
      <div className="recent-head">
        <h2 id="recent-heading">Recent</h2>
        <Button variant="link" onClick={() => navigate('history')}>
          View all →
        </Button>
      </div>
      <div className="recent-card">
        {recent.length === 0 ? (
          <p className="recent-empty">No saved transcripts yet.</p>
        ) : (
          <ul className="recent-rows">
            {recent.slice(0, 2).map((t) => (
              <li key={t.id} className="recent-row">
                <span className="recent-time">{timeText(t.createdAt)}</span>
                <span className="recent-text" dir="auto">
                  {t.text}
                </span>
                <span className="recent-words">{t.words} words</span>
                <span className="recent-duration">{secondsText(t.durationMs)}</span>
              </li>
            ))}
          </ul>
        )}
      </div>
    </section>
  );
}
