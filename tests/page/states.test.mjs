// What the page shows in each state, driven by a scripted launcher behind the WebKit transport:
// start-up roads, update states and progress, server states, game and ban, install mode, toasts,
// status line and bonus, news.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  GIB,
  READY,
  STARTUP_FOUND,
  STATUS_ONLINE,
  display,
  emit,
  eventually,
  fakeCalls,
  pageSuite,
  release,
  shown,
  texts,
  until,
} from './support.mjs';

const suite = pageSuite();
const { withPage } = suite;


const INSTALL_DIR = '/home/jogador/Downloads/Qor Veyl';
const STARTUP_MISSING = {
  ...STARTUP_FOUND,
  gameFound: false,
  error: 'Veyl.exe não encontrado em /home/jogador/Downloads',
  installDir: INSTALL_DIR,
};
const INSTALL_IDLE = {
  dot: 'warn',
  label: 'Jogo não instalado',
  detail: `Será instalado em ${INSTALL_DIR}`,
  play: 'Instalar',
  enabled: true,
  busy: false,
  retry: false,
  folder: true,
};

const toastOf = (page) =>
  page.evaluate(() => {
    const toast = document.getElementById('toast');
    return { shown: !toast.classList.contains('hidden'), text: toast.textContent, error: toast.classList.contains('error') };
  });

describe('start-up roads', () => {
  test('before the first status the page shows its loading texts', async () => {
    await withPage(
      { GetStatus: { hold: true }, GetNews: { hold: true }, StartUpdate: { hold: true } },
      async (page) => {
        await until(() => page.evaluate(() => window.__fake.heldCount('GetStatus')), (n) => n === 1, 'no status call');
        assert.deepEqual(await display(page), {
          dot: '',
          label: 'Conectando ao servidor…',
          detail: '',
          play: 'Aguarde',
          enabled: false,
          busy: false,
          retry: false,
          folder: false,
        });
        assert.deepEqual(await texts(page, ['server-name', 'stat-online', 'stat-ping', 'stat-version', 'news-list', 'patch-text']), {
          'server-name': '—',
          'stat-online': '–',
          'stat-ping': '–',
          'stat-version': '–',
          'news-list': 'Carregando…',
          'patch-text': '',
        });
        for (const id of ['maintenance', 'status-bonus', 'patch', 'settings', 'toast']) {
          assert.equal(await shown(page, id), false, `${id} starts hidden`);
        }
        assert.equal(await fakeCalls(page, 'StartUpdate').then((c) => c.length), 0, 'the update waits for the first status');
      },
    );
  });

  const finalCases = [
    {
      name: 'a missing client with its error',
      startup: { ...STARTUP_FOUND, gameFound: false, error: 'Veyl.exe não encontrado em /opt/veyl' },
      label: 'Cliente não encontrado',
      detail: 'Veyl.exe não encontrado em /opt/veyl',
    },
    {
      name: 'a missing client without an error',
      startup: { ...STARTUP_FOUND, gameFound: false },
      label: 'Cliente não encontrado',
      detail: 'Coloque o launcher na pasta do jogo.',
    },
    {
      name: 'a failed start-up check',
      answer: { error: 'o launcher não respondeu' },
      label: 'Cliente não encontrado',
      detail: 'o launcher não respondeu',
    },
    {
      name: 'half a gigabyte free',
      startup: { ...STARTUP_FOUND, diskOk: false, freeBytes: GIB / 2 },
      label: 'Espaço em disco insuficiente',
      detail: 'Livre: 0.5 GB. São necessários pelo menos 1 GB.',
    },
    {
      name: 'nothing free',
      startup: { ...STARTUP_FOUND, diskOk: false, freeBytes: 0 },
      label: 'Espaço em disco insuficiente',
      detail: 'Livre: 0.0 GB. São necessários pelo menos 1 GB.',
    },
    // Rounded down: a figure rounded up to the threshold would contradict the refusal.
    {
      name: 'one byte short of a gigabyte',
      startup: { ...STARTUP_FOUND, diskOk: false, freeBytes: GIB - 1 },
      label: 'Espaço em disco insuficiente',
      detail: 'Livre: 0.9 GB. São necessários pelo menos 1 GB.',
    },
    {
      name: '0.96 GiB free',
      startup: { ...STARTUP_FOUND, diskOk: false, freeBytes: Math.round(0.96 * GIB) },
      label: 'Espaço em disco insuficiente',
      detail: 'Livre: 0.9 GB. São necessários pelo menos 1 GB.',
    },
  ];
  for (const c of finalCases) {
    test(`${c.name}: a final display, no update`, async () => {
      await withPage({ CheckStartup: c.answer ?? { result: c.startup } }, async (page) => {
        const expected = {
          dot: 'err',
          label: c.label,
          detail: c.detail,
          play: 'Indisponível',
          enabled: false,
          busy: false,
          retry: false,
          folder: false,
        };
        await eventually(() => page.evaluate(() => document.getElementById('stat-online').textContent), '1284');
        assert.deepEqual(await display(page), expected);
        // Later status answers refresh the numbers but never this display.
        await emit(page, 'game:state', { running: false, tunnel: false });
        await eventually(() => page.evaluate(() => window.__fake.count('GetStatus')), 2);
        assert.deepEqual(await display(page), expected);
        assert.equal((await fakeCalls(page, 'StartUpdate')).length, 0);
      });
    });
  }

  test('a click on a disabled play button starts nothing', async () => {
    await withPage({ CheckStartup: { result: { ...STARTUP_FOUND, diskOk: false, freeBytes: 0 } } }, async (page) => {
      await eventually(() => display(page).then((d) => d.play), 'Indisponível');
      await page.evaluate(() => document.getElementById('btn-play').click());
      assert.equal((await fakeCalls(page, 'Play')).length, 0);
    });
  });
});

describe('update', () => {
  test('while checking and downloading the button is busy and the bar counts', async () => {
    await withPage({ StartUpdate: { hold: true } }, async (page) => {
      await eventually(() => display(page), { ...READY, play: 'Verificando…', enabled: false, busy: true });
      const bar = () =>
        page.evaluate(() => {
          const patch = document.getElementById('patch');
          return {
            shown: !patch.classList.contains('hidden'),
            value: patch.getAttribute('aria-valuenow'),
            width: document.getElementById('patch-fill').style.width,
            text: document.getElementById('patch-text').textContent,
          };
        });
      const steps = [
        [{ phase: 'checking', files: 12480, filesDone: 3120, bytes: 0, bytesDone: 0 }, { shown: true, value: '25', width: '25%', text: '3.120/12.480 arquivos' }, 'Verificando…'],
        [{ phase: 'checking', files: 100, filesDone: 29, bytes: 0, bytesDone: 0 }, { shown: true, value: '29', width: '29%', text: '29/100 arquivos' }, 'Verificando…'],
        [{ phase: 'checking', files: 1000000, filesDone: 1000000, bytes: 0, bytesDone: 0 }, { shown: true, value: '100', width: '100%', text: '1.000.000/1.000.000 arquivos' }, 'Verificando…'],
        [{ phase: 'checking', files: 0, filesDone: 0, bytes: 0, bytesDone: 0 }, { shown: false, value: '100', width: '100%', text: '' }, 'Verificando…'],
        [{ phase: 'downloading', files: 5678, filesDone: 1234, bytes: 100, bytesDone: 57 }, { shown: true, value: '57', width: '57%', text: '1.234/5.678 arquivos · 57%' }, 'Atualizando…'],
        [{ phase: 'downloading', files: 12, filesDone: 3, bytes: 3 * GIB, bytesDone: GIB }, { shown: true, value: '33', width: '33%', text: '3/12 arquivos · 33%' }, 'Atualizando…'],
        [{ phase: 'downloading', files: 2, filesDone: 2, bytes: 10, bytesDone: 12 }, { shown: true, value: '100', width: '100%', text: '2/2 arquivos · 100%' }, 'Atualizando…'],
        [{ phase: 'downloading', files: 0, filesDone: 0, bytes: 0, bytesDone: 0 }, { shown: true, value: '0', width: '0%', text: '0/0 arquivos · 0%' }, 'Atualizando…'],
        // The launcher's own replacement: its bytes instead of the file counter.
        [{ phase: 'downloading', files: 1, filesDone: 0, bytes: 10 * 1024 * 1024, bytesDone: 3.5 * 1024 * 1024, selfUpdate: true }, { shown: true, value: '35', width: '35%', text: '3,5 de 10,0 MB · 35%' }, 'Atualizando…'],
        [{ phase: 'downloading', files: 1, filesDone: 0, bytes: 0, bytesDone: 0, selfUpdate: true }, { shown: true, value: '0', width: '0%', text: '0 de 0 KB · 0%' }, 'Atualizando…'],
        [{ phase: 'downloading', files: 4, filesDone: 1, bytes: 100, bytesDone: 50, selfUpdate: false }, { shown: true, value: '50', width: '50%', text: '1/4 arquivos · 50%' }, 'Atualizando…'],
        // From the launcher's word that the run checks every file, it reads as a verification.
        [{ phase: 'downloading', files: 4, filesDone: 0, bytes: 100, bytesDone: 0, verify: true }, { shown: true, value: '0', width: '0%', text: '0/4 arquivos · 0%' }, 'Verificando…'],
        [{ phase: 'done', files: 2, filesDone: 2, bytes: 10, bytesDone: 10 }, { shown: false, value: '0', width: '0%', text: '' }, 'Verificando…'],
      ];
      for (const [progress, expected, play] of steps) {
        await emit(page, 'patch:progress', { ...progress, current: 'data/world.pak' });
        assert.deepEqual(await bar(), expected, JSON.stringify(progress));
        assert.equal((await display(page)).play, play, JSON.stringify(progress));
      }
      await release(page, 'StartUpdate', { result: { ok: true, updated: 2, restarting: false } });
      await eventually(() => display(page), READY);
      // A progress event that arrives after the run's answer belongs to no run.
      await emit(page, 'patch:progress', { phase: 'downloading', files: 2, filesDone: 1, bytes: 10, bytesDone: 5, current: '' });
      assert.deepEqual(await display(page), READY);
      assert.equal(await shown(page, 'patch'), false);
    });
  });

  const failures = [
    ['locked', 'Feche o jogo e tente de novo.'],
    ['permission', 'Sem permissão para gravar na pasta do jogo. Mova o jogo para uma pasta do seu usuário, como a sua pasta pessoal.'],
    ['disk', 'Espaço em disco insuficiente para a atualização.'],
    ['checksum', 'Um arquivo chegou corrompido. Tente de novo.'],
    ['busy', 'O servidor está publicando uma atualização. Tente de novo em instantes.'],
    ['untrusted', 'Não foi possível verificar a atualização. Tente novamente mais tarde.'],
    ['other', 'A atualização falhou. Tente de novo.'],
    ['unheard-of', 'A atualização falhou. Tente de novo.'],
    [undefined, 'A atualização falhou. Tente de novo.'],
  ];
  for (const [code, text] of failures) {
    test(`a failed update (${code ?? 'no code'}) leaves play open beside the retry button`, async () => {
      const result = { ok: false, updated: 0, restarting: false, error: 'detalhe interno' };
      if (code) result.code = code;
      await withPage({ StartUpdate: { result } }, async (page) => {
        await eventually(() => display(page), { ...READY, dot: 'warn', detail: text, retry: true });
      });
    });
  }

  test('a rejected update call counts as a failure of kind "other"', async () => {
    await withPage({ StartUpdate: { error: 'falha no bridge' } }, async (page) => {
      await eventually(() => display(page), { ...READY, dot: 'warn', detail: 'A atualização falhou. Tente de novo.', retry: true });
    });
  });

  test('an offline update keeps the dot green and offers no retry', async () => {
    await withPage({ StartUpdate: { result: { ok: false, updated: 0, restarting: false, code: 'offline', error: 'x' } } }, async (page) => {
      await eventually(() => display(page), { ...READY, detail: 'Não foi possível verificar atualizações.' });
    });
  });

  test('the retry button runs the update again', async () => {
    const answers = {
      StartUpdate: [{ result: { ok: false, updated: 0, restarting: false, code: 'checksum' } }, { hold: true }],
    };
    await withPage(answers, async (page) => {
      await eventually(() => display(page).then((d) => d.retry), true);
      await page.click('#btn-retry-update');
      await eventually(() => display(page), { ...READY, play: 'Verificando…', enabled: false, busy: true });
      await release(page, 'StartUpdate', { result: { ok: true, updated: 1, restarting: false } });
      await eventually(() => display(page), READY);
      assert.deepEqual(await toastOf(page), { shown: true, text: '1 arquivo atualizado.', error: false });
    });
  });

  test('a new launcher on its way shows the restart', async () => {
    await withPage({ StartUpdate: { result: { ok: true, updated: 1, restarting: true } } }, async (page) => {
      await eventually(() => display(page), { ...READY, play: 'Reiniciando…', enabled: false, busy: true });
      assert.equal((await toastOf(page)).shown, false, 'no count before a restart');
    });
  });

  const counts = [
    [1, '1 arquivo atualizado.'],
    [2, '2 arquivos atualizados.'],
    [1500, '1500 arquivos atualizados.'],
  ];
  for (const [updated, text] of counts) {
    test(`${updated} updated files are announced`, async () => {
      await withPage({ StartUpdate: { result: { ok: true, updated, restarting: false } } }, async (page) => {
        await eventually(() => toastOf(page), { shown: true, text, error: false });
      });
    });
  }
});

describe('server', () => {
  const cases = [
    {
      name: 'online',
      status: STATUS_ONLINE,
      shown: READY,
      line: { 'server-name': 'Servidor Veyl Online', 'stat-online': '1284', 'stat-ping': '38 ms', 'stat-version': 'v412' },
      ribbon: null,
    },
    {
      name: 'online without a name, players or version',
      status: { reachable: true, name: '', online: 0, maintenance: false, version: 0, pingMs: 3 },
      shown: READY,
      line: { 'server-name': '—', 'stat-online': '0', 'stat-ping': '3 ms', 'stat-version': '–' },
      ribbon: null,
    },
    {
      name: 'in maintenance with a notice',
      status: { ...STATUS_ONLINE, maintenance: true, message: 'Voltamos às 9h.' },
      shown: { ...READY, dot: 'warn', label: 'Em manutenção', detail: 'Voltamos às 9h.', play: 'Manutenção', enabled: false },
      line: { 'server-name': 'Servidor Veyl Online', 'stat-online': '1284', 'stat-ping': '38 ms', 'stat-version': 'v412' },
      ribbon: 'Voltamos às 9h.',
    },
    {
      name: 'in maintenance without a notice',
      status: { ...STATUS_ONLINE, maintenance: true },
      shown: { ...READY, dot: 'warn', label: 'Em manutenção', detail: 'Tente novamente em alguns minutos.', play: 'Manutenção', enabled: false },
      line: { 'server-name': 'Servidor Veyl Online', 'stat-online': '1284', 'stat-ping': '38 ms', 'stat-version': 'v412' },
      ribbon: 'Servidor em manutenção.',
    },
    {
      name: 'offline with a reason',
      status: { reachable: false, name: 'Veyl Online', online: 0, maintenance: false, version: 412, pingMs: 0, error: 'Servidor de login indisponível' },
      shown: { ...READY, dot: 'err', label: 'Servidor offline', detail: 'Servidor de login indisponível', play: 'Offline', enabled: false },
      line: { 'server-name': 'Servidor Veyl Online', 'stat-online': '–', 'stat-ping': '–', 'stat-version': 'v412' },
      ribbon: null,
    },
    {
      name: 'offline without a reason',
      status: { reachable: false, name: '', online: 5, maintenance: false, version: 0, pingMs: 9 },
      shown: { ...READY, dot: 'err', label: 'Servidor offline', detail: 'Verifique sua conexão.', play: 'Offline', enabled: false },
      line: { 'server-name': '—', 'stat-online': '–', 'stat-ping': '–', 'stat-version': '–' },
      ribbon: null,
    },
    {
      name: 'a rejected status call',
      error: 'sem resposta',
      shown: { ...READY, dot: 'err', label: 'Servidor offline', detail: 'sem resposta', play: 'Offline', enabled: false },
      line: { 'server-name': '—', 'stat-online': '–', 'stat-ping': '–', 'stat-version': '–' },
      ribbon: null,
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const answer = c.error ? { error: c.error } : { result: c.status };
      await withPage({ GetStatus: answer }, async (page) => {
        await eventually(() => display(page), c.shown);
        assert.deepEqual(await texts(page, Object.keys(c.line)), c.line);
        assert.equal(await shown(page, 'maintenance'), c.ribbon !== null);
        if (c.ribbon) assert.equal((await texts(page, ['maintenance-text']))['maintenance-text'], c.ribbon);
      });
    });
  }

  test('while an update runs, maintenance and offline show the update label', async () => {
    for (const [status, label] of [
      [{ ...STATUS_ONLINE, maintenance: true }, 'Em manutenção'],
      [{ ...STATUS_ONLINE, reachable: false }, 'Servidor offline'],
    ]) {
      await withPage({ GetStatus: { result: status }, StartUpdate: { hold: true } }, async (page) => {
        await eventually(
          () => display(page).then((d) => [d.label, d.play, d.enabled, d.busy]),
          [label, 'Verificando…', false, true],
        );
      });
    }
  });

  test('the status is polled every 30 seconds and a failed poll shows the server offline', async () => {
    const answers = {
      GetStatus: [{ result: STATUS_ONLINE }, { error: 'tempo esgotado' }, { result: { ...STATUS_ONLINE, online: 1300 } }],
    };
    await withPage(
      answers,
      async (page) => {
        await eventually(() => display(page), READY);
        await page.clock.runFor(29_999);
        assert.equal(await page.evaluate(() => window.__fake.count('GetStatus')), 1);
        await page.clock.runFor(1);
        await eventually(() => display(page), { ...READY, dot: 'err', label: 'Servidor offline', detail: 'tempo esgotado', play: 'Offline', enabled: false });
        await page.clock.runFor(30_000);
        await eventually(() => display(page), READY);
        assert.equal((await texts(page, ['stat-online']))['stat-online'], '1300');
      },
      { clock: '2025-06-05T12:00:00Z' },
    );
  });
});

describe('bonus', () => {
  const bonusOf = (page) =>
    page.evaluate(() => {
      const line = document.getElementById('status-bonus');
      return { shown: !line.classList.contains('hidden'), text: line.textContent, title: line.title };
    });
  const cases = [
    {
      name: 'three multipliers',
      bonus: { exp: 2, drop: 1.5, gold: 1.25, name: 'Lua Rubra', until: '2025-06-08T02:59:00Z' },
      expected: { shown: true, text: 'Bônus ativo: XP ×2 · Drop ×1,5 · Gold ×1,25', title: 'Lua Rubra — até 07/06/2025, 23:59:00' },
    },
    {
      name: 'multipliers of exactly 1 left out, at most three decimals',
      bonus: { exp: 1, drop: 1.23456, gold: 1, name: 'Drop', until: '2025-01-01T12:00:00-03:00' },
      expected: { shown: true, text: 'Bônus ativo: Drop ×1,235', title: 'Drop — até 01/01/2025, 12:00:00' },
    },
    {
      name: 'all three at 1',
      bonus: { exp: 1, drop: 1, gold: 1, name: 'Nada', until: '2025-01-01T15:00:00Z' },
      expected: { shown: true, text: 'Bônus ativo: ', title: 'Nada — até 01/01/2025, 12:00:00' },
    },
    {
      name: 'an end that is no time',
      bonus: { exp: 3, drop: 1, gold: 1, name: 'Sem fim', until: 'logo' },
      expected: { shown: true, text: 'Bônus ativo: XP ×3', title: 'Sem fim — até logo' },
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      await withPage({ GetStatus: { result: { ...STATUS_ONLINE, bonus: c.bonus } } }, async (page) => {
        await eventually(() => bonusOf(page), c.expected);
      });
    });
  }

  test('no bonus line without a bonus or during maintenance', async () => {
    const bonus = { exp: 2, drop: 1, gold: 1, name: 'x', until: '2025-01-01T00:00:00Z' };
    for (const status of [STATUS_ONLINE, { ...STATUS_ONLINE, maintenance: true, bonus }]) {
      await withPage({ GetStatus: { result: status } }, async (page) => {
        await eventually(() => display(page).then((d) => d.play), status.maintenance ? 'Manutenção' : 'Jogar');
        assert.equal((await bonusOf(page)).shown, false);
      });
    }
  });
});

describe('game', () => {
  const RUNNING = {
    dot: 'ok',
    label: 'Jogo em execução',
    detail: 'Não feche o launcher enquanto joga.',
    play: 'Em jogo',
    enabled: false,
    busy: false,
    retry: false,
    folder: false,
  };

  test('play, game running, game over', async () => {
    await withPage({ Play: { hold: true } }, async (page) => {
      await eventually(() => display(page), READY);
      await page.click('#btn-play');
      await eventually(() => display(page), { ...READY, play: 'Iniciando…', enabled: false, busy: true });
      await emit(page, 'game:state', { running: true, tunnel: true });
      await eventually(() => display(page), RUNNING);
      await release(page, 'Play', { result: { banned: false, message: '' } });
      assert.deepEqual(await display(page), RUNNING, "the start's own answer changes nothing");
      assert.equal(await page.evaluate(() => window.__fake.count('GetStatus')), 1);
      await emit(page, 'game:state', { running: false, tunnel: false });
      await eventually(() => display(page), READY);
      assert.equal(await page.evaluate(() => window.__fake.count('GetStatus')), 2, 'the game end refreshes the status');
    });
  });

  test('after a failed update the retry button waits until no relay is held', async () => {
    const answers = { StartUpdate: { result: { ok: false, updated: 0, restarting: false, code: 'locked' } } };
    await withPage(answers, async (page) => {
      const failed = { ...READY, dot: 'warn', detail: 'Feche o jogo e tente de novo.', retry: true };
      await eventually(() => display(page), failed);
      await emit(page, 'game:state', { running: true, tunnel: true });
      await eventually(() => display(page), RUNNING);
      await emit(page, 'game:state', { running: false, tunnel: true });
      await eventually(() => display(page), { ...failed, retry: false });
      await emit(page, 'game:state', { running: false, tunnel: false });
      await eventually(() => display(page), failed);
    });
  });

  test('a rejected start shows its text as an error and opens play again', async () => {
    await withPage({ Play: { error: 'O jogo já está aberto.' } }, async (page) => {
      await eventually(() => display(page), READY);
      await page.click('#btn-play');
      await eventually(() => toastOf(page), { shown: true, text: 'O jogo já está aberto.', error: true });
      await eventually(() => display(page), READY);
    });
  });

  test('a ban is final, through later status polls', async () => {
    const message = 'Este computador está banido até 12/07. Motivo: Uso de programas ilegais.';
    const answers = {
      Play: { result: { banned: true, message } },
      StartUpdate: { result: { ok: false, updated: 0, restarting: false, code: 'locked' } },
    };
    await withPage(
      answers,
      async (page) => {
        await eventually(() => display(page).then((d) => d.retry), true);
        await page.click('#btn-play');
        const banned = { ...READY, dot: 'err', label: 'Banido', detail: message, play: 'Banido', enabled: false };
        await eventually(() => display(page), banned);
        await page.clock.runFor(60_000);
        await eventually(() => page.evaluate(() => window.__fake.count('GetStatus')), 3);
        assert.deepEqual(await display(page), banned);
      },
      { clock: '2025-06-05T12:00:00Z' },
    );
  });
});

describe('install mode', () => {
  test('idle, installing, installed', async () => {
    const answers = {
      CheckStartup: [{ result: STARTUP_MISSING }, { result: { ...STARTUP_FOUND, clientDir: INSTALL_DIR } }],
      Install: { result: { moved: false } },
      StartUpdate: { hold: true },
      GetStatus: { result: { ...STATUS_ONLINE, maintenance: false } },
    };
    await withPage(answers, async (page) => {
      await eventually(() => display(page), INSTALL_IDLE);
      assert.equal((await fakeCalls(page, 'StartUpdate')).length, 0, 'nothing is installed before the click');
      await page.click('#btn-play');
      const installing = {
        dot: 'ok',
        label: 'Instalando o jogo',
        detail: `Em ${INSTALL_DIR}. Pode levar alguns minutos.`,
        play: 'Verificando…',
        enabled: false,
        busy: true,
        retry: false,
        folder: false,
      };
      await eventually(() => display(page), installing);
      await emit(page, 'patch:progress', { phase: 'downloading', files: 1248, filesDone: 10, bytes: 1000, bytesDone: 5, current: '' });
      await eventually(() => display(page), { ...installing, play: 'Instalando…' });
      await release(page, 'StartUpdate', { result: { ok: true, updated: 1248, restarting: false } });
      await eventually(() => display(page), READY);
      assert.deepEqual(await toastOf(page), { shown: true, text: 'Jogo instalado.', error: false });
      assert.equal((await fakeCalls(page, 'CheckStartup')).length, 2);
    });
  });

  const stops = [
    ['disk', 'Espaço em disco insuficiente para a atualização.'],
    ['offline', 'Não foi possível verificar atualizações.'],
  ];
  for (const [code, detail] of stops) {
    test(`an installation that stops (${code}) can be tried again`, async () => {
      const answers = {
        CheckStartup: { result: { ...STARTUP_MISSING, diskOk: false, freeBytes: GIB / 4 } },
        Install: { result: { moved: false } },
        StartUpdate: { result: { ok: false, updated: 3, restarting: false, code } },
      };
      await withPage(answers, async (page) => {
        // In install mode the free space is not shown.
        await eventually(() => display(page), INSTALL_IDLE);
        await page.click('#btn-play');
        await eventually(() => display(page), { ...INSTALL_IDLE, dot: 'err', label: 'A instalação parou', detail });
        await page.click('#btn-play');
        await eventually(() => page.evaluate(() => window.__fake.count('Install')), 2);
      });
    });
  }

  test('an installed update that still finds no game stays in install mode', async () => {
    const answers = {
      CheckStartup: { result: STARTUP_MISSING },
      Install: { result: { moved: false } },
      StartUpdate: { result: { ok: true, updated: 0, restarting: false } },
    };
    await withPage(answers, async (page) => {
      await eventually(() => display(page), INSTALL_IDLE);
      await page.click('#btn-play');
      await eventually(() => page.evaluate(() => window.__fake.count('CheckStartup')), 2);
      await eventually(() => display(page), INSTALL_IDLE);
    });
  });

  test('a moved installation hands over to the new folder', async () => {
    for (const trigger of ['#btn-play', '#btn-install-folder']) {
      const answers = {
        CheckStartup: { result: STARTUP_MISSING },
        Install: { result: { moved: true } },
        ChooseInstallFolder: { result: { moved: true } },
      };
      await withPage(answers, async (page) => {
        await eventually(() => display(page), INSTALL_IDLE);
        await page.click(trigger);
        await eventually(() => display(page), {
          dot: 'ok',
          label: 'Instalando o jogo',
          detail: 'Abrindo o launcher na nova pasta…',
          play: 'Reiniciando…',
          enabled: false,
          busy: true,
          retry: false,
          folder: false,
        });
        assert.equal((await fakeCalls(page, 'StartUpdate')).length, 0);
        // A status answer while this launcher closes keeps the hand-over on screen.
        await emit(page, 'game:state', { running: false, tunnel: false });
        await eventually(() => page.evaluate(() => window.__fake.count('GetStatus')), 2);
        assert.deepEqual(await display(page).then((d) => [d.play, d.enabled]), ['Reiniciando…', false]);
      });
    }
  });

  test('a failed installation says why and stays idle', async () => {
    for (const answers of [
      { Install: { result: { moved: false, error: 'pasta sem permissão' } } },
      { Install: { error: 'pasta sem permissão' } },
    ]) {
      await withPage({ CheckStartup: { result: STARTUP_MISSING }, ...answers }, async (page) => {
        await eventually(() => display(page), INSTALL_IDLE);
        await page.click('#btn-play');
        await eventually(() => toastOf(page), { shown: true, text: 'Não foi possível instalar: pasta sem permissão', error: true });
        assert.deepEqual(await display(page), INSTALL_IDLE);
      });
    }
  });

  test('a cancelled folder choice changes nothing', async () => {
    await withPage({ CheckStartup: { result: STARTUP_MISSING }, ChooseInstallFolder: { result: { moved: false } } }, async (page) => {
      await eventually(() => display(page), INSTALL_IDLE);
      await page.click('#btn-install-folder');
      await eventually(() => page.evaluate(() => window.__fake.count('ChooseInstallFolder')), 1);
      assert.deepEqual(await display(page), INSTALL_IDLE);
      assert.equal((await toastOf(page)).shown, false);
    });
  });

  test('a pending installation goes on by itself', async () => {
    const answers = {
      CheckStartup: { result: { ...STARTUP_MISSING, installPending: true } },
      Install: { result: { moved: false } },
      StartUpdate: { hold: true },
    };
    await withPage(answers, async (page) => {
      await eventually(() => display(page).then((d) => [d.label, d.play]), ['Instalando o jogo', 'Verificando…']);
      assert.equal((await fakeCalls(page, 'Install')).length, 1);
    });
  });
});

describe('toast', () => {
  test('a second toast replaces the first and stays its own 4.2 seconds', async () => {
    await withPage(
      { Play: [{ error: 'primeiro' }, { error: 'segundo' }] },
      async (page) => {
        await eventually(() => display(page), READY);
        await page.click('#btn-play');
        await eventually(() => toastOf(page), { shown: true, text: 'primeiro', error: true });
        await page.clock.runFor(3000);
        await page.click('#btn-play');
        await eventually(() => toastOf(page), { shown: true, text: 'segundo', error: true });
        await page.clock.runFor(4199);
        assert.deepEqual(await toastOf(page), { shown: true, text: 'segundo', error: true });
        await page.clock.runFor(1);
        assert.equal((await toastOf(page)).shown, false);
      },
      { clock: '2025-06-05T12:00:00Z' },
    );
  });
});

describe('news', () => {
  const newsOf = (page) =>
    page.evaluate(() =>
      [...document.querySelectorAll('#news-list > li')].map((li) => ({
        className: li.className,
        tag: li.querySelector('.tag') ? { className: li.querySelector('.tag').className, text: li.querySelector('.tag').textContent } : null,
        date: li.querySelector('time')?.textContent ?? null,
        title: li.querySelector('.news-title')?.textContent ?? null,
        bodyHtml: li.querySelector('.news-body')?.innerHTML ?? null,
        elements: li.querySelectorAll('.news-title *, .news-body *:not(br)').length,
        text: li.classList.contains('news-empty') ? li.textContent : null,
      })),
    );

  test('items in order, escaped, with tag labels and local dates', async () => {
    const news = [
      { id: 1, title: '<b>Evento</b> & "festa" \'hoje\'', body: 'linha 1\nlinha <2>\r\nlinha 3', tag: 'event', date: '2025-06-05T15:00:00Z' },
      { id: 2, title: 'Manutenção', body: '', tag: 'maintenance', date: '2025-06-01T02:00:00Z' },
      { id: 3, title: 'Patch', body: 'x', tag: 'update', date: '2025-12-24T12:00:00.5-03:00' },
      { id: 4, title: 'Geral', body: 'y', tag: 'news', date: '2025-02-10T12:00:00Z' },
      { id: 5, title: 'Guia', body: '<img src=x onerror=alert(1)>', tag: 'guide', date: '2025-03-03T12:00:00Z' },
    ];
    await withPage({ GetNews: { result: news } }, async (page) => {
      await until(() => newsOf(page), (items) => items.length === 5, 'no news');
      const item = (tag, text, date, title, bodyHtml) => ({
        className: 'news-item',
        tag: { className: `tag ${tag}`, text },
        date,
        title,
        bodyHtml,
        elements: 0,
        text: null,
      });
      assert.deepEqual(await newsOf(page), [
        item('event', 'Evento', '05 de jun.', '<b>Evento</b> & "festa" \'hoje\'', 'linha 1<br>linha &lt;2&gt;<br>linha 3'),
        item('maintenance', 'Manutenção', '31 de mai.', 'Manutenção', ''),
        item('update', 'Atualização', '24 de dez.', 'Patch', 'x'),
        item('news', 'Notícia', '10 de fev.', 'Geral', 'y'),
        item('news', 'Notícia', '03 de mar.', 'Guia', '&lt;img src=x onerror=alert(1)&gt;'),
      ]);
    });
  });

  const empties = [
    ['a null list', { result: null }, 'Nenhuma notícia no momento.'],
    ['an empty list', { result: [] }, 'Nenhuma notícia no momento.'],
    ['a rejected call', { error: 'news: 204 No Content' }, 'Não foi possível carregar as notícias.'],
  ];
  for (const [name, answer, text] of empties) {
    test(`${name} shows one empty item`, async () => {
      await withPage({ GetNews: answer }, async (page) => {
        await eventually(() => newsOf(page).then((items) => items.map((i) => [i.className, i.text])), [['news-empty', text]]);
      });
    });
  }

  test('the refresh button loads the news again', async () => {
    const answers = {
      GetNews: [{ error: 'fora do ar' }, { result: [{ id: 1, title: 'De volta', body: '', tag: 'news', date: '2025-06-05T15:00:00Z' }] }],
    };
    await withPage(answers, async (page) => {
      await eventually(() => newsOf(page).then((items) => items.map((i) => i.text)), ['Não foi possível carregar as notícias.']);
      await page.click('#btn-refresh');
      await eventually(() => newsOf(page).then((items) => items.map((i) => i.title)), ['De volta']);
    });
  });
});
