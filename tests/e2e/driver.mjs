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

// A screenshot of the page as it is. WebKit answers the request after the page's next paint,
// and the window's web view draws without GPU compositing, where a page at rest paints nothing
// more: so a pixel of the page is repainted (between two fully transparent colours) a few times
// a second for the next 3 s, which the screenshot cannot show.
export async function takeScreenshot(driver) {
  await driver.executeScript(
    `const dot = document.createElement('div');
     dot.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none';
     document.documentElement.appendChild(dot);
     let n = 0;
     const t = setInterval(() => {
       dot.style.background = n++ % 2 ? 'rgba(0,0,0,0)' : 'rgba(255,255,255,0)';
       if (n > 60) { clearInterval(t); dot.remove(); }
     }, 50);`,
  );
  return driver.takeScreenshot();
}
