// Sessions against the real app in WebKitGTK through WebKitWebDriver (started by ./run).
import { Builder, Capabilities } from 'selenium-webdriver';

// WebKitWebDriver starts the executable with --automation for each session; the browser name
// must be the name the app gives its automation session.
export async function startApp(binary, { args = [] } = {}) {
  const server = process.env.MURMEL_WEBDRIVER;
  if (!server) throw new Error('MURMEL_WEBDRIVER is not set: run the tests through tests/e2e/run');
  const caps = new Capabilities();
  caps.set('browserName', 'murmel');
  caps.set('webkitgtk:browserOptions', { binary, args: ['--automation', ...args] });
  return new Builder().usingServer(server).withCapabilities(caps).build();
}

// Runs window.murmel.call(method, ...args) in the page: {ok, value} or {ok: false, error}.
export async function bridgeCall(driver, method, ...args) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.murmel.call(arguments[0], ...arguments[1]).then(
       (value) => done({ ok: true, value }),
       (e) => done({ ok: false, error: e instanceof Error ? e.message : String(e) }));`,
    method,
    args,
  );
}
