// The graphics settings dialog against a scripted launcher: what it shows for a record, what it
// sends back, the Linux runner box, the ways of closing it and its failures.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  closePage,
  display,
  eventually,
  fakeCalls,
  openScripted,
  pageSuite,
  shown,
} from './support.mjs';

const suite = pageSuite();

const OFFERED = ['1280x720', '1600x900', '1920x1080'];

const WINDOWS = {
  width: 1600,
  height: 900,
  windowed: true,
  effects: false,
  sight: 1,
  sightChar: 2,
  shape: 0,
  texture: 1,
  shadow: true,
  motionBlur: 2,
  bloom: false,
  glass: true,
  blood: false,
  showName: true,
  voice: false,
  autoStart: true,
  platform: 'windows',
  runner: { umuRun: '', protonPath: '', prefix: '' },
  protonOptions: null,
  downloadLimit: 0,
};

const PROTON = '/home/p/.steam/steam/compatibilitytools.d';
const LINUX = {
  ...WINDOWS,
  platform: 'linux',
  runner: { umuRun: '/usr/bin/umu-run', protonPath: `${PROTON}/GE-Proton9-20`, prefix: '/home/p/prefix' },
  protonOptions: [`${PROTON}/GE-Proton9-20`, '/usr/share/steam/compatibilitytools.d/proton-9'],
};

async function withDialog(settings, body, extra = {}) {
  const page = await openScripted(suite.browser, suite.server.origin, {
    GetSettings: { result: settings },
    GetResolutions: { result: OFFERED },
    ...extra,
  });
  try {
    await eventually(() => display(page).then((d) => d.play), 'Jogar');
    await page.click('#btn-settings');
    if (!extra.GetSettings?.error && !extra.GetResolutions?.error) await page.waitForSelector('#settings:not(.hidden)');
    await body(page);
  } finally {
    await closePage(page);
  }
}

// Everything the dialog shows.
function dialogOf(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const options = (id) => [...$(id).options].map((o) => [o.value, o.textContent, o.selected]);
    const pressed = {};
    for (const group of document.querySelectorAll('.segmented')) {
      const buttons = [...group.querySelectorAll('button')];
      pressed[group.dataset.member] = buttons.findIndex((b) => b.getAttribute('aria-pressed') === 'true');
    }
    const switches = {};
    for (const id of ['windowed', 'effects', 'shadow', 'bloom', 'glass', 'blood', 'showName', 'voice']) switches[id] = $(id).checked;
    return {
      res: options('res'),
      pressed,
      switches,
      linux: !$('linux-box').classList.contains('hidden'),
      proton: options('proton'),
      protonValue: $('proton').value,
      prefix: $('prefix').value,
      focus: document.activeElement?.id ?? null,
    };
  });
}

async function save(page) {
  await page.click('#settings button[type="submit"]');
  await eventually(() => page.evaluate(() => window.__fake.count('SaveSettings')), 1);
  const [call] = await fakeCalls(page, 'SaveSettings');
  return call.arg;
}

const toastText = (page) => page.evaluate(() => document.getElementById('toast').textContent);

describe('opening', () => {
  test('shows the record: resolution, segments, switches; Windows hides the Linux box', async () => {
    await withDialog(WINDOWS, async (page) => {
      const dialog = await dialogOf(page);
      assert.deepEqual(dialog.res, [
        ['1280x720', '1280 × 720', false],
        ['1600x900', '1600 × 900', true],
        ['1920x1080', '1920 × 1080', false],
      ]);
      assert.deepEqual(dialog.pressed, { texture: 1, sight: 1, sightChar: 2, shape: 0, motionBlur: 2, downloadLimit: 0 });
      assert.deepEqual(dialog.switches, {
        windowed: true,
        effects: false,
        shadow: true,
        bloom: false,
        glass: true,
        blood: false,
        showName: true,
        voice: false,
      });
      assert.equal(dialog.linux, false);
      assert.equal(dialog.focus, 'res');
      const labels = await page.evaluate(() =>
        [...document.querySelectorAll('.segmented')].map((g) => [g.dataset.member, [...g.querySelectorAll('button')].map((b) => b.textContent)]),
      );
      assert.deepEqual(labels, [
        ['texture', ['Baixa', 'Alta']],
        ['sight', ['Perto', 'Médio', 'Longe']],
        ['sightChar', ['Perto', 'Médio', 'Longe']],
        ['shape', ['Baixo', 'Médio', 'Alto']],
        ['motionBlur', ['Off', 'Baixo', 'Alto']],
        ['downloadLimit', ['Sem limite', '1 MB/s', '2 MB/s', '5 MB/s', '10 MB/s']],
      ]);
    });
  });

  test('a resolution that is not offered comes first, selected', async () => {
    await withDialog({ ...WINDOWS, width: 1366, height: 700 }, async (page) => {
      assert.deepEqual((await dialogOf(page)).res.map(([value, , selected]) => [value, selected]), [
        ['1366x700', true],
        ['1280x720', false],
        ['1600x900', false],
        ['1920x1080', false],
      ]);
      const sent = await save(page);
      assert.deepEqual([sent.width, sent.height], [1366, 700]);
    });
  });

  test('a value with no button presses none, and saves 0 when left so', async () => {
    await withDialog({ ...WINDOWS, sight: 5, shape: -1 }, async (page) => {
      const { pressed } = await dialogOf(page);
      assert.deepEqual([pressed.sight, pressed.shape], [-1, -1]);
      const sent = await save(page);
      assert.deepEqual([sent.sight, sent.shape], [0, 0]);
    });
  });

  test('a failed read shows why and no dialog', async () => {
    for (const extra of [{ GetSettings: { error: 'arquivo bloqueado' } }, { GetResolutions: { error: 'arquivo bloqueado' } }]) {
      await withDialog(
        WINDOWS,
        async (page) => {
          await eventually(() => toastText(page), 'Não foi possível ler ZKR_Launcher.ini: arquivo bloqueado');
          assert.equal(await page.evaluate(() => document.getElementById('toast').classList.contains('error')), true);
          assert.equal(await shown(page, 'settings'), false);
        },
        extra,
      );
    }
  });
});

describe('saving', () => {
  test('untouched, the record goes back as it came, with auto-start off', async () => {
    await withDialog({ ...WINDOWS, extra: 'kept' }, async (page) => {
      const sent = await save(page);
      assert.deepEqual(sent, { ...WINDOWS, extra: 'kept', autoStart: false });
      await eventually(() => shown(page, 'settings'), false);
      assert.equal(await toastText(page), 'Configurações salvas.');
    });
  });

  test('every control writes its member', async () => {
    await withDialog(WINDOWS, async (page) => {
      await page.selectOption('#res', '1920x1080');
      await page.click('label:has(#windowed)');
      await page.click('label:has(#effects)');
      await page.click('#seg-texture button:text-is("Baixa")');
      await page.click('#seg-sight button:text-is("Longe")');
      await page.click('#seg-sightChar button:text-is("Perto")');
      await page.click('#seg-shape button:text-is("Alto")');
      await page.click('#seg-motionBlur button:text-is("Off")');
      const { pressed } = await dialogOf(page);
      assert.deepEqual(pressed, { texture: 0, sight: 2, sightChar: 0, shape: 2, motionBlur: 0, downloadLimit: 0 }, 'one pressed button per control');
      const sent = await save(page);
      assert.deepEqual(sent, {
        ...WINDOWS,
        width: 1920,
        height: 1080,
        windowed: false,
        effects: true,
        texture: 0,
        sight: 2,
        sightChar: 0,
        shape: 2,
        motionBlur: 0,
        autoStart: false,
      });
    });
  });

  test('a failed save says why and keeps the dialog with the changes', async () => {
    await withDialog(
      WINDOWS,
      async (page) => {
        await page.click('label:has(#bloom)');
        await page.click('#settings button[type="submit"]');
        await eventually(() => toastText(page), 'Não foi possível salvar: disco cheio');
        assert.equal(await shown(page, 'settings'), true);
        assert.equal((await dialogOf(page)).switches.bloom, true);
      },
      { SaveSettings: { error: 'disco cheio' } },
    );
  });
});

describe('Linux runner', () => {
  test('the Proton list, a path outside it first, a trimmed prefix', async () => {
    const outside = '/opt/proton/<Proton & "Exp">';
    const settings = { ...LINUX, runner: { ...LINUX.runner, protonPath: outside, prefix: '/home/p/old' } };
    await withDialog(settings, async (page) => {
      const dialog = await dialogOf(page);
      assert.equal(dialog.linux, true);
      assert.deepEqual(dialog.proton, [
        [outside, '<Proton & "Exp">', true],
        [`${PROTON}/GE-Proton9-20`, 'GE-Proton9-20', false],
        ['/usr/share/steam/compatibilitytools.d/proton-9', 'proton-9', false],
      ]);
      assert.equal(dialog.prefix, '/home/p/old');
      await page.fill('#prefix', '  \t/home/p/novo prefixo  ');
      await page.selectOption('#proton', '/usr/share/steam/compatibilitytools.d/proton-9');
      const sent = await save(page);
      assert.deepEqual(sent.runner, {
        umuRun: '/usr/bin/umu-run',
        protonPath: '/usr/share/steam/compatibilitytools.d/proton-9',
        prefix: '/home/p/novo prefixo',
      });
      assert.deepEqual(sent.protonOptions, LINUX.protonOptions);
      assert.equal(sent.platform, 'linux');
    });
  });

  test('the path in the list is selected; a name without a slash shows whole', async () => {
    await withDialog({ ...LINUX, protonOptions: [...LINUX.protonOptions, 'proton-local'] }, async (page) => {
      const { proton } = await dialogOf(page);
      assert.deepEqual(proton.map(([, text, selected]) => [text, selected]), [
        ['GE-Proton9-20', true],
        ['proton-9', false],
        ['proton-local', false],
      ]);
    });
  });

  test('no path and no list: the empty path is kept', async () => {
    const settings = { ...LINUX, runner: { umuRun: '', protonPath: '', prefix: '' }, protonOptions: null };
    await withDialog(settings, async (page) => {
      assert.deepEqual((await dialogOf(page)).proton, []);
      assert.deepEqual((await save(page)).runner, { umuRun: '', protonPath: '', prefix: '' });
    });
  });

  test('no path beside a list: saving without a choice keeps the path empty', async () => {
    const settings = { ...LINUX, runner: { ...LINUX.runner, protonPath: '' } };
    await withDialog(settings, async (page) => {
      assert.deepEqual((await dialogOf(page)).proton.map(([, , selected]) => selected), [false, false]);
      assert.equal((await save(page)).runner.protonPath, '');
    });
  });
});

describe('closing', () => {
  const ways = [
    ['Escape', (page) => page.keyboard.press('Escape')],
    ['the close icon', (page) => page.click('#settings-close')],
    ['Cancelar', (page) => page.click('#settings-cancel')],
    ['the backdrop', (page) => page.mouse.click(20, 330)],
  ];
  for (const [name, close] of ways) {
    test(`${name} closes without saving; the next opening reloads`, async () => {
      await withDialog(WINDOWS, async (page) => {
        await page.click('label:has(#windowed)');
        await close(page);
        await eventually(() => shown(page, 'settings'), false);
        assert.equal((await fakeCalls(page, 'SaveSettings')).length, 0);
        await page.click('#btn-settings');
        await page.waitForSelector('#settings:not(.hidden)');
        assert.equal((await fakeCalls(page, 'GetSettings')).length, 2);
        assert.equal((await dialogOf(page)).switches.windowed, true, 'the unsaved change is gone');
      });
    });
  }

  test('a click inside the card keeps it open', async () => {
    await withDialog(WINDOWS, async (page) => {
      await page.click('#settings .hint');
      await page.click('#settings-title');
      assert.equal(await shown(page, 'settings'), true);
    });
  });
});
