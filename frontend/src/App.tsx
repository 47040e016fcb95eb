import { useEffect, useState } from 'react';

import { call, errorText, on, windowOps } from './bridge';

interface Received {
  name: string;
  payload: unknown;
}

// A plain page that shows the bridge at work: it pings the native side once and lists the
// events it receives. The real interface replaces it.
export function App() {
  const [status, setStatus] = useState('Connecting…');
  const [events, setEvents] = useState<Received[]>([]);

  useEffect(() => {
    let alive = true;
    call<string>('Ping')
      .then((reply) => alive && setStatus(`Bridge alive: ${reply}`))
      .catch((e: unknown) => alive && setStatus(`Bridge failed: ${errorText(e)}`));
    const names = ['demo:tick', 'rec:state', 'rec:level', 'rec:result', 'rec:error'];
    const offs = names.map((name) =>
      on(name, (payload) => setEvents((list) => [{ name, payload }, ...list].slice(0, 20))),
    );
    return () => {
      alive = false;
      offs.forEach((off) => off());
    };
  }, []);

  return (
    <div className="shell">
      <header className="titlebar">
        <span className="brand">murmel</span>
        <span className="controls">
          <button type="button" title="Minimise" onClick={() => void windowOps.minimise().catch(() => {})}>
            –
          </button>
          <button type="button" title="Close to tray" onClick={() => void windowOps.hide().catch(() => {})}>
            ×
          </button>
        </span>
      </header>
      <main>
        <p id="status">{status}</p>
        <ul id="events">
          {events.map((e, i) => (
            <li key={i}>
              {e.name}: {JSON.stringify(e.payload)}
            </li>
          ))}
        </ul>
      </main>
    </div>
  );
}
