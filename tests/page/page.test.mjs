// The page as a whole: its fixed structure, the bridge transports (WebKit messages, WebView2
// messages and the headless HTTP bridge), the window controls and drag region, and the style
// rules that carry behaviour (hidden, reduced motion, no selection, no scrolling, everything
// served locally).
import assert from 'node:assert/strict';
import http from 'node:http';
import { describe, test } from 'node:test';

import {
  NEWS,
  STARTUP_FOUND,
  STATUS_ONLINE,
  closePage,
  display,
  eventually,
  fakeCalls,
  newPage,
  pageSuite,
  startStaticServer,
  until,
} from './support.mjs';

const suite = pageSuite();
const { withPage } = suite;

const READY_PLAY = (page) => eventually(() => display(page).then((d) => d.play), 'Jogar');

describe('structure', () => {
  test('document, controls and their accessible names', async () => {
    await withPage({ GetStatus: { hold: true }, StartUpdate: { hold: true } }, async (page) => {
      const facts = await page.evaluate(() => {
        const $ = (id) => document.getElementById(id);
        const attrs = (id, names) => Object.fromEntries(names.map((n) => [n, $(id).getAttribute(n)]));
        return {
          lang: document.documentElement.lang,
          title: document.title,
          folder: attrs('btn-folder', ['title', 'aria-label']),
          settings: $('btn-settings').getAttribute('aria-label'),
          min: $('btn-min').getAttribute('aria-label'),
          close: $('btn-close').getAttribute('aria-label'),
          refresh: [$('btn-refresh').getAttribute('aria-label'), $('btn-refresh').textContent.trim()],
          newsHeading: document.querySelector('.news-head h2').textContent,
          patch: attrs('patch', ['role', 'aria-label', 'aria-valuemin', 'aria-valuemax', 'aria-valuenow']),
          fill: $('patch-fill').style.width,
          retry: $('btn-retry-update').textContent,
          installFolder: $('btn-install-folder').textContent,
          toast: $('toast').getAttribute('role'),
          dialog: attrs('settings', ['role', 'aria-labelledby']),
          dialogTitle: $('settings-title').textContent,
          settingsClose: $('settings-close').getAttribute('aria-label'),
          cancel: $('settings-cancel').textContent,
          submit: document.querySelector('#settings-form button[type="submit"]').textContent,
          prefixSpellcheck: $('prefix').getAttribute('spellcheck'),
          linuxLegend: document.querySelector('#linux-box legend').textContent,
          filesLegend: document.querySelector('#files-box legend').textContent,
          hint: document.querySelector('#settings-form .hint').textContent,
          switchLabels: [...document.querySelectorAll('.switch')].map((l) => [l.querySelector('input').id, l.textContent.trim()]),
          captions: [...document.querySelectorAll('.stat')].map((s) => [s.querySelector('dd').id, s.querySelector('dt').textContent]),
          dragRegion: document.querySelectorAll('[data-drag-region]').length,
          appRegion: getComputedStyle(document.querySelector('[data-drag-region]')).getPropertyValue('-webkit-app-region'),
        };
      });
      assert.deepEqual(facts, {
        lang: 'pt-BR',
        title: 'Veyl Online',
        folder: { title: 'Abrir pasta do jogo', 'aria-label': 'Abrir pasta do jogo' },
        settings: 'Configurações',
        min: 'Minimizar',
        close: 'Fechar',
        refresh: ['Atualizar notícias', 'Atualizar'],
        newsHeading: 'Notícias',
        patch: { role: 'progressbar', 'aria-label': 'Atualização do jogo', 'aria-valuemin': '0', 'aria-valuemax': '100', 'aria-valuenow': '0' },
        fill: '0%',
        retry: 'Atualizar de novo',
        installFolder: 'Escolher outra pasta',
        toast: 'status',
        dialog: { role: 'dialog', 'aria-labelledby': 'settings-title' },
        dialogTitle: 'Configurações',
        settingsClose: 'Fechar',
        cancel: 'Cancelar',
        submit: 'Salvar',
        prefixSpellcheck: 'false',
        linuxLegend: 'Linux (Proton)',
        filesLegend: 'Download e arquivos',
        hint: 'Em máquinas virtuais, desligue Sombras e Motion blur se o jogo fechar na seleção de personagens.',
        switchLabels: [
          ['windowed', 'Janela'],
          ['effects', 'Efeitos'],
          ['shadow', 'Sombras'],
          ['bloom', 'Bloom'],
          ['glass', 'Reflexos'],
          ['blood', 'Sangue'],
          ['showName', 'Nomes'],
          ['voice', 'Vozes'],
        ],
        captions: [
          ['stat-online', 'jogadores online'],
          ['stat-ping', 'latência'],
          ['stat-version', 'versão'],
        ],
        dragRegion: 1,
        appRegion: 'drag',
      });
    });
  });

  test('everything comes from the page’s own origin, fonts included', async () => {
    const page = await newPage(suite.browser);
    const requests = [];
    const failures = [];
    page.on('request', (request) => requests.push(request.url()));
    page.on('requestfailed', (request) => failures.push(request.url()));
    page.on('response', (response) => {
      if (response.status() >= 400) failures.push(`${response.status()} ${response.url()}`);
    });
    try {
      await page.goto(`${suite.server.origin}/index.html`);
      await READY_PLAY(page);
      const fonts = await page.evaluate(async () => {
        await document.fonts.ready;
        const probes = ['600 20px Cinzel', '700 20px Cinzel', '400 14px Inter', '500 14px Inter', '600 14px Inter'];
        await Promise.all(probes.map((font) => document.fonts.load(font, 'Veyl Ç ã')));
        return probes.map((font) => [font, document.fonts.check(font, 'Veyl Ç ã')]);
      });
      assert.deepEqual(
        fonts,
        fonts.map(([font]) => [font, true]),
      );
      assert.deepEqual(failures, []);
      const foreign = requests.filter((url) => !url.startsWith(`${suite.server.origin}/`));
      assert.deepEqual(foreign, []);
      for (const path of ['img/banner.svg', 'img/icon.svg', 'style.css', 'app.js']) {
        assert.ok(requests.includes(`${suite.server.origin}/${path}`), `${path} is loaded`);
      }
      assert.ok(requests.some((url) => /\/fonts\/.+\.woff2$/.test(url)), 'the fonts are loaded from fonts/');
    } finally {
      await closePage(page);
    }
  });
});

describe('style rules', () => {
  test('hidden wins over every display rule; the dot colours', async () => {
    await withPage({}, async (page) => {
      await READY_PLAY(page);
      await page.emulateMedia({ reducedMotion: 'reduce' }); // colours without their transition
      const facts = await page.evaluate(() => {
        const display = (id) => getComputedStyle(document.getElementById(id)).display;
        const dot = document.getElementById('status-dot');
        const colours = {};
        for (const kind of ['', 'ok', 'warn', 'err']) {
          dot.className = `status-dot ${kind}`.trim();
          colours[kind || 'neutral'] = getComputedStyle(dot).backgroundColor;
        }
        return { settings: display('settings'), toast: display('toast'), patch: display('patch'), colours };
      });
      assert.deepEqual(facts, {
        settings: 'none',
        toast: 'none',
        patch: 'none',
        colours: { neutral: 'rgb(94, 86, 76)', ok: 'rgb(95, 179, 138)', warn: 'rgb(212, 167, 82)', err: 'rgb(194, 54, 31)' },
      });
    });
  });

  test('no text selection and no page scrolling, even with a long news list', async () => {
    const many = Array.from({ length: 30 }, (_, i) => ({ ...NEWS[0], id: i, title: `Notícia ${i}` }));
    await withPage({ GetNews: { result: many } }, async (page) => {
      await eventually(() => page.evaluate(() => document.querySelectorAll('.news-item').length), 30);
      const facts = await page.evaluate(() => {
        window.scrollTo(0, 500);
        const root = document.scrollingElement;
        return {
          userSelect: getComputedStyle(document.body).userSelect,
          scrolled: window.scrollY,
          overflows: root.scrollHeight > root.clientHeight || root.scrollWidth > root.clientWidth,
          listScrolls: document.getElementById('news-list').scrollHeight > document.getElementById('news-list').clientHeight,
        };
      });
      assert.deepEqual(facts, { userSelect: 'none', scrolled: 0, overflows: false, listScrolls: true });
    });
  });

  test('motion follows the reduced-motion preference', async () => {
    const motion = (page) =>
      page.evaluate(() => {
        const style = (selector) => getComputedStyle(document.querySelector(selector));
        return {
          fill: style('#patch-fill').transitionDuration,
          dialog: style('#settings').animationName,
          ember: style('.embers i').animationName,
          embers: style('.embers').display,
        };
      });
    await withPage({}, async (page) => {
      await READY_PLAY(page);
      assert.deepEqual(await motion(page), { fill: '0.25s', dialog: 'fade-in', ember: 'ember-rise', embers: 'block' });
      await page.emulateMedia({ reducedMotion: 'reduce' });
      assert.deepEqual(await motion(page), { fill: '0s', dialog: 'none', ember: 'none', embers: 'none' });
    });
  });
});

describe('WebKit transport', () => {
  test('calls go out as {id, op, arg} JSON with a fresh id each', async () => {
    await withPage({ GetSettings: { result: { width: 1280, height: 720, platform: 'windows', runner: {} } }, GetResolutions: { result: [] } }, async (page) => {
      await READY_PLAY(page);
      await page.click('#btn-settings');
      await page.waitForSelector('#settings:not(.hidden)');
      await page.click('#settings button[type="submit"]');
      await eventually(() => page.evaluate(() => window.__fake.count('SaveSettings')), 1);
      const posted = await page.evaluate(() => window.__fake.posted);
      assert.equal(posted[0], '{"id":1,"op":"CheckStartup","arg":null}');
      const messages = posted.map((text) => JSON.parse(text));
      for (const message of messages) assert.deepEqual(Object.keys(message), ['id', 'op', 'arg']);
      assert.deepEqual(
        messages.map((m) => m.id),
        messages.map((_, i) => i + 1),
      );
      const save = messages.find((m) => m.op === 'SaveSettings');
      assert.equal(save.arg.autoStart, false);
      assert.equal(save.arg.width, 1280);
    });
  });

  test('bad answers and payloads are refused as data, never run', async () => {
    await withPage({ GetStatus: { hold: true } }, async (page) => {
      await until(() => page.evaluate(() => window.__fake.heldCount('GetStatus')), (n) => n === 1, 'no status call');
      await page.evaluate(() => {
        window.__qor.resolve(999, true, '{}'); // no such call
        window.__qor.emit('game:state', 'window.pwned = true');
        window.__qor.emit('game:state', '{"running": tru');
      });
      await page.evaluate(() => {
        const id = JSON.parse(window.__fake.posted.find((t) => t.includes('"GetStatus"'))).id;
        window.__qor.resolve(id, true, 'window.pwned = true');
      });
      await eventually(() => display(page).then((d) => [d.label, d.detail.startsWith('resposta inválida do launcher: ')]), ['Servidor offline', true]);
      assert.equal(await page.evaluate(() => window.pwned), undefined);
      assert.equal(await page.evaluate(() => document.getElementById('status-label').textContent), 'Servidor offline');
    });
  });

  test('a failure reaches the page as the launcher’s plain text', async () => {
    await withPage({ GetNews: { error: 'news: 204 No Content' }, Play: { error: 'falha ao iniciar o jogo: Veyl.exe não encontrado.' } }, async (page) => {
      await READY_PLAY(page);
      await page.click('#btn-play');
      await eventually(
        () => page.evaluate(() => document.getElementById('toast').textContent),
        'falha ao iniciar o jogo: Veyl.exe não encontrado.',
      );
    });
  });
});

describe('window', () => {
  test('the window controls call their operations; a failing one stays quiet', async () => {
    await withPage({ Close: { error: 'não' } }, async (page) => {
      await READY_PLAY(page);
      for (const id of ['btn-min', 'btn-folder', 'btn-close']) await page.click(`#${id}`);
      await eventually(() => page.evaluate(() => window.__fake.calls.slice(-3).map((c) => [c.op, c.arg])), [
        ['Minimize', null],
        ['OpenClientFolder', null],
        ['Close', null],
      ]);
      assert.equal(await page.evaluate(() => document.getElementById('toast').classList.contains('hidden')), true);
    });
  });

  test('a primary press on the title bar, not on its buttons, starts a window move', async () => {
    await withPage({}, async (page) => {
      await READY_PLAY(page);
      const drags = () => page.evaluate(() => window.__fake.drags.length);
      const bar = await page.locator('[data-drag-region]').boundingBox();
      const press = async (x, y, button = 'left') => {
        await page.mouse.move(x, y);
        await page.mouse.down({ button });
        await page.mouse.up({ button });
      };
      await press(bar.x + 500, bar.y + bar.height / 2);
      assert.equal(await drags(), 1, 'empty bar');
      await page.click('.brand-title');
      assert.equal(await drags(), 2, 'brand title');
      assert.deepEqual(await page.evaluate(() => window.__fake.drags), ['', '']);
      await press(bar.x + 500, bar.y + bar.height / 2, 'right');
      assert.equal(await drags(), 2, 'right button');
      const button = await page.locator('#btn-min').boundingBox();
      await press(button.x + 3, button.y + 3);
      assert.equal(await drags(), 2, 'a window button');
      assert.deepEqual((await fakeCalls(page, 'Minimize')).length, 1);
    });
  });
});

// A stand-in for the Windows window's web view, defined before the page's script: the page posts
// JSON texts to window.chrome.webview; answers and events come back as message events whose data
// is the object the shell posted. A WebKit handler is defined too, and must never be used.
function fakeWebView(answers) {
  const posted = [];
  const target = new EventTarget();
  const deliver = (data) =>
    // Answers come back on a later turn, never inside postMessage.
    Promise.resolve().then(() => target.dispatchEvent(new MessageEvent('message', { data })));
  window.__view = {
    posted,
    deliver,
    calls: () => posted.map((text) => JSON.parse(text)).filter((m) => 'op' in m),
  };
  window.chrome = {
    webview: {
      addEventListener: (type, listener) => target.addEventListener(type, listener),
      removeEventListener: (type, listener) => target.removeEventListener(type, listener),
      postMessage(message) {
        posted.push(message);
        const parsed = JSON.parse(message);
        if (!('op' in parsed)) return;
        const answer = answers[parsed.op] ?? { result: null };
        if ('error' in answer) deliver({ id: parsed.id, ok: false, text: answer.error });
        else deliver({ id: parsed.id, ok: true, text: JSON.stringify(answer.result) });
      },
    },
  };
  window.webkit = {
    messageHandlers: {
      qor: {
        postMessage() {
          window.__view.webkitUsed = true;
        },
      },
    },
  };
}

describe('WebView2 transport', () => {
  const answers = {
    CheckStartup: { result: STARTUP_FOUND },
    GetStatus: { result: STATUS_ONLINE },
    GetNews: { result: NEWS },
    StartUpdate: { result: { ok: true, updated: 0, restarting: false } },
    Play: { error: 'falha ao iniciar o jogo: Veyl.exe não encontrado.' },
  };
  const open = async (origin) => {
    const page = await newPage(suite.browser);
    await page.addInitScript(fakeWebView, answers);
    await page.goto(`${origin}/index.html`);
    return page;
  };

  test('calls resolve and reject through posted messages; events reach their handlers', async () => {
    const page = await open(suite.server.origin);
    try {
      await READY_PLAY(page);
      const posted = await page.evaluate(() => window.__view.posted);
      assert.equal(posted[0], '{"id":1,"op":"CheckStartup","arg":null}');
      for (const text of posted) assert.equal(typeof text, 'string');

      await page.click('#btn-play');
      await eventually(
        () => page.evaluate(() => document.getElementById('toast').textContent),
        'falha ao iniciar o jogo: Veyl.exe não encontrado.',
      );

      await page.evaluate(() =>
        window.__view.deliver({ event: 'game:state', text: JSON.stringify({ running: true, tunnel: true }) }),
      );
      await eventually(() => display(page).then((d) => [d.label, d.play]), ['Jogo em execução', 'Em jogo']);
      assert.equal(await page.evaluate(() => window.__view.webkitUsed), undefined);
    } finally {
      await closePage(page);
    }
  });

  test('bad answers and payloads are refused as data, never run', async () => {
    const page = await open(suite.server.origin);
    try {
      await READY_PLAY(page);
      await page.evaluate(() => {
        const { deliver } = window.__view;
        for (const data of [
          'window.pwned = true',
          null,
          { id: 999, ok: true, text: '{}' },
          { event: 'game:state', text: 'window.pwned = true' },
          { event: 'game:state', text: '{"running": tru' },
          { event: 42, text: '{"running": true}' },
        ]) {
          deliver(data);
        }
      });
      // A later event still arrives, so the ones before it were seen and dropped.
      await page.evaluate(() =>
        window.__view.deliver({ event: 'game:state', text: JSON.stringify({ running: true, tunnel: false }) }),
      );
      await eventually(() => display(page).then((d) => d.play), 'Em jogo');
      assert.equal(await page.evaluate(() => window.pwned), undefined);
    } finally {
      await closePage(page);
    }
  });

  test('a primary press on the title bar posts the drag request', async () => {
    const page = await open(suite.server.origin);
    try {
      await READY_PLAY(page);
      const bar = await page.locator('[data-drag-region]').boundingBox();
      await page.mouse.move(bar.x + 500, bar.y + bar.height / 2);
      await page.mouse.down();
      await page.mouse.up();
      const drags = () => page.evaluate(() => window.__view.posted.filter((text) => !text.includes('"op"')));
      await eventually(drags, ['{"drag":true}']);
      await page.mouse.down({ button: 'right' });
      await page.mouse.up({ button: 'right' });
      await page.click('#btn-min');
      await eventually(() => page.evaluate(() => window.__view.calls().some((m) => m.op === 'Minimize')), true);
      assert.deepEqual(await drags(), ['{"drag":true}']);
    } finally {
      await closePage(page);
    }
  });
});

// A stand-in for the headless launcher's HTTP bridge: the page, the calls and the events.
async function startHttpLauncher(token) {
  const calls = [];
  const streams = [];
  const files = await startStaticServer();
  const answers = {
    CheckStartup: { ok: true, result: STARTUP_FOUND },
    GetStatus: { ok: true, result: STATUS_ONLINE },
    GetNews: { ok: true, result: NEWS },
    StartUpdate: { ok: true, result: { ok: true, updated: 0, restarting: false } },
    GetSettings: { ok: true, result: { width: 1280, height: 720, platform: 'windows', runner: {} } },
    GetResolutions: { ok: true, result: ['1280x720'] },
    SaveSettings: { ok: false, error: 'error parsing arguments: json: "width" must be an integer' },
    Play: { ok: true, result: { banned: false, message: '' } },
  };
  const bridge = http.createServer((request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    if (url.pathname === '/bridge/events') {
      if (url.searchParams.get('token') !== token) return response.writeHead(403).end();
      response.writeHead(200, { 'Content-Type': 'text/event-stream' });
      response.write(': subscribed\n\n');
      streams.push(response);
      return undefined;
    }
    if (url.pathname.startsWith('/bridge/call/')) {
      let body = '';
      request.on('data', (chunk) => (body += chunk));
      request.on('end', () => {
        const op = url.pathname.slice('/bridge/call/'.length);
        calls.push({ op, method: request.method, token: request.headers['x-qor-token'], body });
        if (request.headers['x-qor-token'] !== token) return response.writeHead(403).end('forbidden\n');
        response.writeHead(200, { 'Content-Type': 'application/json' });
        return response.end(JSON.stringify(answers[op] ?? { ok: true, result: null }));
      });
      return undefined;
    }
    // The page itself, from the static server.
    http
      .get(`${files.origin}${request.url}`, (upstream) => {
        response.writeHead(upstream.statusCode, upstream.headers);
        upstream.pipe(response);
      })
      .on('error', () => response.destroy());
    return undefined;
  });
  await new Promise((resolve) => bridge.listen(0, '127.0.0.1', resolve));
  return {
    origin: `http://127.0.0.1:${bridge.address().port}`,
    calls,
    send(name, payload) {
      for (const stream of streams) stream.write(`event: ${name}\ndata: ${JSON.stringify(payload)}\n\n`);
    },
    streams,
    async close() {
      for (const stream of streams) stream.end();
      bridge.closeAllConnections();
      await new Promise((resolve) => bridge.close(resolve));
      await files.close();
    },
  };
}

describe('HTTP transport', () => {
  test('calls carry the token, arguments travel as JSON, events arrive as Server-Sent Events', async () => {
    const token = '0123456789abcdef0123456789abcdef';
    const launcher = await startHttpLauncher(token);
    const page = await newPage(suite.browser);
    try {
      await page.goto(`${launcher.origin}/#token=${token}`);
      await READY_PLAY(page);
      const first = launcher.calls.find((c) => c.op === 'CheckStartup');
      assert.deepEqual(first, { op: 'CheckStartup', method: 'POST', token, body: '' });
      await until(() => launcher.streams.length, (n) => n === 1, 'one event stream');

      launcher.send('patch:progress', { files: 10, filesDone: 4, bytes: 0, bytesDone: 0, current: '', phase: 'checking' });
      launcher.send('game:state', { running: true, tunnel: true });
      await eventually(() => display(page).then((d) => [d.label, d.play]), ['Jogo em execução', 'Em jogo']);
      launcher.send('game:state', { running: false, tunnel: false });
      await eventually(() => display(page).then((d) => d.play), 'Jogar');

      await page.click('#btn-settings');
      await page.waitForSelector('#settings:not(.hidden)');
      await page.click('#settings button[type="submit"]');
      await eventually(
        () => page.evaluate(() => document.getElementById('toast').textContent),
        'Não foi possível salvar: error parsing arguments: json: "width" must be an integer',
      );
      const save = launcher.calls.find((c) => c.op === 'SaveSettings');
      assert.equal(save.token, token);
      assert.equal(JSON.parse(save.body).autoStart, false);
    } finally {
      await closePage(page);
      await launcher.close();
    }
  });

  test('a WebKit handler wins over a token in the address', async () => {
    const token = 'feedfacefeedfacefeedfacefeedface';
    const launcher = await startHttpLauncher(token);
    const page = await newPage(suite.browser);
    try {
      await page.addInitScript(() => {
        window.webkit = {
          messageHandlers: {
            qor: {
              postMessage(text) {
                const { id, op } = JSON.parse(text);
                const results = { CheckStartup: { gameFound: false, diskOk: true, error: 'pela janela' } };
                Promise.resolve().then(() => window.__qor.resolve(id, true, JSON.stringify(results[op] ?? null)));
              },
            },
          },
        };
      });
      await page.goto(`${launcher.origin}/#token=${token}`);
      await eventually(() => display(page).then((d) => d.detail), 'pela janela');
      assert.deepEqual(launcher.calls, []);
    } finally {
      await closePage(page);
      await launcher.close();
    }
  });
});
