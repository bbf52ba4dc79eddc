// Faults a new player met on the page: texts cut off, a start that a status poll undid, an
// installation that left too little disk, the toast over the news, a status block that jumped,
// keyboard focus escaping the dialog, and made-up data passed off as the launcher's.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  GIB,
  READY,
  STARTUP_FOUND,
  STATUS_ONLINE,
  closePage,
  display,
  emit,
  eventually,
  openSubstitute,
  pageSuite,
  release,
  shown,
} from './support.mjs';

const suite = pageSuite();
const { withPage } = suite;

const LONG_FOLDER = `/home/jogador/${'Uma pasta com um nome muito comprido/'.repeat(4)}Qor Veyl`;
const LONG_REASON =
  'Este computador está banido até 12/07. Motivo: Uso de programas ilegais detectado pelo sistema de proteção em três sessões seguidas, com registro enviado à equipe.';
const LONG_OFFLINE =
  'status: Get "https://status.veyl.example/api/status": dial tcp 203.0.113.10:443: connect: connection timed out (depois de três tentativas)';
// Advice that fits Linux: a folder the user owns (no Windows folders, no administrator).
const PERMISSION = 'Sem permissão para gravar na pasta do jogo. Mova o jogo para uma pasta do seu usuário, como a sua pasta pessoal.';

// How the status detail shows its text: lines taken, whether part of it is cut off, and the
// whole text on hover.
const detailOf = (page) =>
  page.evaluate(() => {
    const detail = document.getElementById('status-detail');
    const lineHeight = parseFloat(getComputedStyle(detail).lineHeight);
    return {
      text: detail.textContent,
      lines: Math.round(detail.getBoundingClientRect().height / lineHeight),
      cut: detail.scrollHeight > detail.clientHeight + 1 || detail.scrollWidth > detail.clientWidth + 1,
      hover: detail.title,
    };
  });

describe('long texts', () => {
  const cases = [
    {
      name: 'the permission failure',
      answers: { StartUpdate: { result: { ok: false, updated: 0, restarting: false, code: 'permission', error: 'x' } } },
      text: PERMISSION,
      whole: true,
    },
    {
      name: 'a ban reason',
      answers: { Play: { result: { banned: true, message: LONG_REASON } } },
      act: (page) => page.click('#btn-play'),
      text: LONG_REASON,
    },
    {
      name: 'a long install folder',
      answers: { CheckStartup: { result: { ...STARTUP_FOUND, gameFound: false, installDir: LONG_FOLDER } } },
      text: `Será instalado em ${LONG_FOLDER}`,
    },
    {
      name: 'an offline error',
      answers: { GetStatus: { result: { reachable: false, name: '', online: 0, maintenance: false, version: 0, pingMs: 0, error: LONG_OFFLINE } } },
      text: LONG_OFFLINE,
    },
  ];
  for (const c of cases) {
    test(`${c.name}: two lines at most, the whole text readable`, async () => {
      await withPage(c.answers, async (page) => {
        if (c.act) {
          await eventually(() => display(page).then((d) => d.play), 'Jogar');
          await c.act(page);
        }
        await eventually(() => detailOf(page).then((d) => d.text), c.text);
        const detail = await detailOf(page);
        assert.ok(detail.lines >= 1 && detail.lines <= 2, `lines: ${detail.lines}`);
        assert.equal(detail.hover, c.text, 'the whole text on hover');
        if (c.whole) assert.deepEqual([detail.lines, detail.cut], [2, false], 'the whole advice fits on two lines');
      });
    });
  }
});

describe('the status block', () => {
  // Where the status block's parts sit, whatever it shows.
  const geometry = (page) =>
    page.evaluate(() => {
      const top = (selector) => Math.round(document.querySelector(selector).getBoundingClientRect().top);
      const box = document.querySelector('.status').getBoundingClientRect();
      const parts = [...document.querySelectorAll('.status *')].filter((element) => element.getClientRects().length > 0);
      const inside = parts.every((element) => element.getBoundingClientRect().bottom <= Math.min(box.bottom, window.innerHeight));
      return { top: Math.round(box.top), height: Math.round(box.height), head: top('.status-head'), stats: top('.stats'), inside };
    });
  const states = [
    ['ready', {}],
    ['a failure with a one-line detail', { StartUpdate: { result: { ok: false, updated: 0, restarting: false, code: 'locked' } } }],
    ['a failure with a two-line detail', { StartUpdate: { result: { ok: false, updated: 0, restarting: false, code: 'permission' } } }],
    ['a bonus', { GetStatus: { result: { ...STATUS_ONLINE, bonus: { exp: 2, drop: 1, gold: 1, name: 'x', until: '2025-06-08T02:59:00Z' } } } }],
    [
      'a two-line detail beside a bonus',
      {
        StartUpdate: { result: { ok: false, updated: 0, restarting: false, code: 'permission' } },
        GetStatus: { result: { ...STATUS_ONLINE, bonus: { exp: 2, drop: 1, gold: 1, name: 'x', until: '2025-06-08T02:59:00Z' } } },
      },
    ],
    ['maintenance', { GetStatus: { result: { ...STATUS_ONLINE, maintenance: true, message: 'Voltamos às 9h.' } } }],
  ];
  test('keeps its place and height in every state', async () => {
    const seen = [];
    for (const [name, answers] of states) {
      await withPage(answers, async (page) => {
        await eventually(() => display(page).then((d) => d.busy), false);
        seen.push([name, await geometry(page)]);
      });
    }
    const [, first] = seen[0];
    assert.deepEqual(seen, seen.map(([name]) => [name, first]));
  });
});

describe('play', () => {
  test('a status poll while Play is pending keeps "Iniciando…", off and busy', async () => {
    await withPage(
      { Play: { hold: true } },
      async (page) => {
        await eventually(() => display(page), READY);
        await page.click('#btn-play');
        const starting = { ...READY, play: 'Iniciando…', enabled: false, busy: true };
        await eventually(() => display(page), starting);
        await page.clock.runFor(30_000);
        await eventually(() => page.evaluate(() => window.__fake.count('GetStatus')), 2);
        assert.deepEqual(await display(page), starting);
        await emit(page, 'game:state', { running: false, tunnel: false });
        await eventually(() => page.evaluate(() => window.__fake.count('GetStatus')), 3);
        assert.deepEqual(await display(page), starting);
        await release(page, 'Play', { error: 'falha ao iniciar o jogo' });
        await eventually(() => display(page), READY);
      },
      { clock: '2025-06-05T12:00:00Z' },
    );
  });
});

describe('disk', () => {
  test('an installation that leaves less than 1 GiB free shows the disk state', async () => {
    const installDir = '/home/jogador/Downloads/Qor Veyl';
    const answers = {
      CheckStartup: [
        { result: { ...STARTUP_FOUND, gameFound: false, installDir } },
        { result: { ...STARTUP_FOUND, clientDir: installDir, diskOk: false, freeBytes: Math.round(0.96 * GIB) } },
      ],
      Install: { result: { moved: false } },
      StartUpdate: { result: { ok: true, updated: 1248, restarting: false } },
    };
    await withPage(answers, async (page) => {
      await eventually(() => display(page).then((d) => d.play), 'Instalar');
      await page.click('#btn-play');
      const short = {
        dot: 'err',
        label: 'Espaço em disco insuficiente',
        detail: 'Livre: 0.9 GB. São necessários pelo menos 1 GB.',
        play: 'Indisponível',
        enabled: false,
        busy: false,
        retry: false,
        folder: false,
      };
      await eventually(() => display(page), short);
      // A later status answer keeps it.
      await emit(page, 'game:state', { running: false, tunnel: false });
      await eventually(() => page.evaluate(() => window.__fake.count('GetStatus')), 2);
      assert.deepEqual(await display(page), short);
      await page.evaluate(() => document.getElementById('btn-play').click());
      assert.equal(await page.evaluate(() => window.__fake.count('Play')), 0);
    });
  });
});

describe('toast', () => {
  test('never covers the news', async () => {
    const news = Array.from({ length: 6 }, (_, i) => ({
      id: i,
      title: `Notícia ${i}`,
      body: 'Um texto de notícia longo o bastante para ocupar mais de uma linha no painel.',
      tag: 'news',
      date: '2025-06-05T15:00:00Z',
    }));
    const longText = 'Não foi possível ler ZKR_Launcher.ini: o arquivo está bloqueado por outro programa neste momento.';
    await withPage({ GetNews: { result: news }, StartUpdate: { result: { ok: true, updated: 7, restarting: false } }, GetSettings: { error: longText } }, async (page) => {
      await eventually(() => page.evaluate(() => document.getElementById('toast').textContent), '7 arquivos atualizados.');
      const overlap = () =>
        page.evaluate(() => {
          const a = document.getElementById('toast').getBoundingClientRect();
          const b = document.querySelector('.news-panel').getBoundingClientRect();
          return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
        });
      assert.equal(await overlap(), false, 'a short toast');
      await page.click('#btn-settings');
      await eventually(() => page.evaluate(() => document.getElementById('toast').textContent), `Não foi possível ler ZKR_Launcher.ini: ${longText}`);
      assert.equal(await overlap(), false, 'a long toast');
    });
  });
});

describe('settings dialog', () => {
  const SETTINGS = { width: 1280, height: 720, platform: 'linux', runner: { umuRun: '', protonPath: '', prefix: '' }, protonOptions: [], downloadLimit: 0 };
  test('Tab and Shift+Tab stay inside it; Escape still closes it', async () => {
    await withPage({ GetSettings: { result: SETTINGS }, GetResolutions: { result: ['1280x720'] } }, async (page) => {
      await eventually(() => display(page).then((d) => d.play), 'Jogar');
      await page.click('#btn-settings');
      await page.waitForSelector('#settings:not(.hidden)');
      const focusInside = () => page.evaluate(() => document.getElementById('settings').contains(document.activeElement));
      const focused = () => page.evaluate(() => document.activeElement?.id || document.activeElement?.textContent);
      const stops = new Set();
      for (let i = 0; i < 40; i++) {
        await page.keyboard.press('Tab');
        assert.equal(await focusInside(), true, `Tab ${i + 1} left the dialog for ${await focused()}`);
        stops.add(await focused());
      }
      assert.ok(stops.has('res') && stops.has('settings-close'), `Tab goes round: ${[...stops]}`);
      await page.focus('#settings-close');
      await page.keyboard.press('Shift+Tab');
      assert.equal(await focusInside(), true, 'Shift+Tab from the first control');
      await page.keyboard.press('Escape');
      await eventually(() => shown(page, 'settings'), false);
      assert.equal(await focused(), 'btn-settings');
    });
  });
});

describe('demonstration mark', () => {
  test('shown on the development substitute, and only there', async () => {
    const mark = (page) =>
      page.evaluate(() => {
        const element = document.getElementById('demo-mark');
        return { shown: !element.classList.contains('hidden') && element.getClientRects().length > 0, text: element.textContent };
      });
    const substitute = await openSubstitute(suite.browser, suite.server.origin);
    try {
      await eventually(() => mark(substitute), { shown: true, text: 'demonstração' });
    } finally {
      await closePage(substitute);
    }
    await withPage({}, async (page) => {
      await eventually(() => display(page), READY);
      assert.equal((await mark(page)).shown, false);
    });
  });
});
