// Takes screenshots of the page's main states at the window's size (1100 × 660) into
// docs/screenshots/. Not part of the test run:
//   node tests/page/screenshots.mjs [OUT_DIR] [NAME…]
// Names (ready, paused, waiting, …) take only those states.
import { mkdir } from 'node:fs/promises';
import path from 'node:path';

import {
  GIB,
  STARTUP_FOUND,
  STATUS_ONLINE,
  emit,
  launchBrowser,
  openScripted,
  release,
  repoRoot,
  startStaticServer,
  until,
  display,
} from './support.mjs';

const outDir = path.resolve(process.argv[2] ?? path.join(repoRoot, 'docs/screenshots'));
const only = new Set(process.argv.slice(3));

const NEWS = [
  {
    id: 42,
    title: 'Festival da Lua Rubra',
    body: 'XP em dobro e drop 1,5× em todos os mapas durante o fim de semana.\nA Lua Rubra surge às 20h sobre o Ermo de Kharak.',
    tag: 'event',
    date: '2025-06-05T21:00:00Z',
  },
  {
    id: 41,
    title: 'Atualização 4.12: As Cinzas de Vaelor',
    body: 'Nova masmorra para níveis 70+, ajustes nas classes Lâmina e Oráculo e correções no mercado.',
    tag: 'update',
    date: '2025-06-03T13:00:00Z',
  },
  {
    id: 40,
    title: 'Manutenção programada',
    body: 'Quinta-feira, das 6h às 9h (horário de Brasília). Os servidores ficarão fora do ar.',
    tag: 'maintenance',
    date: '2025-06-01T12:00:00Z',
  },
  {
    id: 39,
    title: 'Temporada de clãs aberta',
    body: 'Inscreva seu clã até domingo e dispute a Fortaleza de Veyl.',
    tag: 'news',
    date: '2025-05-28T15:00:00Z',
  },
];

const BONUS = { exp: 2, drop: 1.5, gold: 1, name: 'Festival da Lua Rubra', until: '2025-06-08T02:59:00Z' };

const SETTINGS = {
  width: 1920,
  height: 1080,
  windowed: false,
  effects: true,
  sight: 2,
  sightChar: 1,
  shape: 2,
  texture: 1,
  shadow: true,
  motionBlur: 0,
  bloom: true,
  glass: false,
  blood: true,
  showName: true,
  voice: true,
  autoStart: false,
  platform: 'linux',
  runner: {
    umuRun: '/usr/bin/umu-run',
    protonPath: '/home/jogador/.steam/steam/compatibilitytools.d/GE-Proton9-20',
    prefix: '/home/jogador/.local/share/veyl/prefix',
  },
  protonOptions: [
    '/home/jogador/.steam/steam/compatibilitytools.d/GE-Proton9-20',
    '/home/jogador/.steam/steam/steamapps/common/Proton 9.0 (Beta)',
  ],
  downloadLimit: 5120,
};

const RESOLUTIONS = ['1280x720', '1600x900', '1920x1080', '2560x1440'];

const MIB = 1024 * 1024;
const DOWNLOADING = {
  files: 24,
  filesDone: 9,
  bytes: 412 * MIB,
  bytesDone: 267 * MIB,
  current: 'data/world.pak',
  phase: 'downloading',
  bytesPerSecond: 12.3 * MIB,
  secondsLeft: 130,
  verify: false,
  waiting: false,
  selfUpdate: false,
};

const base = {
  GetNews: { result: NEWS },
  GetStatus: { result: { ...STATUS_ONLINE, bonus: BONUS } },
};

const shots = [
  {
    name: 'ready',
    answers: { StartUpdate: { result: { ok: true, updated: 0, restarting: false } } },
    settle: (d) => d.play === 'Jogar',
  },
  {
    name: 'updating',
    answers: { StartUpdate: { hold: true } },
    settle: (d) => d.play === 'Verificando…',
    async then(page) {
      await emit(page, 'patch:progress', DOWNLOADING);
    },
  },
  {
    name: 'waiting',
    answers: { StartUpdate: { hold: true } },
    settle: (d) => d.play === 'Verificando…',
    async then(page) {
      await emit(page, 'patch:progress', { ...DOWNLOADING, bytesPerSecond: 0, secondsLeft: -1, waiting: true });
    },
  },
  {
    name: 'paused',
    answers: { StartUpdate: { hold: true } },
    settle: (d) => d.play === 'Verificando…',
    async then(page) {
      await emit(page, 'patch:progress', DOWNLOADING);
      await release(page, 'StartUpdate', { result: { ok: false, updated: 0, restarting: false, code: 'canceled', error: 'canceled' } });
      await until(() => display(page), (d) => d.play === 'Continuar', 'no pause');
    },
  },
  {
    name: 'verify',
    answers: { GetSettings: { result: SETTINGS }, GetResolutions: { result: RESOLUTIONS }, VerifyFiles: { hold: true } },
    settle: (d) => d.play === 'Jogar',
    async then(page) {
      await page.click('#btn-settings');
      await page.waitForSelector('#settings:not(.hidden)');
      await page.click('#btn-verify');
      await until(() => display(page), (d) => d.play === 'Verificando…', 'no verification');
      await emit(page, 'patch:progress', { files: 1251, filesDone: 688, bytes: 0, bytesDone: 0, current: '', phase: 'checking', bytesPerSecond: 0, secondsLeft: -1 });
    },
  },
  {
    name: 'install',
    answers: {
      CheckStartup: {
        result: { ...STARTUP_FOUND, gameFound: false, error: 'Veyl.exe não encontrado em /home/jogador/Downloads', installDir: '/home/jogador/Downloads/Qor Veyl' },
      },
      GetStatus: { result: STATUS_ONLINE },
    },
    settle: (d) => d.play === 'Instalar',
  },
  {
    name: 'maintenance',
    answers: {
      GetStatus: { result: { ...STATUS_ONLINE, online: 0, maintenance: true, message: 'Manutenção programada até as 9h. Obrigado pela paciência!' } },
    },
    settle: (d) => d.play === 'Manutenção',
  },
  {
    name: 'offline',
    answers: { GetStatus: { result: { reachable: false, name: '', online: 0, maintenance: false, version: 0, pingMs: 0, error: 'Servidor de login indisponível' } } },
    settle: (d) => d.play === 'Offline',
  },
  {
    name: 'update-error',
    answers: { StartUpdate: { result: { ok: false, updated: 0, restarting: false, code: 'locked', error: 'busy' } } },
    settle: (d) => d.retry,
  },
  {
    name: 'playing',
    answers: { Play: { result: { banned: false, message: '' } } },
    settle: (d) => d.play === 'Jogar',
    async then(page) {
      await emit(page, 'game:state', { running: true, tunnel: true });
    },
  },
  {
    name: 'banned',
    answers: { Play: { result: { banned: true, message: 'Este computador está banido permanentemente. Motivo: Uso de programas ilegais.' } } },
    settle: (d) => d.play === 'Jogar',
    async then(page) {
      await page.click('#btn-play');
      await until(() => display(page), (d) => d.play === 'Banido', 'no ban');
    },
  },
  {
    name: 'disk-short',
    answers: { CheckStartup: { result: { ...STARTUP_FOUND, diskOk: false, freeBytes: 0.4 * GIB } } },
    settle: (d) => d.play === 'Indisponível',
  },
  {
    name: 'settings',
    answers: { GetSettings: { result: SETTINGS }, GetResolutions: { result: RESOLUTIONS } },
    settle: (d) => d.play === 'Jogar',
    async then(page) {
      await page.click('#btn-settings');
      await page.waitForSelector('#settings:not(.hidden)');
    },
  },
  {
    name: 'toast',
    answers: { StartUpdate: { result: { ok: true, updated: 7, restarting: false } } },
    settle: (d) => d.play === 'Jogar',
  },
];

const server = await startStaticServer();
const browser = await launchBrowser();
await mkdir(outDir, { recursive: true });
try {
  for (const shot of shots.filter((s) => only.size === 0 || only.has(s.name))) {
    const page = await openScripted(browser, server.origin, { ...base, ...shot.answers });
    await until(() => display(page), shot.settle, `${shot.name}: the page did not settle`);
    if (shot.then) await shot.then(page);
    await page.evaluate(() => document.fonts.ready);
    await page.waitForTimeout(300);
    const file = path.join(outDir, `${shot.name}.png`);
    await page.screenshot({ path: file, animations: 'disabled' });
    console.log(file);
    await page.close();
  }
} finally {
  await browser.close();
  await server.close();
}
