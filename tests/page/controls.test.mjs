// The player's controls against a scripted launcher: pausing and resuming an update, the speed
// and time left under the bar, the download limit in the settings dialog and the verification
// of every file.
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
  fakeCalls,
  openSubstitute,
  pageSuite,
  release,
  shown,
} from './support.mjs';

const suite = pageSuite();
const { withPage } = suite;

const MB = 1024 * 1024;
const CANCELED = { ok: false, updated: 0, restarting: false, code: 'canceled', error: 'canceled' };
const count = (page, op) => page.evaluate((which) => window.__fake.count(which), op);
const toastText = (page) => page.evaluate(() => document.getElementById('toast').textContent);
const CHECKING = { ...READY, play: 'Verificando…', enabled: false, busy: true };
const bar = (page) =>
  page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      shown: !$('patch').classList.contains('hidden'),
      value: $('patch').getAttribute('aria-valuenow'),
      text: $('patch-text').textContent,
      rate: $('patch-rate').textContent,
    };
  });

async function openVerification(page) {
  await eventually(() => display(page).then((d) => d.play), 'Jogar');
  await page.click('#btn-settings');
  await page.waitForSelector('#settings:not(.hidden)');
  await page.click('#btn-verify');
}

describe('pause and resume', () => {
  const INSTALL_DIR = '/home/jogador/Downloads/Qor Veyl';
  const cases = [
    {
      name: 'an update',
      answers: {},
      running: CHECKING,
      paused: {
        ...READY,
        dot: 'warn',
        label: 'Atualização pausada',
        detail: 'Continue quando quiser: o download recomeça de onde parou.',
        play: 'Continuar',
      },
      pausedBar: { shown: true, value: '43', text: '1/4 arquivos', rate: 'Pausado em 43% · 43 de 100 MB' },
      resumedBy: 'StartUpdate',
    },
    {
      name: 'a verification',
      answers: {
        StartUpdate: { result: { ok: true, updated: 0, restarting: false } },
        VerifyFiles: { hold: true },
        GetSettings: { result: { platform: 'windows', width: 1280, height: 720 } },
        GetResolutions: { result: ['1280x720'] },
      },
      start: openVerification,
      held: 'VerifyFiles',
      verify: true,
      running: { ...CHECKING, detail: 'Verificando todos os arquivos do jogo.' },
      paused: {
        ...READY,
        dot: 'warn',
        label: 'Verificação pausada',
        detail: 'Continue quando quiser: a verificação recomeça de onde parou.',
        play: 'Continuar',
      },
      pausedBar: { shown: true, value: '43', text: '1/4 arquivos', rate: 'Verificação pausada em 43% · 43 de 100 MB' },
      resumedBy: 'VerifyFiles',
    },
    {
      name: 'an installation',
      answers: {
        CheckStartup: { result: { ...STARTUP_FOUND, gameFound: false, installDir: INSTALL_DIR } },
        Install: { result: { moved: false } },
      },
      start: (page) => page.click('#btn-play'),
      running: {
        dot: 'ok',
        label: 'Instalando o jogo',
        detail: `Em ${INSTALL_DIR}. Pode levar alguns minutos.`,
        play: 'Verificando…',
        enabled: false,
        busy: true,
        retry: false,
        folder: false,
      },
      paused: {
        dot: 'warn',
        label: 'Instalação pausada',
        detail: `Em ${INSTALL_DIR}. Continue quando quiser.`,
        play: 'Continuar',
        enabled: true,
        busy: false,
        retry: false,
        // Its partial files stay in this folder: no other is offered until it is done.
        folder: false,
      },
      pausedBar: { shown: true, value: '43', text: '1/4 arquivos', rate: 'Pausado em 43% · 43 de 100 MB' },
      resumedBy: 'Install',
    },
  ];
  for (const c of cases) {
    test(`${c.name}: "Pausar" cancels the run, keeps its place; "Continuar" starts it again`, async () => {
      const held = c.held ?? 'StartUpdate';
      const answers = { StartUpdate: { hold: true }, Play: { result: { banned: false, message: '' } }, ...c.answers };
      await withPage(answers, async (page) => {
        if (c.start) {
          await eventually(() => display(page).then((d) => d.enabled), true);
          await c.start(page);
        }
        await eventually(() => display(page), c.running);
        assert.equal(await shown(page, 'btn-pause'), true, 'offered while the run is under way');
        assert.equal(await page.textContent('#btn-pause'), 'Pausar');
        const progress = { phase: 'downloading', files: 4, filesDone: 1, bytes: 100 * MB, bytesDone: 43 * MB, current: '', bytesPerSecond: MB, secondsLeft: 57 };
        await emit(page, 'patch:progress', { ...progress, verify: c.verify === true, waiting: false, selfUpdate: false });
        await page.click('#btn-pause');
        await eventually(() => count(page, 'CancelUpdate'), 1);
        assert.equal(await shown(page, 'btn-pause'), false, 'asked once');

        await release(page, held, { result: CANCELED });
        await eventually(() => display(page), c.paused);
        assert.equal(await shown(page, 'btn-pause'), false);
        assert.deepEqual(await bar(page), c.pausedBar);
        await emit(page, 'patch:progress', { ...progress, bytesDone: 50 * MB });
        assert.deepEqual(await bar(page), c.pausedBar, 'a late event of the paused run changes nothing');
        assert.equal(await count(page, 'Play'), 0);

        const before = await count(page, c.resumedBy);
        await page.click('#btn-play');
        await eventually(() => count(page, c.resumedBy), before + 1);
        await eventually(() => count(page, held), 2);
        assert.equal((await bar(page)).rate, '', 'the pause is over');
        assert.equal(await count(page, 'Play'), 0, '"Continuar" never starts the game');
        assert.equal(await shown(page, 'btn-pause'), true, 'the new run can be paused again');
      });
    });
  }

  // What a pause keeps on screen: the bar at the run's fraction, the files counted and what was
  // done, in the unit of the whole.
  const figures = [
    [{ phase: 'downloading', files: 14, filesDone: 4, bytes: Math.round(2.8 * GIB), bytesDone: Math.round(1.2 * GIB) }, '42', '4/14 arquivos', 'Pausado em 42% · 1,2 de 2,8 GB'],
    [{ phase: 'downloading', files: 1500, filesDone: 1499, bytes: 150 * GIB, bytesDone: 149.99 * GIB }, '99', '1.499/1.500 arquivos', 'Pausado em 99% · 149 de 150 GB'],
    [{ phase: 'downloading', files: 3, filesDone: 2, bytes: 512 * MB, bytesDone: 340.7 * MB }, '66', '2/3 arquivos', 'Pausado em 66% · 340 de 512 MB'],
    [{ phase: 'downloading', files: 3, filesDone: 2, bytes: 1000 * MB, bytesDone: 500 * MB }, '50', '2/3 arquivos', 'Pausado em 50% · 0,4 de 1,0 GB'],
    [{ phase: 'downloading', files: 2, filesDone: 1, bytes: 500 * 1024, bytesDone: 250 * 1024 }, '50', '1/2 arquivos', 'Pausado em 50% · 250 de 500 KB'],
    [{ phase: 'checking', files: 1000, filesDone: 290, bytes: 0, bytesDone: 0 }, '29', '290/1.000 arquivos', 'Pausado em 29%'],
    [{ phase: 'checking', files: 1000, filesDone: 290, bytes: 0, bytesDone: 0, verify: true }, '29', '290/1.000 arquivos', 'Verificação pausada em 29%'],
    [{ phase: 'downloading', files: 1, filesDone: 0, bytes: 10 * MB, bytesDone: 3.5 * MB, selfUpdate: true }, '35', '', 'Pausado em 35% · 3,5 de 10,0 MB'],
  ];
  test('a paused run keeps its bar and says what was done', async () => {
    for (const [progress, value, text, rate] of figures) {
      await withPage({ StartUpdate: { hold: true } }, async (page) => {
        await eventually(() => display(page), CHECKING);
        await emit(page, 'patch:progress', { current: '', bytesPerSecond: MB, secondsLeft: 60, ...progress });
        await release(page, 'StartUpdate', { result: CANCELED });
        await eventually(() => display(page).then((d) => d.play), 'Continuar');
        assert.deepEqual(await bar(page), { shown: true, value, text, rate }, JSON.stringify(progress));
      });
    }
  });

  test('no "Pausar" before or after a run', async () => {
    await withPage({ GetStatus: [{ hold: true }, { result: STATUS_ONLINE }], StartUpdate: { hold: true } }, async (page) => {
      await eventually(() => page.evaluate(() => window.__fake.heldCount('GetStatus')), 1);
      assert.equal(await shown(page, 'btn-pause'), false, 'before the run');
      await release(page, 'GetStatus', { result: STATUS_ONLINE });
      await eventually(() => shown(page, 'btn-pause'), true);
      await release(page, 'StartUpdate', { result: { ok: true, updated: 0, restarting: false } });
      await eventually(() => display(page), READY);
      assert.equal(await shown(page, 'btn-pause'), false);
    });
  });

  test('a refused pause says why and offers "Pausar" again', async () => {
    await withPage({ StartUpdate: { hold: true }, CancelUpdate: { error: 'o launcher não respondeu' } }, async (page) => {
      await eventually(() => shown(page, 'btn-pause'), true);
      await page.click('#btn-pause');
      await eventually(() => toastText(page), 'Não foi possível pausar: o launcher não respondeu');
      assert.equal(await shown(page, 'btn-pause'), true);
      assert.deepEqual(await display(page), CHECKING);
    });
  });
});

test('the pause button and the speed line stay legible', async () => {
  await withPage({ StartUpdate: { hold: true } }, async (page) => {
    await eventually(() => shown(page, 'btn-pause'), true);
    const facts = await page.evaluate(() => {
      const channel = (text) => {
        const parts = text.match(/[\d.]+/g).slice(0, 3).map((v) => Number(v) / 255);
        const linear = parts.map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
        return 0.2126 * linear[0] + 0.7152 * linear[1] + 0.0722 * linear[2];
      };
      const rate = getComputedStyle(document.getElementById('patch-rate'));
      const text = channel(rate.color);
      const footer = channel('rgb(15, 12, 10)');
      return {
        pauseHeight: document.getElementById('btn-pause').getBoundingClientRect().height,
        rateContrast: (Math.max(text, footer) + 0.05) / (Math.min(text, footer) + 0.05),
        rateSize: parseFloat(rate.fontSize),
      };
    });
    assert.ok(facts.pauseHeight >= 24, `"Pausar" is ${facts.pauseHeight} px tall`);
    assert.ok(facts.rateSize < 18 && facts.rateContrast >= 4.5, `speed line: ${JSON.stringify(facts)}`);
  });
});

describe('speed and time left', () => {
  const rateOf = (page) => page.evaluate(() => document.getElementById('patch-rate').textContent);
  const downloading = { phase: 'downloading', files: 10, filesDone: 4, bytes: 100 * MB, bytesDone: 40 * MB, current: 'data/world.pak' };
  const cases = [
    [{ bytesPerSecond: 12.3 * MB, secondsLeft: 120 }, '12,3 MB/s · cerca de 2 min restantes'],
    [{ bytesPerSecond: 850 * 1024, secondsLeft: 30 }, '850 KB/s · menos de 1 min restante'],
    [{ bytesPerSecond: 999 * 1024 + 1023, secondsLeft: 59 }, '999 KB/s · menos de 1 min restante'],
    [{ bytesPerSecond: 1000 * 1024, secondsLeft: 59 }, '1,0 MB/s · menos de 1 min restante'],
    [{ bytesPerSecond: MB - 1, secondsLeft: 59 }, '1,0 MB/s · menos de 1 min restante'],
    [{ bytesPerSecond: 300, secondsLeft: 100000 }, '0 KB/s · cerca de 27 h 47 min restantes'],
    [{ bytesPerSecond: MB, secondsLeft: 60 }, '1,0 MB/s · cerca de 1 min restante'],
    [{ bytesPerSecond: 2 * MB, secondsLeft: 90 }, '2,0 MB/s · cerca de 2 min restantes'],
    [{ bytesPerSecond: 2 * MB, secondsLeft: 59 * 60 + 40 }, '2,0 MB/s · cerca de 1 h restante'],
    [{ bytesPerSecond: 2 * MB, secondsLeft: 2 * 3600 + 15 * 60 }, '2,0 MB/s · cerca de 2 h 15 min restantes'],
    [{ bytesPerSecond: 2 * MB, secondsLeft: 3 * 3600 }, '2,0 MB/s · cerca de 3 h restantes'],
    [{ bytesPerSecond: 150.4 * MB, secondsLeft: 5 }, '150 MB/s · menos de 1 min restante'],
    [{ bytesPerSecond: 99.94 * MB, secondsLeft: 5 }, '99,9 MB/s · menos de 1 min restante'],
    [{ bytesPerSecond: 99.96 * MB, secondsLeft: 5 }, '100 MB/s · menos de 1 min restante'],
    [{ bytesPerSecond: 0, secondsLeft: -1, waiting: true }, 'Aguardando o servidor…'],
    [{ bytesPerSecond: 2 * MB, secondsLeft: 90, waiting: true }, 'Aguardando o servidor…'],
    [{ bytesPerSecond: 2 * MB, secondsLeft: 90, waiting: false }, '2,0 MB/s · cerca de 2 min restantes'],
    [{ bytesPerSecond: 2 * MB, secondsLeft: 90, selfUpdate: true }, 'Atualizando o launcher… · 2,0 MB/s · cerca de 2 min restantes'],
    [{ bytesPerSecond: 2 * MB, secondsLeft: -1, selfUpdate: true }, 'Atualizando o launcher… · 2,0 MB/s'],
    [{ bytesPerSecond: 0, secondsLeft: -1, selfUpdate: true, waiting: true }, 'Atualizando o launcher… · Aguardando o servidor…'],
    [{ bytesPerSecond: 0, secondsLeft: -1, selfUpdate: true }, 'Atualizando o launcher…'],
    [{ bytesPerSecond: 5 * MB, secondsLeft: -1 }, '5,0 MB/s'],
    [{ bytesPerSecond: 5 * MB }, '5,0 MB/s'],
    [{ bytesPerSecond: 0, secondsLeft: 100 }, ''],
    [{ bytesPerSecond: -5, secondsLeft: 100 }, ''],
    [{}, ''],
  ];
  test('under the bar, in Brazilian Portuguese; the wait for the server; nothing while unknown', async () => {
    await withPage({ StartUpdate: { hold: true } }, async (page) => {
      await eventually(() => display(page), CHECKING);
      for (const [figures, expected] of cases) {
        await emit(page, 'patch:progress', { ...downloading, ...figures });
        assert.equal(await rateOf(page), expected, JSON.stringify(figures));
      }
      await emit(page, 'patch:progress', { ...downloading, bytesPerSecond: 3 * MB, secondsLeft: 10 });
      await emit(page, 'patch:progress', { phase: 'checking', files: 10, filesDone: 2, bytes: 0, bytesDone: 0, current: '', bytesPerSecond: 3 * MB, secondsLeft: 10 });
      assert.equal(await rateOf(page), '', 'no speed while counting files');
      await emit(page, 'patch:progress', { ...downloading, bytesPerSecond: 3 * MB, secondsLeft: 10 });
      await release(page, 'StartUpdate', { result: { ok: true, updated: 1, restarting: false } });
      await eventually(() => display(page), READY);
      assert.equal(await rateOf(page), '', 'gone with the run');
    });
  });
});

const SETTINGS = {
  width: 1280,
  height: 720,
  windowed: true,
  effects: true,
  sight: 1,
  sightChar: 1,
  shape: 1,
  texture: 1,
  shadow: true,
  motionBlur: 0,
  bloom: false,
  glass: false,
  blood: true,
  showName: true,
  voice: true,
  autoStart: false,
  platform: 'linux',
  runner: { umuRun: '', protonPath: '', prefix: '' },
  protonOptions: [],
  downloadLimit: 0,
};

async function withDialog(settings, body, extra = {}) {
  const answers = { GetSettings: { result: settings }, GetResolutions: { result: ['1280x720'] }, ...extra };
  await withPage(answers, async (page) => {
    await eventually(() => display(page).then((d) => d.play), 'Jogar');
    await page.click('#btn-settings');
    await page.waitForSelector('#settings:not(.hidden)');
    await body(page);
  });
}

const limitOf = (page) =>
  page.evaluate(() => ({
    shown: !document.getElementById('limit-field').classList.contains('hidden'),
    label: document.getElementById('seg-downloadLimit-label').textContent,
    segments: [...document.querySelectorAll('#seg-downloadLimit button')].map((b) => [b.textContent, b.getAttribute('aria-pressed') === 'true']),
  }));

async function savedRecord(page) {
  await page.click('#settings button[type="submit"]');
  await eventually(() => count(page, 'SaveSettings'), 1);
  return (await fakeCalls(page, 'SaveSettings'))[0].arg;
}

describe('download limit', () => {
  const FIXED = ['Sem limite', '1 MB/s', '2 MB/s', '5 MB/s', '10 MB/s'];
  const pressedOnly = (labels, pressed) => labels.map((label) => [label, label === pressed]);
  const cases = [
    [0, pressedOnly(FIXED, 'Sem limite')],
    [1024, pressedOnly(FIXED, '1 MB/s')],
    [10240, pressedOnly(FIXED, '10 MB/s')],
    [300, pressedOnly(['Sem limite', '300 KB/s', ...FIXED.slice(1)], '300 KB/s')],
    [999, pressedOnly(['Sem limite', '999 KB/s', ...FIXED.slice(1)], '999 KB/s')],
    [1000, pressedOnly(['Sem limite', '0,98 MB/s', ...FIXED.slice(1)], '0,98 MB/s')],
    [1536, pressedOnly(['Sem limite', '1 MB/s', '1,5 MB/s', '2 MB/s', '5 MB/s', '10 MB/s'], '1,5 MB/s')],
    [20480, pressedOnly([...FIXED, '20 MB/s'], '20 MB/s')],
  ];
  for (const [stored, segments] of cases) {
    test(`a stored limit of ${stored} KiB/s is shown and saved as it is`, async () => {
      await withDialog({ ...SETTINGS, downloadLimit: stored }, async (page) => {
        assert.deepEqual(await limitOf(page), { shown: true, label: 'Limite de download', segments });
        assert.equal((await savedRecord(page)).downloadLimit, stored);
      });
    });
  }

  test('a choice is saved in KiB per second with the other settings', async () => {
    await withDialog({ ...SETTINGS, downloadLimit: 300 }, async (page) => {
      await page.click('#seg-downloadLimit button:text-is("5 MB/s")');
      await page.click('label:has(#bloom)');
      const sent = await savedRecord(page);
      assert.deepEqual(sent, { ...SETTINGS, bloom: true, downloadLimit: 5120 });
      assert.deepEqual(Object.keys(sent).slice(-1), ['downloadLimit'], 'the new member stays after the written ones');
    });
  });

  test('a record without a limit hides the control and is sent back without one', async () => {
    const { downloadLimit, ...older } = SETTINGS;
    await withDialog(older, async (page) => {
      assert.equal((await limitOf(page)).shown, false);
      assert.deepEqual(await savedRecord(page), older);
    });
  });
});

describe('verify files', () => {
  test('closes the dialog and shows the run as a verification, with pause and result', async () => {
    await withDialog(
      SETTINGS,
      async (page) => {
        assert.deepEqual(
          await page.evaluate(() => {
            const button = document.getElementById('btn-verify');
            return {
              text: button.textContent,
              // A native tooltip would stay on screen once the dialog is gone from under it.
              title: button.getAttribute('title'),
              note: document.getElementById(button.getAttribute('aria-describedby'))?.textContent,
              heading: button.closest('fieldset')?.querySelector('legend')?.textContent,
              limitHeading: document.getElementById('limit-field').closest('fieldset')?.querySelector('legend')?.textContent,
            };
          }),
          {
            text: 'Verificar arquivos',
            title: null,
            note: 'Confere os arquivos e baixa de novo os danificados.',
            heading: 'Download e arquivos',
            limitHeading: 'Download e arquivos',
          },
        );
        await page.click('#btn-verify');
        await eventually(() => shown(page, 'settings'), false);
        assert.equal(await count(page, 'VerifyFiles'), 1);
        assert.equal(await count(page, 'SaveSettings'), 0, 'verifying saves nothing');
        await eventually(() => display(page), { ...CHECKING, detail: 'Verificando todos os arquivos do jogo.' });
        assert.equal(await shown(page, 'btn-pause'), true);
        await emit(page, 'patch:progress', { phase: 'downloading', files: 2, filesDone: 1, bytes: 4 * MB, bytesDone: MB, current: '', bytesPerSecond: MB, secondsLeft: 3 });
        assert.deepEqual(
          await page.evaluate(() => ['patch-text', 'patch-rate'].map((id) => document.getElementById(id).textContent)),
          ['1/2 arquivos · 25%', '1,0 MB/s · menos de 1 min restante'],
        );
        assert.equal((await display(page)).play, 'Verificando…', 'a verification downloading what it repairs');
        await release(page, 'VerifyFiles', { result: { ok: true, updated: 2, restarting: false } });
        await eventually(() => display(page), READY);
        assert.equal(await toastText(page), '2 arquivos reparados.');
      },
      { VerifyFiles: { hold: true } },
    );
  });

  const results = [
    [{ ok: true, updated: 0, restarting: false }, READY, 'Todos os arquivos estão íntegros.'],
    [{ ok: true, updated: 1, restarting: false }, READY, '1 arquivo reparado.'],
    [{ ok: false, updated: 0, restarting: false, code: 'checksum', error: 'x' }, { ...READY, dot: 'warn', detail: 'Um arquivo chegou corrompido. Tente de novo.', retry: true }, ''],
  ];
  for (const [result, shownAfter, toast] of results) {
    test(`a verification that answers ${JSON.stringify(result)}`, async () => {
      await withDialog(
        SETTINGS,
        async (page) => {
          await page.click('#btn-verify');
          await eventually(() => display(page), shownAfter);
          assert.equal(await toastText(page), toast);
        },
        { VerifyFiles: { result } },
      );
    });
  }

  test('a verification paused before any progress shows no bar and continues as a verification', async () => {
    await withDialog(
      SETTINGS,
      async (page) => {
        await page.click('#btn-verify');
        await eventually(() => display(page).then((d) => [d.label, d.play]), ['Verificação pausada', 'Continuar']);
        assert.equal((await bar(page)).shown, false);
        await page.click('#btn-play');
        await eventually(() => count(page, 'VerifyFiles'), 2);
        assert.equal(await count(page, 'StartUpdate'), 1);
      },
      { VerifyFiles: { result: CANCELED } },
    );
  });

  test('an update the launcher reports as a verification reads as one', async () => {
    await withPage({ StartUpdate: { hold: true } }, async (page) => {
      await eventually(() => display(page), CHECKING);
      const progress = { phase: 'checking', files: 1000, filesDone: 290, bytes: 0, bytesDone: 0, current: '', bytesPerSecond: 0, secondsLeft: -1 };
      await emit(page, 'patch:progress', { ...progress, verify: true, waiting: false, selfUpdate: false });
      await emit(page, 'patch:progress', { ...progress, phase: 'downloading', bytes: 10 * MB, bytesDone: MB, verify: true });
      assert.equal((await display(page)).play, 'Verificando…');
      await release(page, 'StartUpdate', { result: CANCELED });
      await eventually(() => display(page).then((d) => d.label), 'Verificação pausada');
      await page.click('#btn-play');
      await eventually(() => count(page, 'StartUpdate'), 2, 'continued by the operation that was paused');
      assert.equal(await count(page, 'VerifyFiles'), 0);
    });
  });

  test('not offered while an update runs', async () => {
    await withPage(
      { StartUpdate: { hold: true }, GetSettings: { result: SETTINGS }, GetResolutions: { result: ['1280x720'] } },
      async (page) => {
        await eventually(() => display(page), CHECKING);
        await page.click('#btn-settings');
        await page.waitForSelector('#settings:not(.hidden)');
        assert.equal(await page.isDisabled('#btn-verify'), true);
        await page.evaluate(() => document.getElementById('btn-verify').click());
        assert.equal(await count(page, 'VerifyFiles'), 0);
        assert.equal(await shown(page, 'settings'), true);
      },
    );
  });
});

// The development substitute pauses, resumes and limits like the launcher.
describe('the substitute', () => {
  test('pauses and resumes where it stopped', async () => {
    const page = await openSubstitute(suite.browser, suite.server.origin, 'fresh');
    try {
      await eventually(() => display(page).then((d) => d.play), 'Instalar');
      await page.click('#btn-play');
      await eventually(() => display(page).then((d) => d.play), 'Instalando…');
      await page.click('#btn-pause');
      await eventually(() => display(page).then((d) => [d.label, d.play, d.enabled]), ['Instalação pausada', 'Continuar', true]);
      await page.click('#btn-play');
      await eventually(() => display(page).then((d) => d.play), 'Jogar', 'the installation ends after resuming', 30000);
    } finally {
      await closePage(page);
    }
  });
});
