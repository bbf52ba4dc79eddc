// Shared pieces of the page tests: a static file server for frontend/dist, Debian's Chromium
// driven by playwright-core, a scripted launcher behind the page's WebKit transport, and
// readers of what the page shows.
import assert from 'node:assert/strict';
import { mkdtemp, readFile, rm, stat } from 'node:fs/promises';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const distDir = path.join(repoRoot, 'frontend/dist');
export const GIB = 1024 ** 3;

const MIME = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
  '.txt': 'text/plain; charset=utf-8',
};

// Serves `root` on 127.0.0.1 at a port the system picks. Only GET and HEAD, only files under root.
export async function startStaticServer(root = distDir) {
  const server = http.createServer(async (request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    const relative = decodeURIComponent(url.pathname).replace(/^\/+/, '') || 'index.html';
    const file = path.resolve(root, relative);
    if (!file.startsWith(root + path.sep) || !['GET', 'HEAD'].includes(request.method)) {
      response.writeHead(404).end();
      return;
    }
    try {
      if (!(await stat(file)).isFile()) throw new Error('not a file');
      const body = await readFile(file);
      response.writeHead(200, {
        'Content-Type': MIME[path.extname(file)] ?? 'application/octet-stream',
        'Cache-Control': 'no-store',
      });
      response.end(request.method === 'HEAD' ? undefined : body);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(resolve);
      }),
  };
}

export const CHROMIUM = process.env.QOR_CHROMIUM ?? '/usr/bin/chromium';

// Debian's Chromium, headless, with a fresh profile; the launcher's window size, its locale and
// the players' time zone so that dates come out the same on every machine.
export async function launchBrowser() {
  const profile = await mkdtemp(path.join(tmpdir(), 'qor-page-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--no-first-run',
      '--disable-sync',
      '--disable-quic',
    ],
    viewport: { width: 1100, height: 660 },
    locale: 'pt-BR',
    timezoneId: 'America/Sao_Paulo',
  });
  return {
    context,
    async close() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

// A new page that fails the test on any script error of the page.
export async function newPage(browser) {
  const page = await browser.context.newPage();
  page.errors = [];
  page.on('pageerror', (error) => page.errors.push(error));
  return page;
}

export async function closePage(page) {
  const errors = page.errors;
  await page.close();
  assert.deepEqual(errors.map(String), [], 'the page raised script errors');
}

// ---------------------------------------------------------------------------------------------
// A scripted launcher behind the WebKit transport. Runs in the page before its own script:
// defines window.webkit.messageHandlers.qor (and qorDrag) and answers each call through
// window.__qor.resolve, as the GTK shell does.
//
// answers: { Operation: answer | [answer, …] } where answer is {result: value}, {error: text} or
// {hold: true}; a list is used in order, its last entry for every later call. A held call waits
// for window.__fake.release(operation, answer). Operations not named answer null.
function scriptedLauncher(answers) {
  const calls = [];
  const posted = [];
  const drags = [];
  const held = [];
  const queues = Object.fromEntries(
    Object.entries(answers).map(([op, answer]) => [op, Array.isArray(answer) ? [...answer] : [answer]]),
  );
  const next = (op) => {
    const queue = queues[op];
    if (!queue) return { result: null };
    return queue.length > 1 ? queue.shift() : queue[0];
  };
  const deliver = (id, answer) => {
    // Answers come back on a later turn, never inside postMessage.
    Promise.resolve().then(() => {
      if ('error' in answer) window.__qor.resolve(id, false, answer.error);
      else window.__qor.resolve(id, true, JSON.stringify(answer.result ?? null));
    });
  };
  window.__fake = {
    calls,
    posted,
    drags,
    release(op, answer) {
      const at = held.findIndex((call) => call.op === op);
      if (at < 0) throw new Error(`no held call of ${op}`);
      const [call] = held.splice(at, 1);
      deliver(call.id, answer);
    },
    heldCount: (op) => held.filter((call) => call.op === op).length,
    count: (op) => calls.filter((call) => call.op === op).length,
    emit: (name, payload) => window.__qor.emit(name, JSON.stringify(payload)),
  };
  window.webkit = {
    messageHandlers: {
      qor: {
        postMessage(text) {
          posted.push(text);
          const { id, op, arg } = JSON.parse(text);
          calls.push({ op, arg });
          const answer = next(op);
          if (answer.hold) held.push({ id, op });
          else deliver(id, answer);
        },
      },
      qorDrag: {
        postMessage(text) {
          drags.push(text);
        },
      },
    },
  };
}

export const STARTUP_FOUND = {
  clientDir: '/home/jogador/Veyl Online',
  gameFound: true,
  freeBytes: 80 * GIB,
  diskOk: true,
  autoStart: false,
  launcherVersion: '1.0.0',
  installPending: false,
};

export const STATUS_ONLINE = {
  reachable: true,
  name: 'Veyl Online',
  online: 1284,
  maintenance: false,
  version: 412,
  pingMs: 38,
};

export const NEWS = [
  { id: 2, title: 'Evento de inverno', body: 'Neve em Veyl.', tag: 'event', date: '2025-06-05T15:00:00Z' },
  { id: 1, title: 'Patch 4.12', body: 'Correções.', tag: 'update', date: '2025-05-28T15:00:00Z' },
];

export const UPDATE_NONE = { ok: true, updated: 0, restarting: false };

// Opens the page with a scripted launcher. `answers` add to or replace the defaults: a client
// that is present, a server online, two news and an update with nothing to do. With `clock`
// (a time) the page's timers stand still until the test moves them.
export async function openScripted(browser, origin, answers = {}, { clock } = {}) {
  const page = await newPage(browser);
  const all = {
    CheckStartup: { result: STARTUP_FOUND },
    GetStatus: { result: STATUS_ONLINE },
    GetNews: { result: NEWS },
    StartUpdate: { result: UPDATE_NONE },
    ...answers,
  };
  if (clock) {
    // Time stands still from here on: only page.clock.runFor moves the page's timers.
    await page.clock.install({ time: clock });
    await page.clock.pauseAt(Date.parse(clock) + 1000);
  }
  await page.addInitScript(scriptedLauncher, all);
  await page.goto(`${origin}/index.html`);
  return page;
}

// One static server and one browser for a test file: started before its first test, closed after
// its last. `server` and `browser` are set once the file's tests run.
export function pageSuite() {
  const suite = {
    server: undefined,
    browser: undefined,
    // Opens the page against a scripted launcher, runs `body` with it and closes it.
    async withPage(answers, body, options) {
      const page = await openScripted(suite.browser, suite.server.origin, answers, options);
      try {
        await body(page);
      } finally {
        await closePage(page);
      }
    },
  };
  before(async () => {
    suite.server = await startStaticServer();
    suite.browser = await launchBrowser();
  });
  after(async () => {
    await suite.browser?.close();
    await suite.server?.close();
  });
  return suite;
}

// Opens the page on its development substitute; `query` picks the scenario ("fresh", …).
export async function openSubstitute(browser, origin, query = '') {
  const page = await newPage(browser);
  await page.goto(`${origin}/index.html${query ? `?${query}` : ''}`);
  return page;
}

// ---------------------------------------------------------------------------------------------
// Reading the page

// The status block and the play area as the player sees them.
export function display(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const shown = (id) => !$(id).classList.contains('hidden');
    return {
      dot: [...$('status-dot').classList].filter((c) => c !== 'status-dot').join(' '),
      label: $('status-label').textContent,
      detail: $('status-detail').textContent,
      play: $('play-label').textContent,
      enabled: !$('btn-play').disabled,
      busy: $('btn-play').classList.contains('busy'),
      retry: shown('btn-retry-update'),
      folder: shown('btn-install-folder'),
    };
  });
}

export function texts(page, ids) {
  return page.evaluate((list) => Object.fromEntries(list.map((id) => [id, document.getElementById(id).textContent])), ids);
}

export function shown(page, id) {
  return page.evaluate((which) => !document.getElementById(which).classList.contains('hidden'), id);
}

export function fakeCalls(page, op) {
  return page.evaluate((which) => window.__fake.calls.filter((call) => call.op === which), op);
}

export function emit(page, name, payload) {
  return page.evaluate(([n, p]) => window.__fake.emit(n, p), [name, payload]);
}

export function release(page, op, answer) {
  return page.evaluate(([o, a]) => window.__fake.release(o, a), [op, answer]);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Reads until the value equals `expected` (deeply); then asserts on the last reading, so a page
// that never gets there fails with the difference. Waiting is bounded, never measured.
export async function eventually(read, expected, message, limitMs = 15000) {
  const giveUp = Date.now() + limitMs;
  let last = await read();
  while (!isDeepStrictEqual(last, expected) && Date.now() < giveUp) {
    await sleep(25);
    last = await read();
  }
  assert.deepEqual(last, expected, message);
}

// Waits until `predicate(value)` holds for a reading; returns that reading.
export async function until(read, predicate, message, limitMs = 15000) {
  const giveUp = Date.now() + limitMs;
  for (;;) {
    const value = await read();
    if (predicate(value)) return value;
    if (Date.now() > giveUp) assert.fail(`${message}; last value: ${JSON.stringify(value)}`);
    await sleep(25);
  }
}

function isDeepStrictEqual(a, b) {
  try {
    assert.deepStrictEqual(a, b);
    return true;
  } catch {
    return false;
  }
}

// What the footer shows once the client is up to date and the server online.
export const READY = {
  dot: 'ok',
  label: 'Servidor online',
  detail: '',
  play: 'Jogar',
  enabled: true,
  busy: false,
  retry: false,
  folder: false,
};
