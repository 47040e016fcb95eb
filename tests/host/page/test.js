// Exercises the bridge from inside the page and reports what it saw through the Report method.
const m = window.murmel;

async function rejection(p) {
  try {
    await p;
    return 'resolved';
  } catch (e) {
    return typeof e === 'string' ? e : e && e.message;
  }
}

async function run() {
  const r = {};
  r.hasBridge = typeof m === 'object' && typeof m.call === 'function';
  r.ping = await m.call('Ping');
  r.echo = await m.call('Echo', { a: [1, 'ü', null], s: '</script>\u2028' });
  r.fail = await rejection(m.call('Fail', 'boom'));
  r.unknown = await rejection(m.call('NoSuchMethod'));
  const port = window.webkit.messageHandlers.murmel;
  r.oversized = await rejection(port.postMessage('x'.repeat(2 * 1024 * 1024)));
  r.malformed = await rejection(port.postMessage('{not json'));
  r.notText = await rejection(port.postMessage(42));
  r.noMethod = await rejection(port.postMessage(JSON.stringify({ args: [] })));
  r.badArgs = await rejection(m.call('Sleep', 'soon'));
  r.unknownHost = await rejection(m.call('host:Explode'));

  const t0 = performance.now();
  await Promise.all([m.call('Sleep', 400), m.call('Sleep', 400), m.call('Sleep', 400)]);
  r.parallelMs = Math.round(performance.now() - t0);

  const js = await fetch('/test.js');
  r.jsType = js.headers.get('content-type');
  r.csp = js.headers.get('content-security-policy');
  const html = await fetch('/');
  r.htmlType = html.headers.get('content-type');
  r.missingStatus = (await fetch('/nope.js')).status;

  const inline = document.createElement('script');
  inline.textContent = 'window.inlineRan = true;';
  document.head.appendChild(inline);
  await new Promise((res) => setTimeout(res, 50));
  r.inlineRan = window.inlineRan === true;
  try {
    r.evalRan = eval('true');
  } catch (e) {
    r.evalRan = false;
  }

  const got = [];
  const off = m.on('demo:event', (p) => got.push(p));
  await m.call('Emit', 'demo:event', { n: 7, text: 'h\u00e9llo \u2028 "quoted"' });
  await m.call('Emit', 'demo:event', 2);
  await new Promise((res) => setTimeout(res, 200));
  off();
  await m.call('Emit', 'demo:event', 3);
  await new Promise((res) => setTimeout(res, 200));
  r.events = got;

  r.maximised = await m.window.isMaximised();
  await m.window.show();
  r.visibleAfterShow = await m.call('Visible');
  await m.window.hide();
  r.visibleAfterHide = await m.call('Visible');

  r.storedBefore = localStorage.getItem('murmel.test.runs');
  localStorage.setItem('murmel.test.runs', String(Number(r.storedBefore || '0') + 1));
  await m.call('Report', r);
}

run()
  .catch((e) => m.call('Report', { error: String(e && e.stack ? e.stack : e) }))
  // A link off the app goes to the user's browser; the page stays.
  .then(() => {
    location.href = 'https://murmel.invalid/help?from=page';
  });
