// The launcher page's controller: finds the bridge to the launcher, then drives the start-up
// check, the update, the status polls, the news, the game start, the installation and the
// graphics settings dialog. Everything shown comes from the bridge; nothing is kept between runs.

// ---------------------------------------------------------------------------------------------
// Bridge

const OPERATIONS = [
  'CancelUpdate',
  'CheckStartup',
  'ChooseInstallFolder',
  'Close',
  'GetNews',
  'GetResolutions',
  'GetSettings',
  'GetStatus',
  'Install',
  'Minimize',
  'OpenClientFolder',
  'Play',
  'SaveSettings',
  'StartUpdate',
  'VerifyFiles',
];

// Handlers by event name. A failing handler must not keep the others from their event.
function eventHub() {
  const handlers = new Map();
  return {
    on(name, handler) {
      if (!handlers.has(name)) handlers.set(name, []);
      handlers.get(name).push(handler);
    },
    emit(name, payload) {
      for (const handler of handlers.get(name) ?? []) {
        try {
          handler(payload);
        } catch (error) {
          console.error(`handler of ${name} failed`, error);
        }
      }
    },
  };
}

// One object with the fifteen operations (each takes at most one argument and returns a
// promise) and on(event, handler).
function bridgeOf(call, on) {
  const bridge = { on };
  for (const operation of OPERATIONS) bridge[operation] = (argument) => call(operation, argument);
  return Object.freeze(bridge);
}

// What both window transports share: each call posts the JSON text of {id, op, arg} through
// `post` and waits for its answer; answers and event payloads arrive as JSON texts and are
// parsed, never run.
function messageBridge(post) {
  const pending = new Map();
  const hub = eventHub();
  let nextId = 1;

  const answer = (id, ok, text) => {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (!ok) {
      call.reject(String(text ?? ''));
      return;
    }
    try {
      call.resolve(JSON.parse(text ?? 'null'));
    } catch (error) {
      call.reject(`resposta inválida do launcher: ${error.message}`);
    }
  };

  const emit = (name, text) => {
    let payload;
    try {
      payload = JSON.parse(text);
    } catch {
      console.warn(`event ${name} dropped: its payload is not JSON`);
      return;
    }
    hub.emit(String(name), payload);
  };

  const call = (operation, argument) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      try {
        post(JSON.stringify({ id, op: operation, arg: argument ?? null }));
      } catch (error) {
        pending.delete(id);
        reject(String(error?.message ?? error));
      }
    });
  return { answer, emit, bridge: bridgeOf(call, hub.on) };
}

// The GTK window's transport: calls go out through a WebKit script message handler; the shell
// answers through window.__qor.resolve and sends events through window.__qor.emit.
function webkitBridge(handler) {
  const { answer, emit, bridge } = messageBridge((text) => handler.postMessage(text));
  window.__qor = Object.freeze({
    resolve(id, ok, text) {
      answer(Number(id), ok, text);
    },
    emit,
  });
  return bridge;
}

// The Windows window's transport: calls go out through chrome.webview.postMessage; the shell
// posts back objects: {id, ok, text} answers a call and {event, text} is an event.
function webview2Bridge(webview) {
  const { answer, emit, bridge } = messageBridge((text) => webview.postMessage(text));
  webview.addEventListener('message', (event) => {
    const message = event.data;
    if (message === null || typeof message !== 'object') return;
    if (typeof message.id === 'number') {
      answer(message.id, message.ok === true, message.text);
    } else if (typeof message.event === 'string') {
      emit(message.event, message.text);
    }
  });
  return bridge;
}

// The headless launcher's transport: calls are POSTs with the token in a header, events come
// as Server-Sent Events. A rejected call carries the launcher's text, as in the window.
function httpBridge(token) {
  const hub = eventHub();
  const subscribed = new Set();
  let source = null;

  const call = async (operation, argument) => {
    const headers = { 'X-Qor-Token': token };
    let body = '';
    if (argument !== undefined) {
      headers['Content-Type'] = 'application/json';
      body = JSON.stringify(argument);
    }
    let response;
    try {
      response = await fetch(`/bridge/call/${operation}`, { method: 'POST', headers, body });
    } catch (error) {
      throw `o launcher não respondeu: ${error.message}`;
    }
    if (!response.ok) throw `${operation}: HTTP ${response.status}`;
    let answer;
    try {
      answer = await response.json();
    } catch {
      throw `${operation}: resposta inválida do launcher`;
    }
    if (!answer.ok) throw String(answer.error ?? '');
    return answer.result ?? null;
  };

  const on = (name, handler) => {
    source ??= new EventSource(`/bridge/events?token=${encodeURIComponent(token)}`);
    if (!subscribed.has(name)) {
      subscribed.add(name);
      source.addEventListener(name, (message) => {
        let payload;
        try {
          payload = JSON.parse(message.data);
        } catch {
          console.warn(`event ${name} dropped: its payload is not JSON`);
          return;
        }
        hub.emit(name, payload);
      });
    }
    hub.on(name, handler);
  };
  return bridgeOf(call, on);
}

// ---------------------------------------------------------------------------------------------
// Development substitute: the page opened without a launcher. Fixed sample data after short
// delays and simulated events; query parameters pick a scenario:
//   ?fresh              no client here, an install folder known
//   ?bonus              the server runs a rate bonus
//   ?banned[=perm]      this machine is banned (for a few days, or for good)
//   ?earlyExit          the game ends after half a second and the relay stays open
//   ?updateError=CODE   the update fails with CODE (locked, permission, disk, checksum, busy,
//                       offline, other, …)
//   ?stall              the first download stops for a while: the launcher waits for the server
//   ?selfUpdate         the update replaces the launcher, which then restarts
// Pause, resume and the download limit work as in the launcher: a paused run answers
// "canceled" and the next one takes up the files where the last one stopped.

const RESOLUTIONS = [
  '1024x768',
  '1280x720',
  '1280x800',
  '1366x768',
  '1440x900',
  '1600x900',
  '1680x1050',
  '1920x1080',
  '1920x1200',
  '2560x1080',
  '2560x1440',
  '3440x1440',
  '3840x2160',
];

const SAMPLE_NEWS = [
  {
    id: 42,
    title: 'Festival da Lua Rubra',
    body: 'XP em dobro e drop 1,5× em todos os mapas durante o fim de semana.\nA Lua Rubra surge às 20h sobre o Ermo de Kharak.',
    tag: 'event',
    date: '2025-06-05T18:00:00-03:00',
  },
  {
    id: 41,
    title: 'Atualização 4.12: As Cinzas de Vaelor',
    body: 'Nova masmorra para níveis 70+, ajustes nas classes Lâmina e Oráculo e correções no mercado.',
    tag: 'update',
    date: '2025-06-03T10:00:00-03:00',
  },
  {
    id: 40,
    title: 'Manutenção programada',
    body: 'Quinta-feira, das 6h às 9h (horário de Brasília). Os servidores ficarão fora do ar.',
    tag: 'maintenance',
    date: '2025-06-01T09:00:00-03:00',
  },
  {
    id: 39,
    title: 'Temporada de clãs aberta',
    body: 'Inscreva seu clã até domingo e dispute a Fortaleza de Veyl.',
    tag: 'news',
    date: '2025-05-28T12:00:00-03:00',
  },
  {
    id: 38,
    title: 'Guia do aventureiro: <primeiros passos> & "dicas"',
    body: 'Classes, profissões e o caminho até o nível 30.',
    tag: 'guide',
    date: '2025-05-20T15:30:00-03:00',
  },
];

const SAMPLE_HOME = '/home/jogador';
const SAMPLE_CLIENT = `${SAMPLE_HOME}/Jogos/Veyl Online`;
const SAMPLE_DOWNLOADS = `${SAMPLE_HOME}/Downloads`;
const GIB = 1024 ** 3;

function randomDelay() {
  return 10 + Math.floor(Math.random() * 591);
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function devBridge(query) {
  const hub = eventHub();
  const scenario = {
    fresh: query.has('fresh'),
    bonus: query.has('bonus'),
    banned: query.has('banned') ? query.get('banned') || 'temp' : null,
    earlyExit: query.has('earlyExit'),
    updateError: query.get('updateError'),
    stall: query.has('stall'),
    selfUpdate: query.has('selfUpdate'),
  };
  const world = {
    installed: !scenario.fresh,
    pendingFiles: scenario.fresh ? 0 : 3,
    gameRunning: false,
    relayOpen: false,
    // Where the last paused run of each kind stopped.
    resume: { update: { checked: 0, bytes: 0 }, verify: { checked: 0, bytes: 0 } },
    // Files a verification finds damaged and fetches again.
    damagedFiles: 2,
    stalled: false,
    canceled: false,
    settings: {
      width: 1280,
      height: 720,
      windowed: true,
      effects: true,
      sight: 2,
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
      runner: {
        umuRun: '/usr/bin/umu-run',
        protonPath: `${SAMPLE_HOME}/.steam/steam/compatibilitytools.d/GE-Proton9-20`,
        prefix: `${SAMPLE_HOME}/.local/share/veyl/prefix`,
      },
      protonOptions: [
        `${SAMPLE_HOME}/.steam/steam/compatibilitytools.d/GE-Proton9-20`,
        `${SAMPLE_HOME}/.steam/steam/steamapps/common/Proton 9.0 (Beta)`,
      ],
      downloadLimit: 0,
    },
  };

  const answer = async (value) => {
    await sleep(randomDelay());
    return structuredClone(value);
  };
  const refuse = async (text) => {
    await sleep(randomDelay());
    throw text;
  };
  const emit = (name, payload) => hub.emit(name, structuredClone(payload));

  // A download at 24 MiB/s, or at the limit of the settings; the time left follows from it.
  const sampleRate = () => (world.settings.downloadLimit > 0 ? world.settings.downloadLimit * 1024 : 24 * 1024 * 1024);

  // One progress event, its members in the launcher's order.
  const progress = (figures, flags = {}) => ({
    files: 0,
    filesDone: 0,
    bytes: 0,
    bytesDone: 0,
    current: '',
    phase: 'checking',
    bytesPerSecond: 0,
    secondsLeft: -1,
    ...figures,
    verify: flags.verify === true,
    waiting: flags.waiting === true,
    selfUpdate: flags.selfUpdate === true,
  });

  // Waits `ms` unless the run is paused first; answers whether it still runs.
  async function runningAfter(ms) {
    for (let left = ms; left > 0; left -= 50) {
      if (world.canceled) return false;
      await sleep(Math.min(50, left));
    }
    return !world.canceled;
  }

  // With ?stall the first download of the page stops for a while: silence, then the launcher's
  // word that it waits for the server (after 3 s without a byte), then the bytes again.
  async function stall(figures, flags) {
    if (!scenario.stall || world.stalled) return true;
    world.stalled = true;
    if (!(await runningAfter(3000))) return false;
    for (let tick = 0; tick < 10; tick++) {
      emit('patch:progress', progress({ ...figures, bytesPerSecond: 0, secondsLeft: -1 }, { ...flags, waiting: true }));
      if (!(await runningAfter(250))) return false;
    }
    return true;
  }

  // Emits the progress of one run; answers false once the run is paused. `resume` holds where
  // the run's last pause left it: the files checked (a verification takes its count up there)
  // and the bytes downloaded.
  async function simulateUpdate(files, bytes, failAt, resume, flags = {}) {
    const listed = scenario.fresh && !world.installed ? 1248 : 1251;
    const stride = flags.verify ? 52 : 312;
    for (let done = resume.checked; done <= listed; done += stride) {
      if (world.canceled) return false;
      if (flags.verify) resume.checked = done;
      emit('patch:progress', progress({ files: listed, filesDone: done }, flags));
      await sleep(140);
    }
    if (files === 0) return true;
    const steps = 14;
    const firstStep = Math.floor((resume.bytes * steps) / Math.max(bytes, 1));
    for (let step = firstStep; step <= steps; step++) {
      if (world.canceled) return false;
      if (failAt !== undefined && step === failAt) return true;
      const bytesDone = Math.round((bytes * step) / steps);
      const filesDone = Math.floor((files * step) / steps);
      resume.bytes = bytesDone;
      const rate = step === 0 ? 0 : sampleRate();
      const secondsLeft = rate > 0 ? Math.ceil((bytes - bytesDone) / rate) : -1;
      const figures = { files, filesDone, bytes, bytesDone, current: `data/pack${filesDone}.pak`, phase: 'downloading' };
      emit('patch:progress', progress({ ...figures, bytesPerSecond: rate, secondsLeft }, flags));
      if (step === 5 && !(await stall(figures, flags))) return false;
      await sleep(180);
    }
    return true;
  }

  // With ?selfUpdate a release that lists a new launcher: the run fetches only its replacement
  // and answers that it restarts; the new launcher updates the game.
  async function simulateSelfUpdate() {
    const bytes = Math.round(8.4 * 1024 * 1024);
    const steps = 10;
    for (let step = 0; step <= steps; step++) {
      if (world.canceled) return false;
      const bytesDone = Math.round((bytes * step) / steps);
      const rate = step === 0 ? 0 : Math.min(sampleRate(), 2 * 1024 * 1024);
      const secondsLeft = rate > 0 ? Math.ceil((bytes - bytesDone) / rate) : -1;
      const figures = { files: 1, filesDone: 0, bytes, bytesDone, current: 'QorLauncher', phase: 'downloading', bytesPerSecond: rate, secondsLeft };
      emit('patch:progress', progress(figures, { selfUpdate: true }));
      await sleep(300);
    }
    return true;
  }

  const CANCELED = { ok: false, updated: 0, restarting: false, error: 'canceled', code: 'canceled' };

  async function runSampleUpdate() {
    await sleep(randomDelay());
    if (world.gameRunning) {
      return { ok: false, updated: 0, restarting: false, error: 'o jogo está aberto', code: 'locked' };
    }
    const code = scenario.updateError;
    if (code === 'offline') {
      return { ok: false, updated: 0, restarting: false, error: 'manifest: o servidor não respondeu', code };
    }
    world.canceled = false;
    if (scenario.selfUpdate && world.installed) {
      if (!(await simulateUpdate(0, 0, undefined, world.resume.update)) || !(await simulateSelfUpdate())) return CANCELED;
      emit('patch:progress', progress({ files: 1, filesDone: 1, phase: 'done', secondsLeft: 0 }));
      return { ok: true, updated: 1, restarting: true };
    }
    const installing = !world.installed;
    const files = installing ? 1248 : world.pendingFiles;
    const bytes = installing ? Math.round(2.31 * GIB) : files * 16 * 1024 * 1024;
    const resume = world.resume.update;
    const finished = await simulateUpdate(Math.max(files, code ? 2 : 0), Math.max(bytes, code ? 32 << 20 : 0), code ? 9 : undefined, resume);
    if (!finished) return CANCELED;
    if (code) {
      emit('patch:progress', progress({ files, filesDone: files, bytes, bytesDone: bytes, phase: 'done', secondsLeft: 0 }));
      return { ok: false, updated: 1, restarting: false, error: `a atualização falhou (${code})`, code };
    }
    world.installed = true;
    world.pendingFiles = 0;
    resume.bytes = 0;
    emit('patch:progress', progress({ files, filesDone: files, bytes, bytesDone: bytes, phase: 'done', secondsLeft: 0 }));
    return { ok: true, updated: files, restarting: false };
  }

  // A verification hashes every file (slower than an update's check) and fetches the damaged
  // ones again; paused, the next one carries on from the file it stopped at.
  async function runSampleVerify() {
    await sleep(randomDelay());
    if (world.gameRunning) {
      return { ok: false, updated: 0, restarting: false, error: 'o jogo está aberto', code: 'locked' };
    }
    world.canceled = false;
    const files = world.damagedFiles;
    const bytes = files * 24 * 1024 * 1024;
    const resume = world.resume.verify;
    const flags = { verify: true };
    if (!(await simulateUpdate(files, bytes, undefined, resume, flags))) return CANCELED;
    emit('patch:progress', progress({ files, filesDone: files, bytes, bytesDone: bytes, phase: 'done', secondsLeft: 0 }, flags));
    world.damagedFiles = 0;
    world.resume.verify = { checked: 0, bytes: 0 };
    return { ok: true, updated: files, restarting: false };
  }

  const operations = {
    async CheckStartup() {
      if (!world.installed) {
        return answer({
          clientDir: SAMPLE_DOWNLOADS,
          gameFound: false,
          freeBytes: Math.round(86.4 * GIB),
          diskOk: true,
          error: `Veyl.exe não encontrado em ${SAMPLE_DOWNLOADS}`,
          autoStart: false,
          launcherVersion: '1.0.0',
          installDir: `${SAMPLE_DOWNLOADS}/Qor Veyl`,
          installPending: false,
        });
      }
      return answer({
        clientDir: scenario.fresh ? `${SAMPLE_DOWNLOADS}/Qor Veyl` : SAMPLE_CLIENT,
        gameFound: true,
        freeBytes: Math.round(128.4 * GIB),
        diskOk: true,
        autoStart: false,
        launcherVersion: '1.0.0',
        installPending: false,
      });
    },
    async GetStatus() {
      const status = { reachable: true, name: 'Veyl Online', online: 1284, maintenance: false, version: 412, pingMs: 38 };
      if (scenario.bonus) {
        const until = new Date(Date.now() + 2 * 24 * 3600 * 1000);
        until.setUTCMinutes(0, 0, 0);
        status.bonus = { exp: 2, drop: 1.5, gold: 1, name: 'Festival da Lua Rubra', until: until.toISOString() };
      }
      return answer(status);
    },
    async GetNews() {
      return answer(SAMPLE_NEWS);
    },
    StartUpdate: runSampleUpdate,
    VerifyFiles: runSampleVerify,
    async CancelUpdate() {
      world.canceled = true;
      return answer(null);
    },
    async Play() {
      if (world.gameRunning) return refuse('O jogo já está aberto.');
      if (scenario.banned === 'perm') {
        return answer({ banned: true, message: 'Este computador está banido permanentemente. Motivo: Uso de programas ilegais.' });
      }
      if (scenario.banned) {
        const until = new Date(Date.now() + 3 * 24 * 3600 * 1000);
        const day = String(until.getDate()).padStart(2, '0');
        const month = String(until.getMonth() + 1).padStart(2, '0');
        return answer({ banned: true, message: `Este computador está banido até ${day}/${month}. Motivo: Uso de programas ilegais.` });
      }
      await sleep(randomDelay());
      world.gameRunning = true;
      world.relayOpen = true;
      emit('game:state', { running: true, tunnel: true });
      emit('shell:window', { state: 'minimized' });
      setTimeout(() => {
        world.gameRunning = false;
        world.relayOpen = scenario.earlyExit;
        emit('game:state', { running: false, tunnel: world.relayOpen });
        emit('shell:window', { state: 'normal' });
      }, scenario.earlyExit ? 500 : 8000);
      return { banned: false, message: '' };
    },
    async Install() {
      return answer({ moved: false });
    },
    async ChooseInstallFolder() {
      return answer({ moved: true });
    },
    async GetSettings() {
      return answer(world.settings);
    },
    async GetResolutions() {
      return answer(RESOLUTIONS);
    },
    async SaveSettings(settings) {
      await sleep(randomDelay());
      world.settings = structuredClone(settings);
      return null;
    },
    async Minimize() {
      emit('shell:window', { state: 'minimized' });
      return answer(null);
    },
    async Close() {
      return answer(null);
    },
    async OpenClientFolder() {
      return answer(null);
    },
  };

  const call = (operation, argument) => operations[operation](argument);
  return bridgeOf(call, hub.on);
}

// The bridge to the launcher, and whether it is the development substitute (whose made-up
// data the page must never pass off as the launcher's).
function findBridge() {
  const webview = window.chrome?.webview;
  if (webview) return { bridge: webview2Bridge(webview), substitute: false };
  const handler = window.webkit?.messageHandlers?.qor;
  if (handler) return { bridge: webkitBridge(handler), substitute: false };
  const token = new URLSearchParams(location.hash.slice(1)).get('token');
  if (token) return { bridge: httpBridge(token), substitute: false };
  return { bridge: devBridge(new URLSearchParams(location.search)), substitute: true };
}

// ---------------------------------------------------------------------------------------------
// Fixed texts and formats

const TAG_LABELS = new Map([
  ['news', 'Notícia'],
  ['event', 'Evento'],
  ['update', 'Atualização'],
  ['maintenance', 'Manutenção'],
]);

const UPDATE_FAILURES = new Map([
  ['locked', 'Feche o jogo e tente de novo.'],
  [
    'permission',
    'Sem permissão para gravar na pasta do jogo. Mova o jogo para uma pasta do seu usuário, como a sua pasta pessoal.',
  ],
  ['disk', 'Espaço em disco insuficiente para a atualização.'],
  ['checksum', 'Um arquivo chegou corrompido. Tente de novo.'],
  ['busy', 'O servidor está publicando uma atualização. Tente de novo em instantes.'],
  ['untrusted', 'Não foi possível verificar a atualização. Tente novamente mais tarde.'],
  ['other', 'A atualização falhou. Tente de novo.'],
]);

const TOAST_MS = 4200;
const STATUS_POLL_MS = 30000;
const SAO_PAULO = 'America/Sao_Paulo';

const multiplierFormat = new Intl.NumberFormat('pt-BR', { maximumFractionDigits: 3 });
const oneDecimal = new Intl.NumberFormat('pt-BR', { minimumFractionDigits: 1, maximumFractionDigits: 1 });
const wholeNumber = new Intl.NumberFormat('pt-BR', { maximumFractionDigits: 0 });

// The page counts in binary units under the usual short names: 1 KB = 1024 bytes and
// 1 MB = 1024 KB, as the download limit (KiB per second) does.
const KB = 1024;
const MB = 1024 * KB;

function escapeHtml(text) {
  return String(text)
    .replaceAll('&', '&amp;')
    .replaceAll('<', '&lt;')
    .replaceAll('>', '&gt;')
    .replaceAll('"', '&quot;')
    .replaceAll("'", '&#39;');
}

// A rejection as text: the bridges reject with the launcher's own text.
function reasonText(reason) {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

// Thousands separated by a point, as Brazilian Portuguese writes them.
function groupDigits(number) {
  return String(number).replace(/\B(?=(\d{3})+(?!\d))/g, '.');
}

// The whole part of part / whole × 100, at most 100; multiplied first, so 29 of 100 is 29.
function percentOf(part, whole) {
  if (!(whole > 0)) return 0;
  return Math.min(100, Math.floor((part * 100) / whole));
}

// A figure in one unit as a player reads it: one decimal below 100, whole from 100 on. Rounded
// to tenths first, so 99.96 reads "100", never "100,0".
function unitFigure(value) {
  const tenths = Math.round(value * 10);
  return tenths < 1000 ? oneDecimal.format(tenths / 10) : wholeNumber.format(value);
}

// A rate as a player reads it: "850 KB/s" below 1000 KB/s, "12,3 MB/s" from there, "123 MB/s"
// from 100. The switch at 1000 rather than 1024 keeps a rate held at 1 MB/s from flipping
// between "1.023 KB/s" and "1,0 MB/s".
function rateText(bytesPerSecond) {
  if (bytesPerSecond < 1000 * KB) return `${wholeNumber.format(Math.floor(bytesPerSecond / KB))} KB/s`;
  return `${unitFigure(bytesPerSecond / MB)} MB/s`;
}

// A part of a size and the whole, in the whole's unit (switching at 1000 like rates): "1,2 de
// 2,8 GB", "340 de 512 MB". The part is rounded down, so an unfinished transfer never reads as
// its whole.
function sizePairText(part, whole) {
  const units = [
    [GIB, 'GB'],
    [MB, 'MB'],
  ];
  for (const [size, name] of units) {
    if (whole < 1000 * (size / 1024)) continue;
    const total = whole / size;
    const done = Math.min(part, whole) / size;
    const decimals = Math.round(total * 10) < 1000;
    const doneText = decimals ? oneDecimal.format(Math.floor(done * 10) / 10) : wholeNumber.format(Math.floor(done));
    return `${doneText} de ${unitFigure(total)} ${name}`;
  }
  return `${wholeNumber.format(Math.floor(part / KB))} de ${wholeNumber.format(Math.ceil(whole / KB))} KB`;
}

// The time left, roughly: a precise figure would only flicker with every change of speed.
function timeLeftText(seconds) {
  if (seconds < 60) return 'menos de 1 min restante';
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return `cerca de ${minutes} min ${minutes === 1 ? 'restante' : 'restantes'}`;
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  const figure = rest === 0 ? `${hours} h` : `${hours} h ${rest} min`;
  return `cerca de ${figure} ${hours === 1 && rest === 0 ? 'restante' : 'restantes'}`;
}

// The line under the bar: the speed, and the time left when the estimate holds; while nothing
// arrives, that the launcher waits for the server; nothing while the speed is unknown. A
// transfer of the launcher's own replacement says so first.
function speedLine(progress) {
  const lead = progress.selfUpdate === true ? 'Atualizando o launcher…' : '';
  const join = (text) => [lead, text].filter((part) => part !== '').join(' · ');
  if (progress.waiting === true) return join('Aguardando o servidor…');
  const rate = Number(progress.bytesPerSecond);
  if (!(rate > 0)) return lead;
  const seconds = Number(progress.secondsLeft);
  if (!Number.isFinite(seconds) || seconds < 0) return join(rateText(rate));
  return join(`${rateText(rate)} · ${timeLeftText(seconds)}`);
}

// Free space in gigabytes with one decimal, rounded down: 0.96 GiB is "0.9", never "1.0" beside
// a threshold of 1 GB.
function freeGigabytes(bytes) {
  return (Math.floor(((Number(bytes) || 0) * 10) / GIB) / 10).toFixed(1);
}

function bonusText(bonus) {
  const entries = [
    ['XP', bonus.exp],
    ['Drop', bonus.drop],
    ['Gold', bonus.gold],
  ]
    .filter(([, multiplier]) => typeof multiplier === 'number' && multiplier !== 1)
    .map(([label, multiplier]) => `${label} ×${multiplierFormat.format(multiplier)}`);
  return `Bônus ativo: ${entries.join(' · ')}`;
}

// A date and time in the Brazilian form, in São Paulo; a text that is no time stays as it is.
function saoPauloDateTime(text) {
  const time = new Date(text);
  if (Number.isNaN(time.getTime())) return String(text ?? '');
  return time.toLocaleString('pt-BR', { timeZone: SAO_PAULO });
}

function newsDate(text) {
  const time = new Date(text);
  if (Number.isNaN(time.getTime())) return '';
  return time.toLocaleDateString('pt-BR', { day: '2-digit', month: 'short' });
}

// ---------------------------------------------------------------------------------------------
// Controller state and display primitives

const state = {
  startup: null,
  status: null,
  canPlay: false,
  settings: null,
  update: 'checking',
  updateMsg: '',
  playing: false,
  tunnel: false,
  banned: false,
  install: false,
  installing: false,
  // A Play call under way: "Iniciando…" holds until it answers, whatever a status poll says.
  starting: false,
  // The latest update run: the operation that started it (what "Continuar" calls again after a
  // pause), whether it checks every file, and its last progress, which a pause keeps on screen.
  run: { operation: 'StartUpdate', verify: false, progress: null },
};

const $ = (id) => document.getElementById(id);
const show = (id, shown) => $(id).classList.toggle('hidden', !shown);

let bridge = null;
let toastTimer = 0;
// Update runs of this page whose answer has not come yet. A progress event that arrives after
// the answer (the events travel on their own connection) belongs to no run and changes nothing.
let updatesInFlight = 0;
// A pause asked for and not yet answered by the run's end.
let pauseRequested = false;
// An Install or ChooseInstallFolder call under way: a second click must not start another.
let installCallInFlight = false;
// The installation moved to another folder and that launcher takes over while this one closes:
// a late status answer must not bring back the install button.
let handedOver = false;

function showToast(text, error = false) {
  const toast = $('toast');
  toast.textContent = text;
  toast.classList.toggle('error', error);
  toast.classList.remove('hidden');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => toast.classList.add('hidden'), TOAST_MS);
}

// The detail wraps to two lines at most; its whole text is always on hover.
function setStatus(kind, label, detail = '') {
  $('status-dot').className = `status-dot ${kind}`;
  $('status-label').textContent = label;
  $('status-label').title = label;
  $('status-detail').textContent = detail;
  $('status-detail').title = detail;
}

function setPlay(enabled, label, busy = false) {
  state.canPlay = enabled;
  const button = $('btn-play');
  button.disabled = !enabled;
  button.classList.toggle('busy', busy);
  $('play-label').textContent = label;
}

function showProgress(percent, text, rate = '') {
  const bar = $('patch');
  bar.classList.remove('hidden');
  bar.setAttribute('aria-valuenow', String(percent));
  $('patch-fill').style.width = `${percent}%`;
  $('patch-text').textContent = text;
  $('patch-rate').textContent = rate;
}

function hideProgress() {
  $('patch').classList.add('hidden');
  $('patch-text').textContent = '';
  $('patch-rate').textContent = '';
}

// "Pausar" is offered while a run of this page is under way and no pause is on its way.
function syncPause() {
  const running = updatesInFlight > 0 && (state.update === 'checking' || state.update === 'downloading');
  show('btn-pause', running && !pauseRequested);
}

// The start-up check's verdict when it leaves nothing to play (no client, or too little disk);
// answers whether it showed one.
function showStartupFault() {
  const startup = state.startup ?? {};
  if (!gameFound()) {
    setStatus('err', 'Cliente não encontrado', startup.error || 'Coloque o launcher na pasta do jogo.');
  } else if (!diskOk()) {
    const free = freeGigabytes(startup.freeBytes);
    setStatus('err', 'Espaço em disco insuficiente', `Livre: ${free} GB. São necessários pelo menos 1 GB.`);
  } else {
    return false;
  }
  setPlay(false, 'Indisponível');
  return true;
}

const gameFound = () => state.startup?.gameFound === true;
const diskOk = () => state.startup?.diskOk === true;

// ---------------------------------------------------------------------------------------------
// Rendering

function render() {
  if (state.install) {
    renderInstall();
    return;
  }
  if (!gameFound() || !diskOk() || !state.status || state.playing || state.banned) return;

  show('btn-retry-update', state.update === 'error' && !state.tunnel);

  const status = state.status;
  if (state.update === 'paused' && state.run.verify) {
    setStatus('warn', 'Verificação pausada', 'Continue quando quiser: a verificação recomeça de onde parou.');
  } else if (state.update === 'paused') {
    setStatus('warn', 'Atualização pausada', 'Continue quando quiser: o download recomeça de onde parou.');
  } else if (status.reachable && status.maintenance) {
    setStatus('warn', 'Em manutenção', status.message || 'Tente novamente em alguns minutos.');
  } else if (status.reachable) {
    setStatus(state.update === 'error' ? 'warn' : 'ok', 'Servidor online', state.updateMsg);
  } else {
    setStatus('err', 'Servidor offline', status.error || 'Verifique sua conexão.');
  }

  const running = { checking: 'Verificando…', downloading: state.run.verify ? 'Verificando…' : 'Atualizando…', restarting: 'Reiniciando…' };
  if (state.starting) setPlay(false, 'Iniciando…', true);
  else if (running[state.update]) setPlay(false, running[state.update], true);
  else if (state.update === 'paused') setPlay(true, 'Continuar');
  else if (status.reachable && !status.maintenance) setPlay(true, 'Jogar');
  else if (status.reachable) setPlay(false, 'Manutenção');
  else setPlay(false, 'Offline');
}

function renderInstall() {
  if (handedOver) return;
  const labels = { checking: 'Verificando…', downloading: 'Instalando…', restarting: 'Reiniciando…' };
  const progressLabel = labels[state.update];
  const underWay = state.installing && progressLabel !== undefined;
  const folder = state.startup?.installDir ?? '';

  show('btn-retry-update', false);
  // A paused installation keeps its partial files in this folder: another folder is offered only
  // once nothing is left half done here.
  show('btn-install-folder', !underWay && state.update !== 'paused');
  if (underWay) {
    setStatus('ok', 'Instalando o jogo', `Em ${folder}. Pode levar alguns minutos.`);
    setPlay(false, progressLabel, true);
    return;
  }
  if (state.update === 'paused') {
    setStatus('warn', 'Instalação pausada', `Em ${folder}. Continue quando quiser.`);
    setPlay(true, 'Continuar');
    return;
  }
  if (state.update === 'error' || state.update === 'offline') {
    setStatus('err', 'A instalação parou', state.updateMsg || 'Tente de novo.');
  } else {
    setStatus('warn', 'Jogo não instalado', `Será instalado em ${folder}`);
  }
  setPlay(true, 'Instalar');
}

// ---------------------------------------------------------------------------------------------
// Flows

// Every STATUS_POLL_MS while the window is shown. A hidden or minimised window asks nothing; it
// asks once as soon as it is shown again, if a poll fell due meanwhile.
function pollStatus() {
  let missed = false;
  setInterval(() => {
    if (document.visibilityState === 'hidden') missed = true;
    else refreshStatus();
  }, STATUS_POLL_MS);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'hidden' || !missed) return;
    missed = false;
    refreshStatus();
  });
}

async function refreshStatus() {
  let status;
  try {
    status = (await bridge.GetStatus()) ?? { reachable: false };
  } catch (reason) {
    status = { reachable: false, error: reasonText(reason) };
  }
  state.status = status;

  $('server-name').textContent = status.name ? `Servidor ${status.name}` : '—';
  $('server-name').title = status.name ? `Servidor ${status.name}` : '';
  $('stat-online').textContent = status.reachable ? String(status.online ?? 0) : '–';
  $('stat-ping').textContent = status.reachable ? `${status.pingMs ?? 0} ms` : '–';
  $('stat-version').textContent = status.version ? `v${status.version}` : '–';

  show('maintenance', status.maintenance === true);
  $('maintenance-text').textContent = status.maintenance ? status.message || 'Servidor em manutenção.' : '';

  const bonus = $('status-bonus');
  if (status.bonus && !status.maintenance) {
    bonus.textContent = bonusText(status.bonus);
    bonus.title = `${status.bonus.name ?? ''} — até ${saoPauloDateTime(status.bonus.until)}`;
    bonus.classList.remove('hidden');
  } else {
    bonus.classList.add('hidden');
    bonus.textContent = '';
    bonus.removeAttribute('title');
  }

  if (state.install) renderInstall();
  else if (gameFound() && diskOk()) render();
}

function newsItemHtml(item) {
  const kind = TAG_LABELS.has(item.tag) ? item.tag : 'news';
  const body = escapeHtml(item.body ?? '').replace(/\r?\n/g, '<br>');
  return (
    '<li class="news-item">' +
    `<div class="news-meta"><span class="tag ${kind}">${TAG_LABELS.get(kind)}</span>` +
    `<time datetime="${escapeHtml(item.date ?? '')}">${escapeHtml(newsDate(item.date))}</time></div>` +
    `<p class="news-title">${escapeHtml(item.title ?? '')}</p>` +
    `<p class="news-body">${body}</p>` +
    '</li>'
  );
}

function newsEmpty(text) {
  return `<li class="news-empty">${escapeHtml(text)}</li>`;
}

async function loadNews() {
  const list = $('news-list');
  const refresh = $('btn-refresh');
  refresh.classList.add('loading');
  let items;
  try {
    items = (await bridge.GetNews()) ?? [];
  } catch {
    list.innerHTML = newsEmpty('Não foi possível carregar as notícias.');
    return;
  } finally {
    refresh.classList.remove('loading');
  }
  if (!Array.isArray(items) || items.length === 0) {
    list.innerHTML = newsEmpty('Nenhuma notícia no momento.');
    return;
  }
  list.innerHTML = items.map(newsItemHtml).join('');
  list.scrollTop = 0;
}

// One update run (StartUpdate), or a verification of every file (VerifyFiles), shown the same way.
async function runUpdate(operation = 'StartUpdate') {
  const verifying = operation === 'VerifyFiles';
  state.run = { operation, verify: verifying, progress: null };
  // A continued run keeps the paused bar until its own progress arrives; only the pause goes.
  $('patch-rate').textContent = '';
  state.update = 'checking';
  state.updateMsg = verifying ? 'Verificando todos os arquivos do jogo.' : '';
  pauseRequested = false;
  render();

  let result;
  updatesInFlight++;
  syncPause();
  try {
    result = (await bridge[operation]()) ?? { ok: false, code: 'other' };
  } catch (reason) {
    result = { ok: false, code: 'other', error: reasonText(reason) };
  } finally {
    updatesInFlight--;
  }
  hideProgress();
  if (result.code === 'canceled' && !result.ok) showPaused();

  state.updateMsg = '';
  if (result.restarting) {
    state.update = 'restarting';
  } else if (result.ok) {
    state.update = 'ready';
    const updated = Number(result.updated) || 0;
    if (verifying) showToast(repairedText(updated));
    else if (updated > 0) showToast(updated === 1 ? '1 arquivo atualizado.' : `${updated} arquivos atualizados.`);
  } else if (result.code === 'canceled') {
    state.update = 'paused';
  } else if (result.code === 'offline') {
    state.update = 'offline';
    state.updateMsg = 'Não foi possível verificar atualizações.';
  } else {
    state.update = 'error';
    state.updateMsg = UPDATE_FAILURES.get(result.code) ?? UPDATE_FAILURES.get('other');
  }
  syncPause();
  render();
}

// A paused run keeps its bar at the fraction done, with what was done under it; a run paused
// before any progress shows none.
function showPaused() {
  const progress = state.run.progress;
  if (!progress) return;
  const bytes = progress.phase === 'downloading' ? Number(progress.bytes) || 0 : 0;
  const percent = bytes > 0 ? percentOf(Number(progress.bytesDone) || 0, bytes) : percentOf(progress.filesDone, progress.files);
  const done = bytes > 0 ? ` · ${sizePairText(Number(progress.bytesDone) || 0, bytes)}` : '';
  const counter = progress.selfUpdate === true ? '' : filesText(progress.filesDone, progress.files);
  const paused = state.run.verify ? 'Verificação pausada' : 'Pausado';
  showProgress(percent, counter, `${paused} em ${percent}%${done}`);
}

function filesText(done, files) {
  return `${groupDigits(done)}/${groupDigits(files)} arquivos`;
}

function repairedText(repaired) {
  if (repaired === 0) return 'Todos os arquivos estão íntegros.';
  return repaired === 1 ? '1 arquivo reparado.' : `${repaired} arquivos reparados.`;
}

// The run ends with the code "canceled" and keeps its partial files; "Continuar" starts the
// next run, which takes them up where they stopped.
async function pauseUpdate() {
  if (updatesInFlight === 0 || pauseRequested) return;
  pauseRequested = true;
  syncPause();
  try {
    await bridge.CancelUpdate();
  } catch (reason) {
    pauseRequested = false;
    syncPause();
    showToast(`Não foi possível pausar: ${reasonText(reason)}`, true);
  }
}

function onPatchProgress(progress) {
  if (updatesInFlight === 0 || !progress) {
    // A paused run's bar stays where the run stopped.
    if (state.update !== 'paused') hideProgress();
    return;
  }
  const files = Number(progress.files) || 0;
  const filesDone = Number(progress.filesDone) || 0;
  const verify = progress.verify === true && !state.run.verify;
  if (verify) state.run.verify = true;
  if (progress.phase === 'checking' && files > 0) {
    state.run.progress = { ...progress, files, filesDone };
    showProgress(percentOf(filesDone, files), filesText(filesDone, files));
    if (verify) render();
    syncPause();
    return;
  }
  if (progress.phase !== 'downloading') {
    hideProgress();
    if (verify) render();
    return;
  }
  state.run.progress = { ...progress, files, filesDone };
  const bytes = Number(progress.bytes) || 0;
  const bytesDone = Number(progress.bytesDone) || 0;
  const percent = percentOf(bytesDone, bytes);
  // The launcher's own replacement counts no game files: its bytes take the counter's place.
  const counter = progress.selfUpdate === true ? sizePairText(bytesDone, bytes) : filesText(filesDone, files);
  showProgress(percent, `${counter} · ${percent}%`, speedLine(progress));
  if (state.update !== 'downloading' || verify) {
    state.update = 'downloading';
    render();
  }
  syncPause();
}

async function onPlayClick() {
  if (!state.canPlay) return;
  if (state.install) {
    await runInstall();
    return;
  }
  if (state.update === 'paused') {
    await runUpdate(state.run.operation);
    return;
  }
  state.starting = true;
  setPlay(false, 'Iniciando…', true);
  let result;
  try {
    result = await bridge.Play();
  } catch (reason) {
    state.starting = false;
    showToast(reasonText(reason), true);
    if (!state.playing) render();
    return;
  } finally {
    state.starting = false;
  }
  if (result?.banned) {
    state.banned = true;
    show('btn-retry-update', false);
    setStatus('err', 'Banido', result.message ?? '');
    setPlay(false, 'Banido');
  }
}

function onGameState(game) {
  state.playing = game?.running === true;
  state.tunnel = state.playing || game?.tunnel === true;
  if (state.playing) {
    show('btn-retry-update', false);
    setPlay(false, 'Em jogo');
    setStatus('ok', 'Jogo em execução', 'Não feche o launcher enquanto joga.');
  } else {
    refreshStatus();
  }
}

async function runInstall() {
  if (installCallInFlight) return;
  installCallInFlight = true;
  let result;
  try {
    result = (await bridge.Install()) ?? {};
  } catch (reason) {
    result = { moved: false, error: reasonText(reason) };
  } finally {
    installCallInFlight = false;
  }
  await handleInstallResult(result);
}

async function chooseFolder() {
  if (installCallInFlight) return;
  installCallInFlight = true;
  let result;
  try {
    result = (await bridge.ChooseInstallFolder()) ?? {};
  } catch (reason) {
    result = { moved: false, error: reasonText(reason) };
  } finally {
    installCallInFlight = false;
  }
  if (!result.moved && !result.error) return;
  await handleInstallResult(result);
}

async function handleInstallResult(result) {
  if (result.error) {
    showToast(`Não foi possível instalar: ${result.error}`, true);
    renderInstall();
    return;
  }
  if (result.moved) {
    handedOver = true;
    show('btn-install-folder', false);
    setStatus('ok', 'Instalando o jogo', 'Abrindo o launcher na nova pasta…');
    setPlay(false, 'Reiniciando…', true);
    return;
  }
  state.installing = true;
  await runUpdate();
  if (state.update !== 'ready') return;

  try {
    state.startup = await bridge.CheckStartup();
  } catch (reason) {
    state.startup = { ...state.startup, gameFound: false, error: reasonText(reason) };
  }
  if (!gameFound()) {
    renderInstall();
    return;
  }
  state.install = false;
  state.installing = false;
  show('btn-install-folder', false);
  showToast('Jogo instalado.');
  // An installation may leave too little room to play: that is shown instead of the game.
  if (!showStartupFault()) render();
}

// ---------------------------------------------------------------------------------------------
// Settings dialog

const SEGMENTS = [
  { member: 'texture', labels: ['Baixa', 'Alta'] },
  { member: 'sight', labels: ['Perto', 'Médio', 'Longe'] },
  { member: 'sightChar', labels: ['Perto', 'Médio', 'Longe'] },
  { member: 'shape', labels: ['Baixo', 'Médio', 'Alto'] },
  { member: 'motionBlur', labels: ['Off', 'Baixo', 'Alto'] },
];

const SWITCHES = ['windowed', 'effects', 'shadow', 'bloom', 'glass', 'blood', 'showName', 'voice'];

// The download limit's choices in KiB per second (0: none); 1 MB/s is 1024 KiB/s.
const LIMITS = [0, 1024, 2048, 5120, 10240];

const limitFormat = new Intl.NumberFormat('pt-BR', { maximumFractionDigits: 2 });

// Units switch at 1000 KB/s, as the speed under the bar does.
function limitLabel(kibPerSecond) {
  if (kibPerSecond === 0) return 'Sem limite';
  if (kibPerSecond < 1000) return `${limitFormat.format(kibPerSecond)} KB/s`;
  return `${limitFormat.format(kibPerSecond / 1024)} MB/s`;
}

let settingsLoading = false;
let settingsSaving = false;

const settingsOpen = () => !$('settings').classList.contains('hidden');

function pressSegment(container, value) {
  for (const button of container.querySelectorAll('button')) {
    button.setAttribute('aria-pressed', String(Number(button.dataset.value) === value));
  }
}

// The limit's segments: the fixed choices, and the stored value in its place when it is none of
// them, so that saving keeps it.
function fillLimit(settings) {
  const known = typeof settings.downloadLimit === 'number' && settings.downloadLimit >= 0;
  show('limit-field', known);
  const container = $('seg-downloadLimit');
  if (!known) {
    container.replaceChildren();
    return;
  }
  const values = LIMITS.includes(settings.downloadLimit) ? LIMITS : [...LIMITS, settings.downloadLimit].sort((a, b) => a - b);
  container.replaceChildren(
    ...values.map((value) => {
      const button = document.createElement('button');
      button.type = 'button';
      button.textContent = limitLabel(value);
      button.dataset.value = String(value);
      button.addEventListener('click', () => pressSegment(container, value));
      return button;
    }),
  );
  pressSegment(container, settings.downloadLimit);
}

// Tab and Shift+Tab go round the dialog's own controls; focus never reaches the page behind it.
function keepFocusInDialog(event) {
  if (event.key !== 'Tab' || !settingsOpen()) return;
  const focusable = [...$('settings').querySelectorAll('button, input, select')].filter(
    (element) => !element.disabled && element.getClientRects().length > 0,
  );
  if (focusable.length === 0) return;
  const first = focusable[0];
  const last = focusable.at(-1);
  const at = focusable.indexOf(document.activeElement);
  if (at < 0 || (event.shiftKey && at === 0) || (!event.shiftKey && at === focusable.length - 1)) {
    event.preventDefault();
    (event.shiftKey ? last : first).focus();
  }
}

function setupSettings() {
  $('btn-settings').addEventListener('click', openSettings);
  $('btn-verify').addEventListener('click', verifyFiles);
  document.addEventListener('keydown', keepFocusInDialog);
  $('settings-close').addEventListener('click', closeSettings);
  $('settings-cancel').addEventListener('click', closeSettings);
  $('settings').addEventListener('click', (event) => {
    if (event.target === event.currentTarget) closeSettings();
  });
  $('settings-form').addEventListener('submit', submitSettings);

  for (const { member, labels } of SEGMENTS) {
    const container = $(`seg-${member}`);
    container.replaceChildren(
      ...labels.map((label, value) => {
        const button = document.createElement('button');
        button.type = 'button';
        button.textContent = label;
        button.dataset.value = String(value);
        button.setAttribute('aria-pressed', 'false');
        button.addEventListener('click', () => pressSegment(container, value));
        return button;
      }),
    );
  }
}

// The part of a path after its last "/", or the whole text.
function lastPathPart(path) {
  const at = path.lastIndexOf('/');
  return at < 0 ? path : path.slice(at + 1);
}

function fillResolutions(settings, offered) {
  const current = `${settings.width}x${settings.height}`;
  const entries = offered.includes(current) ? offered : [current, ...offered];
  $('res').innerHTML = entries
    .map((entry) => {
      const text = escapeHtml(String(entry).replace('x', ' × '));
      const selected = entry === current ? ' selected' : '';
      return `<option value="${escapeHtml(entry)}"${selected}>${text}</option>`;
    })
    .join('');
}

function fillLinuxRunner(settings) {
  const linux = settings.platform === 'linux';
  show('linux-box', linux);
  if (!linux) return;
  const runner = settings.runner ?? {};
  const protonPath = runner.protonPath ?? '';
  const options = [...(settings.protonOptions ?? [])];
  if (protonPath !== '' && !options.includes(protonPath)) options.unshift(protonPath);
  const select = $('proton');
  select.innerHTML = options
    .map((path) => {
      const selected = path === protonPath ? ' selected' : '';
      return `<option value="${escapeHtml(path)}"${selected}>${escapeHtml(lastPathPart(path))}</option>`;
    })
    .join('');
  // No entry stands for an empty path (the runner's own default): select none, so that saving
  // without a choice keeps it empty instead of quietly taking the first entry.
  if (protonPath === '') select.selectedIndex = -1;
  $('prefix').value = runner.prefix ?? '';
}

async function openSettings() {
  if (settingsLoading || settingsOpen()) return;
  settingsLoading = true;
  let settings;
  let resolutions;
  try {
    [settings, resolutions] = await Promise.all([bridge.GetSettings(), bridge.GetResolutions()]);
  } catch (reason) {
    showToast(`Não foi possível ler ZKR_Launcher.ini: ${reasonText(reason)}`, true);
    return;
  } finally {
    settingsLoading = false;
  }
  if (settings === null || typeof settings !== 'object') {
    showToast('Não foi possível ler ZKR_Launcher.ini: resposta vazia do launcher', true);
    return;
  }
  state.settings = settings;

  fillResolutions(settings, Array.isArray(resolutions) ? resolutions : []);
  for (const id of SWITCHES) $(id).checked = settings[id] === true;
  for (const { member } of SEGMENTS) pressSegment($(`seg-${member}`), settings[member] ?? 0);
  fillLinuxRunner(settings);
  fillLimit(settings);
  $('btn-verify').disabled = !canVerify();

  $('settings').classList.remove('hidden');
  $('res').focus();
}

function closeSettings() {
  if (!settingsOpen()) return;
  $('settings').classList.add('hidden');
  $('btn-settings').focus({ preventScroll: true });
}

async function submitSettings(event) {
  event.preventDefault();
  if (settingsSaving || !state.settings) return;

  const record = structuredClone(state.settings);
  const [width, height] = $('res').value.split('x');
  record.width = Number.parseInt(width, 10);
  record.height = Number.parseInt(height, 10);
  for (const id of SWITCHES) record[id] = $(id).checked;
  for (const { member } of SEGMENTS) {
    const pressed = $(`seg-${member}`).querySelector('button[aria-pressed="true"]');
    record[member] = pressed ? Number(pressed.dataset.value) : 0;
  }
  record.autoStart = false;
  const limit = $('seg-downloadLimit').querySelector('button[aria-pressed="true"]');
  if (limit) record.downloadLimit = Number(limit.dataset.value);
  if (record.platform === 'linux') {
    record.runner = { ...(state.settings.runner ?? {}), protonPath: $('proton').value, prefix: $('prefix').value.trim() };
  }

  settingsSaving = true;
  try {
    await bridge.SaveSettings(record);
  } catch (reason) {
    showToast(`Não foi possível salvar: ${reasonText(reason)}`, true);
    return;
  } finally {
    settingsSaving = false;
  }
  closeSettings();
  showToast('Configurações salvas.');
}

// A verification needs a client to check and nothing else under way.
function canVerify() {
  return gameFound() && !state.install && !state.playing && !state.starting && updatesInFlight === 0 && state.update !== 'restarting';
}

function verifyFiles() {
  if (!canVerify()) return;
  closeSettings();
  runUpdate('VerifyFiles');
}

// ---------------------------------------------------------------------------------------------
// Window

// The title bar moves the window: in the GTK and Windows windows a primary-button press on the
// bar (not on one of its buttons) asks the shell to start the move.
function wireDragRegion() {
  const bar = document.querySelector('[data-drag-region]');
  bar.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || event.target.closest('button')) return;
    const webview = window.chrome?.webview;
    if (webview) webview.postMessage(JSON.stringify({ drag: true }));
    else window.webkit?.messageHandlers?.qorDrag?.postMessage('');
  });
}

// Window controls answer nothing the page needs; a failure is only worth a console line.
function fireAndForget(operation) {
  bridge[operation]().catch((reason) => console.warn(`${operation}: ${reasonText(reason)}`));
}

// ---------------------------------------------------------------------------------------------
// Motion

// The banner's embers and the play button's sheen run for a while after the page
// loads, after each touch of the pointer or the keyboard and when the window comes back; then
// the page holds still (the "lively" class goes), and nothing moves while the window is hidden
// or minimised. The launcher sits beside the game for hours: at rest it must cost nothing.
const MOTION_MS = 8000;

function wireMotion() {
  const root = document.documentElement;
  let stillAt = 0;
  let timer = null;

  const still = () => {
    clearTimeout(timer);
    timer = null;
    root.classList.remove('lively');
  };
  // One timer at a time: a stream of pointer moves only pushes the deadline further.
  const checkStill = () => {
    const left = stillAt - Date.now();
    if (left > 0) timer = setTimeout(checkStill, left);
    else still();
  };
  const wake = () => {
    if (document.visibilityState === 'hidden') return;
    stillAt = Date.now() + MOTION_MS;
    root.classList.add('lively');
    timer ??= setTimeout(checkStill, MOTION_MS);
  };

  document.addEventListener('visibilitychange', () => (document.visibilityState === 'hidden' ? still() : wake()));
  for (const name of ['pointermove', 'pointerdown', 'keydown']) {
    document.addEventListener(name, wake, { passive: true });
  }
  // A window manager may keep a minimised window's page visible; the shell says so itself.
  bridge.on('shell:window', (event) => (event?.state === 'minimized' ? still() : wake()));
  wake();
}

// ---------------------------------------------------------------------------------------------
// Load

async function init() {
  const found = findBridge();
  bridge = found.bridge;
  show('demo-mark', found.substitute);
  wireMotion();

  $('btn-min').addEventListener('click', () => fireAndForget('Minimize'));
  $('btn-close').addEventListener('click', () => fireAndForget('Close'));
  $('btn-folder').addEventListener('click', () => fireAndForget('OpenClientFolder'));
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && settingsOpen()) closeSettings();
  });
  setupSettings();
  wireDragRegion();

  $('btn-play').addEventListener('click', onPlayClick);
  $('btn-retry-update').addEventListener('click', () => runUpdate());
  $('btn-pause').addEventListener('click', pauseUpdate);
  $('btn-refresh').addEventListener('click', () => loadNews());
  $('btn-install-folder').addEventListener('click', chooseFolder);

  try {
    state.startup = (await bridge.CheckStartup()) ?? { gameFound: false, diskOk: true, error: '' };
  } catch (reason) {
    state.startup = { gameFound: false, diskOk: true, error: reasonText(reason) };
  }
  const startup = state.startup;
  state.install = !gameFound() && Boolean(startup.installDir);

  if (state.install) renderInstall();
  else showStartupFault();

  loadNews();
  bridge.on('patch:progress', onPatchProgress);
  bridge.on('game:state', onGameState);

  await refreshStatus();
  pollStatus();

  if (gameFound() && diskOk()) runUpdate();
  else if (state.install && startup.installPending) runInstall();
}

init();
