// The page in the real headless launcher (build/QorLauncher --headless) against the development
// operator (build/qor-devserver), both on loopback: start-up, an update with progress, a game
// start with its state events, an installation into an empty folder, and a settings round trip.
// QOR_BUILD_DIR names another build folder.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync } from 'node:fs';
import { chmod, mkdir, mkdtemp, readFile, rm, stat, utimes, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, describe, test } from 'node:test';

import { closePage, display, eventually, launchBrowser, newPage, READY, repoRoot, shown, until } from './support.mjs';

const buildDir = path.resolve(repoRoot, process.env.QOR_BUILD_DIR ?? 'build');
const LAUNCHER = path.join(buildDir, 'QorLauncher');
const DEVSERVER = path.join(buildDir, 'qor-devserver');

// A program of the build, run until stopped; its first stdout line is its announcement.
class Program {
  constructor(file, args, env = {}) {
    assert.ok(existsSync(file), `${file} is missing: build it first (ninja -C ${buildDir} QorLauncher qor-devserver)`);
    this.name = path.basename(file);
    this.stderr = '';
    this.child = spawn(file, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    this.child.stderr.on('data', (chunk) => (this.stderr += chunk));
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve(code ?? signal)));
    this.lines = createInterface({ input: this.child.stdout });
  }

  // The first line on stdout, parsed as JSON.
  async announcement() {
    const first = new Promise((resolve) => this.lines.once('line', resolve));
    const gone = this.exited.then((code) => {
      throw new Error(`${this.name} ended (${code}) before announcing itself:\n${this.stderr}`);
    });
    let timer;
    const late = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${this.name} did not announce itself:\n${this.stderr}`)), 30_000);
    });
    try {
      return JSON.parse(await Promise.race([first, gone, late]));
    } finally {
      clearTimeout(timer);
    }
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGTERM');
    return this.exited;
  }
}

const crlf = (text) => text.replace(/\n/g, '\r\n');

// The client the operator publishes; its game stands in for the real one: it notes how it was
// started and runs for two seconds.
async function writePublishedClient(dir) {
  await mkdir(path.join(dir, 'data'), { recursive: true });
  await writeFile(path.join(dir, 'Veyl.exe'), '#!/bin/sh\necho "$@" > "$(dirname "$0")/played.txt"\nsleep 2\n');
  await chmod(path.join(dir, 'Veyl.exe'), 0o755);
  await writeFile(path.join(dir, 'Veyl_usa.ini'), crlf('[GAME]\nExec=Veyl\n'));
  await writeFile(
    path.join(dir, 'ZKR_Launcher.ini'),
    crlf('; opções\n[GRAPHIC]\nSCREEN_WIDTH=1600\nSCREEN_HEIGHT=900\nWINDOW=1\nSIGHT=2\nTEXTURE=1\n\n[Veyl Online]\nAUTO_START=0\n'),
  );
  await writeFile(path.join(dir, 'Server.ini'), crlf('[LOGIN_SERVER]\nCOUNT=1\nIP_0=10.0.0.1\nPort_0=15000\n'));
  await writeFile(path.join(dir, 'data/world.pak'), randomBytes(768 * 1024));
  await writeFile(path.join(dir, 'data/sound.pak'), randomBytes(64 * 1024));
}

async function tempDir(prefix) {
  return mkdtemp(path.join(tmpdir(), `qor-page-${prefix}-`));
}

// A headless launcher on `clientDir`, pointed at `operator`.
async function startLauncher(clientDir, operator) {
  await writeFile(
    path.join(clientDir, 'QorLauncher.dev.json'),
    JSON.stringify({ host: '127.0.0.1', login: operator.login, game: operator.game, api: operator.api }),
  );
  const runtime = await tempDir('runtime');
  await chmod(runtime, 0o700);
  const program = new Program(LAUNCHER, ['--headless'], { VEYL_CLIENT_DIR: clientDir, XDG_RUNTIME_DIR: runtime });
  const { url, token } = await program.announcement();
  return {
    url,
    token,
    async stop() {
      await program.stop();
      await rm(runtime, { recursive: true, force: true });
    },
    get stderr() {
      return program.stderr;
    },
  };
}

// Opens the page of `launcher` and records every progress text it shows.
async function openLauncherPage(browser, launcher) {
  const page = await newPage(browser);
  await page.addInitScript(() => {
    window.__progress = [];
    window.__rates = [];
    const record = (id, seen) => {
      const text = document.getElementById(id);
      new MutationObserver(() => {
        if (text.textContent && seen.at(-1) !== text.textContent) seen.push(text.textContent);
      }).observe(text, { childList: true, characterData: true, subtree: true });
    };
    document.addEventListener('DOMContentLoaded', () => {
      record('patch-text', window.__progress);
      record('patch-rate', window.__rates);
    });
  });
  await page.goto(`${launcher.url}#token=${launcher.token}`);
  return page;
}


const toastText = (page) => page.evaluate(() => document.getElementById('toast').textContent);
const progressSeen = (page) => page.evaluate(() => window.__progress);

let browser;
let published;
let operator;
before(async () => {
  published = await tempDir('published');
  await writePublishedClient(published);
  // Slow transfers, so that the download shows its progress.
  operator = new Program(DEVSERVER, ['--api-port', '0', '--login-port', '0', '--game-port', '0', '--client', published, '--scenario', 'slow']);
  Object.assign(operator, await operator.announcement());
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  const code = await operator?.stop();
  await rm(published, { recursive: true, force: true });
  assert.equal(code, 0, `qor-devserver stopped badly:\n${operator?.stderr}`);
});

describe('headless launcher with a client to update', () => {
  let client;
  let launcher;
  let page;
  before(async () => {
    client = await tempDir('client');
    // An older game: found at start-up, replaced by the update.
    await writeFile(path.join(client, 'Veyl.exe'), '#!/bin/sh\nexit 1\n');
    await chmod(path.join(client, 'Veyl.exe'), 0o755);
    launcher = await startLauncher(client, operator);
    page = await openLauncherPage(browser, launcher);
  });
  after(async () => {
    if (page) await closePage(page);
    await launcher?.stop();
    await rm(client, { recursive: true, force: true });
  });

  test('start-up, status, news and an update with progress to ready', async () => {
    await eventually(() => page.evaluate(() => document.getElementById('server-name').textContent), 'Servidor Veyl Online (dev)');
    await until(() => display(page), (d) => d.play === 'Atualizando…', 'the download never showed');
    assert.deepEqual(await display(page).then((d) => [d.dot, d.label, d.enabled, d.busy]), ['ok', 'Servidor online', false, true]);
    await eventually(() => display(page), READY, `launcher stderr:\n${launcher.stderr}`, 60_000);
    assert.match(await toastText(page), /^\d+ arquivos atualizados\.$/);
    const seen = await progressSeen(page);
    assert.ok(seen.some((text) => /^[\d.]+\/[\d.]+ arquivos · \d+%$/.test(text)), `download progress: ${seen}`);
    assert.ok(seen.every((text) => /^[\d.]+\/[\d.]+ arquivos( · \d+%)?$/.test(text)), `texts: ${seen}`);
    const rates = await page.evaluate(() => window.__rates);
    assert.ok(rates.length > 0, 'the speed showed under the bar');
    const rate = /^([\d.]+(,\d)? (KB|MB)\/s( · (menos de 1 min restante|cerca de .+ restantes?))?|Aguardando o servidor…)$/;
    assert.ok(rates.every((text) => rate.test(text)), `speed texts: ${rates}`);
    assert.ok(
      await page.evaluate(() => document.querySelectorAll('#news-list .news-item').length) > 0,
      'the operator’s news are listed',
    );
    assert.equal(await page.evaluate(() => document.getElementById('patch').classList.contains('hidden')), true);
  });

  test('play: the game runs, the page follows its state', async () => {
    await page.click('#btn-play');
    await eventually(() => display(page), {
      dot: 'ok',
      label: 'Jogo em execução',
      detail: 'Não feche o launcher enquanto joga.',
      play: 'Em jogo',
      enabled: false,
      busy: false,
      retry: false,
      folder: false,
    });
    // The game's two seconds end; a short run keeps the relay, the page opens play again.
    await eventually(() => display(page), READY, `launcher stderr:\n${launcher.stderr}`);
    const started = await readFile(path.join(client, 'played.txt'), 'utf8');
    assert.notEqual(started.trim(), '', 'the game got its launch argument');
  });

  test('settings: read from the client, saved back, read again', async () => {
    await page.click('#btn-settings');
    await page.waitForSelector('#settings:not(.hidden)');
    const read = () =>
      page.evaluate(() => ({
        res: document.getElementById('res').value,
        windowed: document.getElementById('windowed').checked,
        linux: !document.getElementById('linux-box').classList.contains('hidden'),
        prefix: document.getElementById('prefix').value,
      }));
    const before = await read();
    assert.deepEqual([before.res, before.windowed, before.linux], ['1600x900', true, true]);

    await page.selectOption('#res', '1920x1080');
    await page.click('label:has(#windowed)');
    await page.fill('#prefix', '  /tmp/veyl prefix  ');
    await page.click('#settings button[type="submit"]');
    await eventually(() => toastText(page), 'Configurações salvas.');
    const ini = await readFile(path.join(client, 'ZKR_Launcher.ini'), 'utf8');
    for (const line of ['SCREEN_WIDTH=1920\r\n', 'SCREEN_HEIGHT=1080\r\n', 'WINDOW=0\r\n', 'AUTO_START=0\r\n', '; opções\r\n']) {
      assert.ok(ini.includes(line), `${JSON.stringify(line)} in:\n${ini}`);
    }

    await page.click('#btn-settings');
    await page.waitForSelector('#settings:not(.hidden)');
    assert.deepEqual(await read(), { res: '1920x1080', windowed: false, linux: true, prefix: '/tmp/veyl prefix' });
    await page.keyboard.press('Escape');
  });

  test('the download limit: saved with the settings, read again', async () => {
    const pressed = () => page.evaluate(() => document.querySelector('#seg-downloadLimit button[aria-pressed="true"]')?.textContent ?? null);
    await page.click('#btn-settings');
    await page.waitForSelector('#settings:not(.hidden)');
    assert.equal(await pressed(), 'Sem limite');
    await page.click('#seg-downloadLimit button:text-is("2 MB/s")');
    await page.click('#settings button[type="submit"]');
    await eventually(() => toastText(page), 'Configurações salvas.');
    await page.click('#btn-settings');
    await page.waitForSelector('#settings:not(.hidden)');
    assert.equal(await pressed(), '2 MB/s');
    await page.click('#seg-downloadLimit button:text-is("Sem limite")');
    await page.click('#settings button[type="submit"]');
    await eventually(() => shown(page, 'settings'), false);
  });

  test('"Verificar arquivos" repairs a file whose size and time are unchanged', async () => {
    const file = path.join(client, 'data/world.pak');
    const good = await readFile(file);
    const { atime, mtime } = await stat(file);
    const bad = Buffer.from(good);
    bad[bad.length >> 1] ^= 0xff;
    await writeFile(file, bad);
    await utimes(file, atime, mtime);

    await page.click('#btn-settings');
    await page.waitForSelector('#settings:not(.hidden)');
    await page.click('#btn-verify');
    await eventually(() => shown(page, 'settings'), false);
    await eventually(() => toastText(page), '1 arquivo reparado.', `launcher stderr:\n${launcher.stderr}`, 60_000);
    await eventually(() => display(page), READY);
    assert.ok((await readFile(file)).equals(good), 'the damaged file is whole again');
  });
});

describe('headless launcher in an empty folder', () => {
  test('installs the game here, then offers play', async () => {
    const client = await tempDir('empty');
    const launcher = await startLauncher(client, operator);
    const page = await openLauncherPage(browser, launcher);
    try {
      await eventually(() => display(page), {
        dot: 'warn',
        label: 'Jogo não instalado',
        detail: `Será instalado em ${client}`,
        play: 'Instalar',
        enabled: true,
        busy: false,
        retry: false,
        folder: true,
      });
      await page.click('#btn-play');
      await until(() => display(page), (d) => d.play === 'Instalando…', 'the installation never downloaded');
      assert.deepEqual(await display(page).then((d) => [d.label, d.detail, d.folder]), [
        'Instalando o jogo',
        `Em ${client}. Pode levar alguns minutos.`,
        false,
      ]);
      await eventually(() => display(page), READY, `launcher stderr:\n${launcher.stderr}`, 60_000);
      await eventually(() => toastText(page), 'Jogo instalado.');
      assert.ok(existsSync(path.join(client, 'Veyl.exe')));
    } finally {
      await closePage(page);
      await launcher.stop();
      await rm(client, { recursive: true, force: true });
    }
  });
});

describe('headless launcher: pause and continue', () => {
  test('"Pausar" stops the download, "Continuar" finishes it', async () => {
    const client = await tempDir('paused');
    await writeFile(path.join(client, 'Veyl.exe'), '#!/bin/sh\nexit 1\n');
    await chmod(path.join(client, 'Veyl.exe'), 0o755);
    const launcher = await startLauncher(client, operator);
    const page = await openLauncherPage(browser, launcher);
    try {
      await until(() => display(page), (d) => d.play === 'Atualizando…', 'the download never showed');
      await page.click('#btn-pause');
      await eventually(
        () => display(page).then((d) => [d.dot, d.label, d.play, d.enabled]),
        ['warn', 'Atualização pausada', 'Continuar', true],
        `launcher stderr:\n${launcher.stderr}`,
      );
      assert.match(await page.textContent('#patch-rate'), /^Pausado em \d+% · [\d,]+ de [\d,]+ (KB|MB|GB)$/, 'the bar keeps its place');
      await page.click('#btn-play');
      await eventually(() => display(page), READY, `launcher stderr:\n${launcher.stderr}`, 60_000);
      assert.match(await toastText(page), /^\d+ arquivos? atualizados?\.$/);
    } finally {
      await closePage(page);
      await launcher.stop();
      await rm(client, { recursive: true, force: true });
    }
  });
});
