// The page opened without a launcher: its development substitute and the scenarios picked by
// the address's query (fresh, bonus, banned, earlyExit, updateError).
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  READY,
  closePage,
  display,
  eventually,
  openSubstitute,
  pageSuite,
  shown,
  until,
} from './support.mjs';

const suite = pageSuite();

async function withSubstitute(query, body) {
  const page = await openSubstitute(suite.browser, suite.server.origin, query);
  try {
    await body(page);
  } finally {
    await closePage(page);
  }
}


const toastText = (page) => page.evaluate(() => document.getElementById('toast').textContent);

// Every text the progress bar shows while the page lives.
async function recordProgress(page) {
  await page.evaluate(() => {
    window.__progress = [];
    new MutationObserver(() => {
      const text = document.getElementById('patch-text').textContent;
      if (text && window.__progress.at(-1) !== text) window.__progress.push(text);
    }).observe(document.getElementById('patch-text'), { childList: true, characterData: true, subtree: true });
  });
  return () => page.evaluate(() => window.__progress);
}

describe('development substitute', () => {
  test('without a scenario: the update runs with progress, then play and a game', async () => {
    await withSubstitute('', async (page) => {
      const progress = await recordProgress(page);
      await eventually(() => display(page), READY);
      assert.equal(await toastText(page), '3 arquivos atualizados.');
      const seen = await progress();
      assert.ok(seen.some((t) => /^\d{1,3}(\.\d{3})*\/1\.251 arquivos$/.test(t)), `counting: ${seen}`);
      assert.ok(seen.some((t) => /^\d\/3 arquivos · \d{1,3}%$/.test(t)), `downloading: ${seen}`);
      assert.ok(seen.includes('3/3 arquivos · 100%'), `the end: ${seen}`);
      assert.equal(await shown(page, 'patch'), false);
      assert.deepEqual(
        await page.evaluate(() => ['server-name', 'stat-online', 'stat-ping', 'stat-version'].map((id) => document.getElementById(id).textContent)),
        ['Servidor Veyl Online', '1284', '38 ms', 'v412'],
      );
      assert.equal(await page.evaluate(() => document.querySelectorAll('#news-list .news-item').length), 5);

      await page.click('#btn-play');
      await eventually(() => display(page).then((d) => [d.label, d.play]), ['Jogo em execução', 'Em jogo']);
    });
  });

  test('fresh: installs here, then plays', async () => {
    await withSubstitute('fresh', async (page) => {
      await eventually(() => display(page), {
        dot: 'warn',
        label: 'Jogo não instalado',
        detail: 'Será instalado em /home/jogador/Downloads/Qor Veyl',
        play: 'Instalar',
        enabled: true,
        busy: false,
        retry: false,
        folder: true,
      });
      await page.click('#btn-play');
      await until(() => display(page), (d) => d.play === 'Instalando…', 'no installation progress');
      assert.deepEqual(
        await display(page).then((d) => [d.label, d.detail, d.busy, d.folder]),
        ['Instalando o jogo', 'Em /home/jogador/Downloads/Qor Veyl. Pode levar alguns minutos.', true, false],
      );
      await eventually(() => display(page), READY);
      assert.equal(await toastText(page), 'Jogo instalado.');
    });
  });

  test('fresh: another folder hands the installation over', async () => {
    await withSubstitute('fresh', async (page) => {
      await eventually(() => display(page).then((d) => d.folder), true);
      await page.click('#btn-install-folder');
      await eventually(() => display(page).then((d) => [d.detail, d.play, d.folder]), ['Abrindo o launcher na nova pasta…', 'Reiniciando…', false]);
    });
  });

  test('bonus: the bonus line and its end', async () => {
    await withSubstitute('bonus', async (page) => {
      await eventually(() => page.evaluate(() => document.getElementById('status-bonus').textContent), 'Bônus ativo: XP ×2 · Drop ×1,5');
      const title = await page.evaluate(() => document.getElementById('status-bonus').title);
      assert.match(title, /^Festival da Lua Rubra — até \d\d\/\d\d\/\d{4}, \d\d:00:00$/);
    });
  });

  const bans = [
    ['banned', /^Este computador está banido até \d\d\/\d\d\. Motivo: Uso de programas ilegais\.$/],
    ['banned=perm', /^Este computador está banido permanentemente\. Motivo: Uso de programas ilegais\.$/],
  ];
  for (const [query, message] of bans) {
    test(`${query}: the play click ends in a ban`, async () => {
      await withSubstitute(query, async (page) => {
        await eventually(() => display(page).then((d) => d.play), 'Jogar');
        await page.click('#btn-play');
        const banned = await until(() => display(page), (d) => d.label === 'Banido', 'no ban');
        assert.match(banned.detail, message);
        assert.deepEqual([banned.dot, banned.play, banned.enabled], ['err', 'Banido', false]);
      });
    });
  }

  test('earlyExit: the game ends at once and the relay stays', async () => {
    await withSubstitute('earlyExit&updateError=locked', async (page) => {
      const failed = { ...READY, dot: 'warn', detail: 'Feche o jogo e tente de novo.', retry: true };
      await eventually(() => display(page), failed);
      await page.click('#btn-play');
      await until(() => display(page), (d) => d.play === 'Em jogo', 'the game did not start');
      await eventually(() => display(page), { ...failed, retry: false });
    });
  });

  const errors = [
    ['locked', { dot: 'warn', detail: 'Feche o jogo e tente de novo.', retry: true }],
    ['checksum', { dot: 'warn', detail: 'Um arquivo chegou corrompido. Tente de novo.', retry: true }],
    ['offline', { dot: 'ok', detail: 'Não foi possível verificar atualizações.', retry: false }],
  ];
  for (const [code, expected] of errors) {
    test(`updateError=${code}`, async () => {
      await withSubstitute(`updateError=${code}`, async (page) => {
        await eventually(() => display(page), { ...READY, ...expected });
      });
    });
  }

  test('updateError in a fresh folder stops the installation', async () => {
    await withSubstitute('fresh&updateError=disk', async (page) => {
      await eventually(() => display(page).then((d) => d.play), 'Instalar');
      await page.click('#btn-play');
      await eventually(() => display(page).then((d) => [d.dot, d.label, d.detail, d.play, d.enabled, d.folder]), [
        'err',
        'A instalação parou',
        'Espaço em disco insuficiente para a atualização.',
        'Instalar',
        true,
        true,
      ]);
    });
  });

  // Every line under the bar while the page lives.
  async function recordRates(page) {
    await page.evaluate(() => {
      window.__rates = [];
      new MutationObserver(() => {
        const text = document.getElementById('patch-rate').textContent;
        if (text && window.__rates.at(-1) !== text) window.__rates.push(text);
      }).observe(document.getElementById('patch-rate'), { childList: true, characterData: true, subtree: true });
    });
    return () => page.evaluate(() => window.__rates);
  }

  test('stall: the download waits for the server, then goes on', async () => {
    await withSubstitute('stall', async (page) => {
      const rates = await recordRates(page);
      await until(rates, (seen) => seen.includes('Aguardando o servidor…'), 'no wait shown', 20000);
      await eventually(() => display(page), READY, 'the update ends after the stall', 30000);
      const seen = await rates();
      assert.match(seen.at(-1), /MB\/s/, `speed again after the wait: ${seen}`);
    });
  });

  test('a verification pauses and continues as a verification', async () => {
    await withSubstitute('', async (page) => {
      await eventually(() => display(page), READY);
      await page.click('#btn-settings');
      await page.waitForSelector('#settings:not(.hidden)');
      await page.click('#btn-verify');
      await until(() => page.textContent('#patch-text'), (t) => /^([1-9][\d.]*)\/1\.251 arquivos$/.test(t), 'no files counted');
      await page.click('#btn-pause');
      await eventually(() => display(page).then((d) => [d.label, d.play]), ['Verificação pausada', 'Continuar']);
      const paused = await page.textContent('#patch-text');
      assert.match(await page.textContent('#patch-rate'), /^Verificação pausada em \d+%/);
      const progress = await recordProgress(page);
      await page.click('#btn-play');
      await eventually(() => toastText(page), '2 arquivos reparados.', 'the verification ends', 30000);
      const seen = await progress();
      const first = seen.find((t) => /arquivos$/.test(t));
      assert.ok(first && Number(first.split('/')[0].replace('.', '')) >= Number(paused.split('/')[0].replace('.', '')), `carries on from ${paused}: ${seen}`);
      assert.ok(seen.some((t) => /^\d\/2 arquivos · \d+%$/.test(t)), `repairs downloaded: ${seen}`);
    });
  });

  test('selfUpdate: the launcher’s own transfer, then the restart', async () => {
    await withSubstitute('selfUpdate', async (page) => {
      const rates = await recordRates(page);
      const progress = await recordProgress(page);
      await eventually(() => display(page).then((d) => d.play), 'Reiniciando…', 'no restart', 30000);
      const seen = await rates();
      assert.ok(seen.some((t) => /^Atualizando o launcher… · [\d,]+ MB\/s/.test(t)), `launcher transfer: ${seen}`);
      assert.ok((await progress()).some((t) => /^[\d,]+ de 8,4 MB · \d+%$/.test(t)), 'its bytes instead of files');
    });
  });

  test('settings are kept between openings', async () => {
    await withSubstitute('', async (page) => {
      await page.click('#btn-settings');
      await page.waitForSelector('#settings:not(.hidden)');
      assert.equal(await shown(page, 'linux-box'), true);
      await page.selectOption('#res', '1920x1080');
      await page.fill('#prefix', ' /tmp/prefixo ');
      await page.click('#settings button[type="submit"]');
      await eventually(() => toastText(page), 'Configurações salvas.');
      await page.click('#btn-settings');
      await page.waitForSelector('#settings:not(.hidden)');
      assert.deepEqual(await page.evaluate(() => [document.getElementById('res').value, document.getElementById('prefix').value]), [
        '1920x1080',
        '/tmp/prefixo',
      ]);
    });
  });
});
