// The player's journeys on the real QorLauncher.exe, run under Wine and driven through its
// standard streams (--headless --stdio) as a page drives the window: the first start in a
// Downloads folder, an update with pause, limit and a kill, verify and repair, a self-update,
// Play through the relay and a second launch. The development operator (qor-devserver) runs
// natively on loopback at its default ports, which a development build's launcher reaches
// without any file beside it.
//
// Run by scripts/test-windows with these variables:
//   QOR_JOURNEY_LAUNCHER   the player's QorLauncher.exe, as packaged
//   QOR_JOURNEY_GAME       relay_game.exe, which stands in for the game
//   QOR_JOURNEY_DEVSERVER  the native qor-devserver
//   QOR_JOURNEY_WORK       an empty folder for the clients and logs
// and Wine's (WINEPREFIX and the rest) already set, its server running.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { after, afterEach, before, test } from 'node:test';

const launcherExe = process.env.QOR_JOURNEY_LAUNCHER;
const gameExe = process.env.QOR_JOURNEY_GAME;
const devserver = process.env.QOR_JOURNEY_DEVSERVER;
const work = process.env.QOR_JOURNEY_WORK;
const wine = process.env.WINE || 'wine';
if (!launcherExe || !gameExe || !devserver || !work) {
  throw new Error('set QOR_JOURNEY_LAUNCHER, QOR_JOURNEY_GAME, QOR_JOURNEY_DEVSERVER and QOR_JOURNEY_WORK');
}

// A development launcher's default operator: the devserver's default ports.
const ports = { api: 15200, login: 15000, game: 15100 };
// Every client lives under a parent with an accent: each path crosses into Windows as UTF-16.
const home = path.join(work, 'João');
const bigFileSize = 6 * 1024 * 1024;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Waits for `ready()` to be true (it may be async), at most `ms`; fails with `what`.
async function eventually(what, ready, ms = 60000) {
  const deadline = Date.now() + ms;
  for (;;) {
    if (await ready()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// ---- the operator -------------------------------------------------------------------------

// Writes a release's client folder: the game, its INI files, accented and large data, and the
// launcher as published (`launcher` bytes).
function writeRelease(folder, launcher, bigFile) {
  fs.mkdirSync(path.join(folder, 'data'), { recursive: true });
  fs.copyFileSync(gameExe, path.join(folder, 'Veyl.exe'));
  fs.writeFileSync(path.join(folder, 'Veyl_usa.ini'), '[GAME]\r\nExec=Veyl\r\n');
  fs.writeFileSync(
    path.join(folder, 'Server.ini'),
    '[LOGIN_SERVER]\r\nCOUNT=2\r\nIP_0=10.0.0.1\r\nPort_0=15000\r\nIP_1=10.0.0.2\r\nPort_1=15001\r\n',
  );
  fs.writeFileSync(path.join(folder, 'data', 'ação.dat'), 'acentuado');
  fs.writeFileSync(path.join(folder, 'data', 'mapa 01.dat'), bigFile);
  fs.writeFileSync(path.join(folder, 'QorLauncher.exe'), launcher);
}

class Operator {
  constructor(client) {
    this.client = client;
  }

  async start() {
    const log = fs.openSync(path.join(work, 'devserver.log'), 'a');
    this.process = spawn(
      devserver,
      ['--client', this.client, '--api-port', String(ports.api), '--login-port', String(ports.login),
        '--game-port', String(ports.game)],
      { stdio: ['ignore', 'pipe', log] },
    );
    fs.closeSync(log);
    const first = await new Promise((resolve, reject) => {
      const lines = readline.createInterface({ input: this.process.stdout });
      lines.once('line', resolve);
      this.process.once('exit', (code) => reject(new Error(`qor-devserver ended with ${code}; is a port of ${JSON.stringify(ports)} taken?`)));
    });
    assert.match(first, /"api"/, `qor-devserver said: ${first}`);
  }

  async stop() {
    if (!this.process || this.process.exitCode !== null) return;
    const ended = new Promise((resolve) => this.process.once('exit', resolve));
    this.process.kill('SIGTERM');
    await ended;
  }

  // Publishes another release: the operator restarts on the new folder, at the same ports.
  async publish(client) {
    await this.stop();
    this.client = client;
    await this.start();
  }
}

// ---- the launcher -------------------------------------------------------------------------

// One launcher started under Wine and the conversation on its standard streams. The streams
// outlive the process: a successor it starts (after an installation move or a self-update)
// inherits them and goes on answering on them.
class Launcher {
  constructor(exe, extraArgs = []) {
    this.exe = exe;
    this.pending = new Map();
    this.events = [];
    this.nextId = 1;
    const streams = fs.mkdtempSync(path.join(work, 'launcher-'));
    this.stderr = path.join(streams, 'stderr');
    // The streams are named pipes, as a Windows program's would be: Wine hands a successor the
    // pipes it inherits, but not the sockets Node would give a child.
    const input = path.join(streams, 'in');
    const output = path.join(streams, 'out');
    execFileSync('mkfifo', [input, output]);
    const err = fs.openSync(this.stderr, 'w');
    this.process = spawn('sh', ['-c', 'exec "$0" "$@" <"$QOR_IN" >"$QOR_OUT"', wine, exe,
      '--headless', '--stdio', ...extraArgs], {
      cwd: path.dirname(exe),
      stdio: ['ignore', 'ignore', err],
      env: { ...process.env, VEYL_CLIENT_DIR: '', QOR_IN: input, QOR_OUT: output },
    });
    fs.closeSync(err);
    this.input = fs.createWriteStream(input);
    this.input.on('error', () => {});
    this.exited = new Promise((resolve) => this.process.once('exit', (code) => resolve(code)));
    const lines = readline.createInterface({ input: fs.createReadStream(output) });
    lines.on('line', (line) => this.receive(line));
  }

  receive(line) {
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      this.events.push({ event: '(not JSON)', text: line });
      return;
    }
    if ('event' in message) {
      this.events.push({ event: message.event, payload: JSON.parse(message.text) });
      return;
    }
    const waiting = this.pending.get(message.id);
    if (!waiting) return;
    this.pending.delete(message.id);
    if (message.ok) {
      waiting.resolve(JSON.parse(message.text));
    } else {
      waiting.reject(new Error(`${waiting.op} was rejected: ${message.text}`));
    }
  }

  // One bound call, answered within `ms`.
  call(op, arg = null, ms = 120000) {
    const id = this.nextId++;
    const answer = new Promise((resolve, reject) => {
      this.pending.set(id, { op, resolve, reject });
      setTimeout(() => {
        if (this.pending.delete(id)) reject(new Error(`${op} had no answer within ${ms} ms`));
      }, ms).unref();
    });
    this.input.write(`${JSON.stringify({ id, op, arg })}\n`);
    return answer;
  }

  eventsNamed(name) {
    return this.events.filter((e) => e.event === name).map((e) => e.payload);
  }

  // Ends the conversation: the launcher closes as a window's close does.
  async close() {
    this.input.end();
    return this.exited;
  }

  // Ends the process at once, as a crash or a power cut would.
  kill() {
    this.process.kill('SIGKILL');
    return this.exited;
  }

  errors() {
    return fs.existsSync(this.stderr) ? fs.readFileSync(this.stderr, 'utf8') : '';
  }
}

// The launchers running under Wine now, by the Unix processes that carry them.
function runningLaunchers() {
  let out = '';
  try {
    out = execFileSync('pgrep', ['-f', 'QorLauncher\\.exe'], { encoding: 'utf8' });
  } catch {
    return 0;  // pgrep exits 1 when nothing matches
  }
  return out.split('\n').filter(Boolean).length;
}

// Files of `folder` (relative paths, "/"-separated) with their contents, the launcher's own
// state left out.
function clientFiles(folder) {
  const files = new Map();
  const walk = (relative) => {
    for (const entry of fs.readdirSync(path.join(folder, relative), { withFileTypes: true })) {
      const name = relative ? `${relative}/${entry.name}` : entry.name;
      if (entry.isDirectory()) {
        if (name !== 'userdata') walk(name);
      } else {
        files.set(name, fs.readFileSync(path.join(folder, name)));
      }
    }
  };
  walk('');
  return files;
}

// Every published file is in `client` with the published bytes.
function assertInstalled(client, release) {
  const installed = clientFiles(client);
  for (const [name, bytes] of clientFiles(release)) {
    if (name === 'Server.ini') continue;  // the launcher rewrites it at Play
    assert.ok(installed.has(name), `${name} is missing from ${client}`);
    assert.ok(installed.get(name).equals(bytes), `${name} differs from the release`);
  }
}

// ---- the journeys -------------------------------------------------------------------------

const launcherBytes = fs.readFileSync(launcherExe);
const release1 = path.join(work, 'release-1');
const release2 = path.join(work, 'release-2');
let operator;
const started = [];

function launch(exe, extraArgs) {
  const launcher = new Launcher(exe, extraArgs);
  started.push(launcher);
  return launcher;
}

before(async () => {
  fs.mkdirSync(home, { recursive: true });
  const bigFile = randomBytes(bigFileSize);
  writeRelease(release1, launcherBytes, bigFile);
  // Release 2 carries a new launcher: the same program with other bytes at its end.
  writeRelease(release2, Buffer.concat([launcherBytes, Buffer.from('\nrelease 2\n')]), bigFile);
  operator = new Operator(release1);
  await operator.start();
});

// Each journey leaves no launcher behind, even when it fails half-way: the next would hand over
// to it. Streams are closed first (the launcher closes), then whatever is left is ended.
async function endLaunchers() {
  for (const launcher of started.splice(0)) launcher.input.end();
  const deadline = Date.now() + 15000;
  while (runningLaunchers() > 0 && Date.now() < deadline) await sleep(200);
  try {
    execFileSync('pkill', ['-9', '-f', 'QorLauncher\\.exe']);
  } catch {
    // none left
  }
}

afterEach(endLaunchers);

after(async () => {
  await endLaunchers();
  await operator?.stop();
});

test('first start in a Downloads folder moves to "Qor Veyl" and installs there', async () => {
  const downloads = path.join(home, 'Downloads');
  fs.mkdirSync(downloads, { recursive: true });
  fs.writeFileSync(path.join(downloads, 'foto das férias.jpg'), randomBytes(1000));
  fs.writeFileSync(path.join(downloads, 'notas.txt'), 'lista de compras\n');
  const exe = path.join(downloads, 'QorLauncher.exe');
  fs.writeFileSync(exe, launcherBytes);

  const first = launch(exe);
  const startup = await first.call('CheckStartup');
  assert.equal(startup.gameFound, false);
  assert.match(startup.installDir, /[\\/]Downloads[\\/]Qor Veyl$/, JSON.stringify(startup));

  const installed = await first.call('Install');
  assert.deepEqual(installed, { moved: true });
  assert.equal(await first.exited, 0, first.errors());

  // The copy took over the same streams: it answers from its own folder.
  const target = path.join(downloads, 'Qor Veyl');
  const moved = await first.call('CheckStartup');
  assert.match(moved.clientDir, /[\\/]Qor Veyl$/, JSON.stringify(moved));
  assert.equal(moved.installPending, true);
  const update = await first.call('StartUpdate');
  assert.equal(update.ok, true, JSON.stringify(update));
  assertInstalled(target, release1);
  assert.equal((await first.call('CheckStartup')).gameFound, true);
  assert.ok(fs.existsSync(path.join(downloads, 'notas.txt')), 'the other files stay');
  assert.equal(runningLaunchers(), 1, 'exactly one launcher runs');

  first.input.end();
  await eventually('the launcher to close', () => runningLaunchers() === 0, 30000);
});

const client = path.join(home, 'Jogos', 'Veyl Online');

test('an update pauses, resumes, keeps the limit and survives a kill', async () => {
  fs.mkdirSync(client, { recursive: true });
  fs.writeFileSync(path.join(client, 'QorLauncher.exe'), launcherBytes);
  const exe = path.join(client, 'QorLauncher.exe');
  const big = path.join(client, 'data', 'mapa 01.dat');
  const partial = `${big}.qorpart`;
  const limitKiB = 512;

  let launcher = launch(exe);
  assert.equal((await launcher.call('CheckStartup')).gameFound, false);
  const settings = await launcher.call('GetSettings');
  await launcher.call('SaveSettings', { ...settings, downloadLimit: limitKiB });

  // Pause: the run answers "canceled" and its partial file stays.
  let run = launcher.call('StartUpdate');
  await eventually('bytes of the large file', () => fs.existsSync(partial) && fs.statSync(partial).size > 0);
  await launcher.call('CancelUpdate');
  const paused = await run;
  assert.equal(paused.code, 'canceled', JSON.stringify(paused));
  const kept = fs.statSync(partial).size;
  assert.ok(kept > 0 && kept < bigFileSize, `partial of ${kept} bytes kept`);

  // Resume, held to the limit: measured over the progress reports of a few seconds.
  launcher.events.length = 0;
  run = launcher.call('StartUpdate');
  await eventually('progress', () => launcher.eventsNamed('patch:progress').length > 0);
  const from = { at: Date.now(), bytes: fs.statSync(partial).size };
  await sleep(4000);
  const to = { at: Date.now(), bytes: fs.existsSync(partial) ? fs.statSync(partial).size : bigFileSize };
  assert.ok(from.bytes >= kept, 'the run went on from the partial file');
  const rate = (to.bytes - from.bytes) / ((to.at - from.at) / 1000) / 1024;
  assert.ok(rate > 0 && rate < limitKiB * 2, `${rate.toFixed(0)} KiB/s under a ${limitKiB} KiB/s limit`);

  // A kill in the middle; the next start finishes the update from where it stopped.
  assert.ok(fs.existsSync(partial), 'killed while the large file was under way');
  await launcher.kill();
  run.catch(() => {});
  await eventually('the killed launcher to go', () => runningLaunchers() === 0, 30000);
  launcher = launch(exe);
  const unlimited = await launcher.call('GetSettings');
  assert.equal(unlimited.downloadLimit, limitKiB, 'the limit was kept');
  await launcher.call('SaveSettings', { ...unlimited, downloadLimit: 0 });
  const finished = await launcher.call('StartUpdate');
  assert.equal(finished.ok, true, JSON.stringify(finished));
  assertInstalled(client, release1);
  const verified = await launcher.call('VerifyFiles');
  assert.deepEqual(verified, { ok: true, updated: 0, restarting: false });
  assert.equal(await launcher.close(), 0, launcher.errors());
});

test('verify finds a damaged file and repairs it', async () => {
  const exe = path.join(client, 'QorLauncher.exe');
  const damaged = path.join(client, 'data', 'ação.dat');
  const reference = path.join(work, 'time-reference');
  fs.copyFileSync(damaged, reference);
  execFileSync('touch', ['-r', damaged, reference]);
  fs.writeFileSync(damaged, 'ACENTUADO');  // same size, same time to the nanosecond: only a hash sees it
  execFileSync('touch', ['-r', reference, damaged]);

  const launcher = launch(exe);
  const plain = await launcher.call('StartUpdate');
  assert.deepEqual(plain, { ok: true, updated: 0, restarting: false }, 'trusted as unchanged');
  const verified = await launcher.call('VerifyFiles');
  assert.equal(verified.ok, true, JSON.stringify(verified));
  assert.equal(verified.updated, 1);
  assert.equal(fs.readFileSync(damaged, 'utf8'), 'acentuado');
  assert.equal(await launcher.close(), 0, launcher.errors());
});

test('Play starts the game, which reaches the operator through the relay', async () => {
  const exe = path.join(client, 'QorLauncher.exe');
  const outcome = path.join(client, 'relay-game.txt');
  fs.rmSync(outcome, { force: true });
  const launcher = launch(exe);
  const played = await launcher.call('Play');
  assert.deepEqual(played, { banned: false, message: '' });
  await eventually('the game to talk to the operator',
    () => fs.existsSync(outcome) && fs.readFileSync(outcome, 'utf8').endsWith('\n'));
  assert.equal(fs.readFileSync(outcome, 'utf8').trim(), 'echoed');
  // Supervised: the page hears that the game ran and that it has ended.
  await eventually('the game to end', () => launcher.eventsNamed('game:state').some((s) => s.running === false));
  assert.ok(launcher.eventsNamed('game:state').some((s) => s.running === true), 'running was reported');
  assert.match(fs.readFileSync(path.join(client, 'Server.ini'), 'utf8'), /IP_0=127\.0\.0\.1\r\n/);
  assert.equal(await launcher.close(), 0, launcher.errors());
});

test('a second launch hands over to the first and ends with 0', async () => {
  const exe = path.join(client, 'QorLauncher.exe');
  const first = launch(exe);
  await first.call('CheckStartup');
  const second = launch(exe);
  assert.equal(await second.exited, 0, second.errors());
  await eventually('the first to come to the front',
    () => first.eventsNamed('shell:window').some((w) => w.state === 'normal'));
  assert.equal(runningLaunchers(), 1);
  assert.equal(await first.close(), 0, first.errors());
});

test('a self-update swaps the launcher, restarts it, and the old file goes', async () => {
  const exe = path.join(client, 'QorLauncher.exe');
  await operator.publish(release2);
  const launcher = launch(exe);
  const update = await launcher.call('StartUpdate');
  assert.deepEqual(update, { ok: true, updated: 1, restarting: true });
  assert.equal(await launcher.exited, 0, launcher.errors());
  assert.ok(fs.readFileSync(exe).equals(fs.readFileSync(path.join(release2, 'QorLauncher.exe'))),
    'the new launcher is in place');

  // The successor answers on the same streams, and is up to date.
  const again = await launcher.call('StartUpdate');
  assert.deepEqual(again, { ok: true, updated: 0, restarting: false });
  await eventually('the old launcher file to go', () => !fs.existsSync(`${exe}.old`), 30000);
  assert.equal(runningLaunchers(), 1, 'one launcher runs');
  launcher.input.end();
  await eventually('the launcher to close', () => runningLaunchers() === 0, 30000);
});
