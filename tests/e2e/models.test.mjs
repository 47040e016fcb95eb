// Model downloads through the real app: a model source of the test's own on 127.0.0.1 over
// HTTPS, trusted through a CA made for the run and handed to the app with --model-source and
// --model-ca (accepted only together with --automation). Watched through the page: the
// no-model banner's Get, progress ("Downloading…", percent, "Verifying…"), "Model installed",
// "Installed" / "Use this model" / "Active" and modelPath in the settings file, Cancel with its
// confirmation, a body that fails its checksum. Screenshots and axe-core in both themes.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, it } from 'node:test';

import { By, until } from 'selenium-webdriver';

import { dataDir, eventually, launch, readLog, readSettings, settings, sleep, waitExit } from './app_helpers.mjs';

import { pageTools, startShownApp } from './view_helpers.mjs';

const run = promisify(execFile);
const APP = process.env.MURMEL_APP;
const skip = !APP ? 'the murmel executable is not built' : false;

// A test CA and a certificate for 127.0.0.1 signed by it, made with the openssl program.
async function makeCertificates(dir) {
  const f = (name) => path.join(dir, name);
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
  await run('openssl', ['req', '-x509', ...ec, '-keyout', f('ca.key'), '-out', f('ca.pem'), '-days', '1',
    '-subj', '/CN=murmel e2e test CA', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
  await run('openssl', ['req', ...ec, '-keyout', f('server.key'), '-out', f('server.csr'), '-subj', '/CN=127.0.0.1']);
  fs.writeFileSync(f('server.ext'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n');
  await run('openssl', ['x509', '-req', '-in', f('server.csr'), '-CA', f('ca.pem'), '-CAkey', f('ca.key'),
    '-CAcreateserial', '-out', f('server.pem'), '-days', '1', '-extfile', f('server.ext')]);
  return { ca: f('ca.pem'), cert: f('server.pem'), key: f('server.key') };
}

const sha256 = (buf) => crypto.createHash('sha256').update(buf).digest('hex');

// The model source: GET /models/<file name> answers by the plan set for that name (404 without
// one). A plan: { body, etag, holdHeaders, headerDelay, pieces, pieceDelay, holdAt } — the
// headers (with holdHeaders, once sendHeaders() is called) after headerDelay ms, then the body
// in `pieces` writes pieceDelay ms apart; with holdAt the body stops after that many bytes until
// release() is called. Each request is noted with whether
// its connection closed before the body was sent.
class ModelSource {
  plans = new Map();
  requests = [];

  async start(certs) {
    this.server = https.createServer({ cert: fs.readFileSync(certs.cert), key: fs.readFileSync(certs.key) },
      (req, res) => void this.answer(req, res));
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.url = `https://127.0.0.1:${this.server.address().port}/models/`;
  }

  plan(name, plan) {
    let release;
    const released = new Promise((r) => (release = r));
    let send;
    const headersReleased = new Promise((r) => (send = r));
    const p = { headerDelay: 0, pieces: 1, pieceDelay: 0, ...plan, released, release, headersReleased, sendHeaders: send };
    if (!plan.holdHeaders) send();
    this.plans.set(name, p);
    return p;
  }

  async answer(req, res) {
    const name = decodeURIComponent(new URL(req.url, this.url).pathname.replace(/^\/models\//, ''));
    const note = { name, agent: req.headers['user-agent'], abandoned: false };
    this.requests.push(note);
    const plan = this.plans.get(name);
    if (!plan) {
      res.writeHead(404).end();
      return;
    }
    let closed = false;
    const gone = new Promise((r) => res.on('close', () => r((closed = true))));
    await Promise.race([plan.headersReleased, gone]);
    await Promise.race([sleep(plan.headerDelay), gone]);
    const headers = { 'Content-Type': 'application/octet-stream', 'Content-Length': plan.body.length };
    if (plan.etag) headers.ETag = `"${plan.etag}"`;
    res.writeHead(200, headers);
    const size = Math.ceil(plan.body.length / plan.pieces);
    for (let off = 0; off < plan.body.length && !closed; off += size) {
      if (plan.holdAt !== undefined && off >= plan.holdAt) await Promise.race([plan.released, gone]);
      if (closed) break;
      res.write(plan.body.subarray(off, off + size));
      await Promise.race([sleep(plan.pieceDelay), gone]);
    }
    note.abandoned = closed && !res.writableFinished;
    if (!closed) res.end();
  }

  stop() {
    this.server?.closeAllConnections();
    this.server?.close();
  }
}

describe('Models view and downloads', { skip }, () => {
  let driver;
  let certs;
  const source = new ModelSource();
  const dir = dataDir();
  const modelsDir = path.join(dir, 'models');
  const tmp = fs.mkdtempSync(path.join(process.env.MURMEL_E2E_TMP ?? os.tmpdir(), 'models-'));
  const t = pageTools(() => driver);

  const row = (name) => driver.findElement(By.xpath(`//li[@class="catalog-row"][.//*[@class="catalog-name" and normalize-space()="${name}"]]`));
  const rowText = (name, selector) =>
    t.js(`const li = [...document.querySelectorAll('.catalog-row')].find((r) => r.querySelector('.catalog-name').textContent === arguments[0]);
          const el = li && li.querySelector(arguments[1]); return el ? el.textContent : null;`, name, selector);
  const toast = (title) =>
    driver.wait(until.elementLocated(By.xpath(`//*[@data-sonner-toast][.//*[normalize-space()="${title}"]]`)), 20000);
  const toastTitles = () =>
    t.js(`return [...document.querySelectorAll('[data-sonner-toast] [data-title]')].map((e) => e.textContent)`);
  const filesInModels = () => (fs.existsSync(modelsDir) ? fs.readdirSync(modelsDir).sort() : []);
  // Lets the toasts of the case before go (four seconds each).
  const noToasts = () => eventually(async () => (await toastTitles()).length === 0, { timeout: 10000 });
  const shots = async (name, { scrollTo } = {}) => {
    for (const theme of ['dark', 'light']) {
      await t.theme(theme);
      for (const [w, h] of [[1100, 760], [760, 640]]) {
        await t.resize(w, h);
        if (scrollTo) await t.js(`document.querySelector(arguments[0])?.scrollIntoView({ block: 'center' })`, scrollTo);
        await t.screenshot(`${name}-${theme}-${w}x${h}`);
      }
      await t.resize(1100, 760);
      await t.axe(`${name}, ${theme}`);
    }
    await t.theme('dark');
  };

  before(async () => {
    certs = await makeCertificates(tmp);
    await source.start(certs);
    driver = await startShownApp({
      config: settings({ modelPath: '' }),
      args: ['--model-source', source.url, '--model-ca', certs.ca],
      shellReady: false,
    });
    await t.theme('dark');
  });

  after(async () => {
    await driver?.quit();
    source.stop();
    fs.rmSync(tmp, { recursive: true, force: true });
  });

  it('refuses a test source without --automation, before anything starts', async () => {
    const r = await waitExit(launch(APP, { args: ['--model-source', source.url, '--model-ca', certs.ca] }));
    assert.equal(r.code, 1);
    assert.match(r.stderr, /--model-source and --model-ca are for automated tests and are accepted only with --automation/);
    assert.ok(readLog(dir).some((e) => e.event === 'model_source' && e.pairs.url === source.url),
      'the app under test logged the source it uses');
  });

  it('the no-model banner on the Record view, and its Get downloading base.en', async () => {
    const get = await driver.wait(
      until.elementLocated(By.xpath('//button[normalize-space()="Get base.en · 141 MB"]')), 20000);
    assert.equal(await t.text('.no-model-title'), 'No speech model installed');
    await shots('banner');

    const body = crypto.randomBytes(600 * 1024);
    const plan = source.plan('ggml-base.en.bin', { body, etag: sha256(body), holdHeaders: true, pieces: 12, pieceDelay: 100 });
    // "Verifying…" lasts as long as the final flush and rename, for a small body often less than a
    // frame: the texts are noted as the page sets them.
    await t.watchText('banner', '.no-model-banner .download-text', { dom: true });
    await get.click();
    // Until the source answers, the banner has only the starting record.
    await eventually(async () => (await t.text('.no-model-banner .download-text')) === 'Downloading…');
    plan.sendHeaders();
    await toast('Model installed');
    const seen = (await t.seen('banner')).filter(Boolean);
    assert.equal(seen[0], 'Downloading…', JSON.stringify(seen));
    assert.ok(seen.some((s) => /^([1-9]|[1-9]\d)%$/.test(s)), `a percent between 0 and 100: ${JSON.stringify(seen)}`);
    assert.equal(seen.at(-1), 'Verifying…', JSON.stringify(seen));
    assert.equal(seen.lastIndexOf('Downloading…'), 0, `never back to "Downloading…": ${JSON.stringify(seen)}`);
    assert.equal(source.requests.at(-1).agent, 'murmel');

    const file = path.join(modelsDir, 'ggml-base.en.bin');
    assert.deepEqual(filesInModels(), ['ggml-base.en.bin']);
    assert.equal(sha256(fs.readFileSync(file)), sha256(body));
    const done = readLog(dir).find((e) => e.event === 'model_download_done');
    assert.equal(done?.pairs.checksum, 'ok', done?.line);
    // The settings read afresh now find the model in the models folder and take it, so the
    // banner goes.
    await eventually(async () => (await t.js(`return document.querySelector('.no-model-banner') === null`)), {
      describe: () => 'for the banner to go',
    });
    assert.equal(readSettings(dir).modelPath, file);
  });

  it('the Models view: a download with progress, Installed, "Use this model" making it Active', async () => {
    await noToasts();
    await t.showView('Models');
    await driver.wait(until.elementLocated(By.css('.catalog-row')), 20000);
    const folder = await t.text('.catalog-line');
    assert.ok(folder.includes(modelsDir), folder);
    assert.equal(await rowText('Base (English)', '.catalog-action'), 'Active');
    await shots('models-idle');

    const body = crypto.randomBytes(800 * 1024);
    const plan = source.plan('ggml-tiny.en.bin', {
      body, etag: sha256(body), holdHeaders: true, pieces: 16, pieceDelay: 80, holdAt: 400 * 1024,
    });
    await t.watchText('tiny', '.catalog-row:first-child .download-text', { dom: true });
    await driver.findElement(By.css('[aria-label="Get Tiny (English)"]')).click();
    await eventually(async () => (await rowText('Tiny (English)', '.download-text')) === 'Downloading…');
    plan.sendHeaders();
    // Held half way: a percent shows, and every other Get waits for this download.
    await eventually(async () => /^\d+%$/.test((await rowText('Tiny (English)', '.download-text')) ?? ''), {
      describe: () => 'for a percent in the row',
    });
    const others = await t.js(`return [...document.querySelectorAll('.catalog-row button[aria-label^="Get "]')]
      .map((b) => [b.getAttribute('aria-label'), b.disabled])`);
    assert.deepEqual(others.map(([, disabled]) => disabled), others.map(() => true), JSON.stringify(others));
    assert.ok(others.length >= 3, JSON.stringify(others));
    await shots('models-downloading', { scrollTo: '.catalog-row:first-child' });

    plan.release();
    await driver.wait(until.elementLocated(By.xpath(
      '//li[@class="catalog-row"][.//*[normalize-space()="Tiny (English)"]]//button[normalize-space()="Use this model"]')), 20000);
    const seen = (await t.seen('tiny')).filter(Boolean);
    assert.equal(seen[0], 'Downloading…', JSON.stringify(seen));
    assert.equal(seen.at(-1), 'Verifying…', JSON.stringify(seen));
    assert.equal(seen.lastIndexOf('Downloading…'), 0, JSON.stringify(seen));
    const percents = seen.filter((s) => /%$/.test(s)).map((s) => parseInt(s, 10));
    assert.ok(percents.length >= 2 && percents.every((p, i) => i === 0 || p >= percents[i - 1]), JSON.stringify(seen));
    await toast('Model installed');

    await row('Tiny (English)').findElement(By.xpath('.//button[normalize-space()="Use this model"]')).click();
    const file = path.join(modelsDir, 'ggml-tiny.en.bin');
    await eventually(() => readSettings(dir).modelPath === file, { describe: () => JSON.stringify(readSettings(dir)) });
    await eventually(async () => (await rowText('Tiny (English)', '.catalog-active')) === 'Active');
    assert.equal(await rowText('Base (English)', '.catalog-action'), 'InstalledUse this model');
    assert.equal(await driver.findElement(By.css('.field-path')).getAttribute('value'), file);
    await shots('models-installed', { scrollTo: '.catalog-row:first-child' });

  });

  it('Cancel asks first; "Yes" ends the download with no file and no toast', async () => {
    await noToasts();
    await t.showView('Models');
    const body = crypto.randomBytes(256 * 1024);
    const plan = source.plan('ggml-small.bin', { body, etag: sha256(body), pieces: 8, holdAt: 64 * 1024 });
    await driver.wait(until.elementLocated(By.css('[aria-label="Get Small"]')), 20000).click();
    const cancel = await driver.wait(until.elementLocated(By.xpath(
      '//li[@class="catalog-row"][.//*[normalize-space()="Small"]]//button[normalize-space()="Cancel"]')), 10000);
    await eventually(() => fs.existsSync(path.join(modelsDir, 'ggml-small.bin.part')));

    // "No" closes the confirmation and the download goes on.
    await cancel.click();
    const group = await driver.findElement(By.css('[aria-label="Confirm cancelling the Small download"]'));
    assert.match(await group.getText(), /Cancel download\?/);
    await group.findElement(By.xpath('.//button[normalize-space()="No"]')).click();
    await sleep(300);
    assert.equal(await rowText('Small', '.cancel-confirm'), null);
    assert.equal(source.requests.at(-1).abandoned, false);

    await row('Small').findElement(By.xpath('.//button[normalize-space()="Cancel"]')).click();
    await driver.findElement(By.css('[aria-label="Confirm cancelling the Small download"]'))
      .findElement(By.xpath('.//button[normalize-space()="Yes"]')).click();
    await driver.wait(until.elementLocated(By.css('[aria-label="Get Small"]')), 10000);
    await eventually(() => source.requests.at(-1).abandoned, { describe: () => 'for the app to drop the connection' });
    assert.deepEqual(filesInModels(), ['ggml-base.en.bin', 'ggml-tiny.en.bin']);
    await eventually(() => readLog(dir).some((e) => e.event === 'model_download_cancelled' && e.pairs.id === 'small'));
    await sleep(1000);
    assert.deepEqual(await toastTitles(), []);
    plan.release();
  });

  it('a body that does not match its checksum: "Model download failed" with the reason, and no file', async () => {
    const body = crypto.randomBytes(128 * 1024);
    source.plan('ggml-large-v3-turbo-q5_0.bin', { body, etag: sha256(Buffer.from('something else')) });
    await driver.findElement(By.css('[aria-label="Get Large v3 Turbo (quantised)"]')).click();
    const shown = await toast('Model download failed');
    assert.match(
      await shown.getAttribute('textContent'),
      /The downloaded file did not match the source checksum\. The partial file was discarded — press Get again\./,
    );
    await driver.wait(until.elementLocated(By.css('[aria-label="Get Large v3 Turbo (quantised)"]')), 10000);
    assert.deepEqual(filesInModels(), ['ggml-base.en.bin', 'ggml-tiny.en.bin']);
    const failed = readLog(dir).find((e) => e.event === 'model_download_error');
    assert.equal(failed?.pairs.stage, 'checksum', failed?.line);
  });
});
