// What the browser tests of the pages share: running the test inside network
// and process namespaces of its own, the programs it starts (their consoles
// kept, each stopped by its own PID), waits with limits that name what did
// not happen, Debian's Chromium as the browser, the board's programs (the
// relay, the simulated device console, a password file), and the test's
// frame: a scratch folder, an overall limit, the consoles of every program on
// a failure, and everything stopped however it ends.
'use strict';

const { spawn, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const os = require('node:os');
const path = require('node:path');

const START_LIMIT_MS = 10000;  // a program printing its ready line, paneld answering
const STOP_LIMIT_MS = 5000;    // a process ending after its signal
const STEP_LIMIT_MS = 15000;   // one thing happening that a test waits for
const RELAY_PORT = 8082;       // the page's default relay port
const CHROMIUM = '/usr/bin/chromium';
// Set in the environment of the test's second run, the one inside the namespaces.
const INSIDE = 'BROWSER_TEST_IN_NAMESPACES';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function env(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (run this test through ctest)`);
  return value;
}

const started = new Set();

// A started program whose console is collected; stopped by its own PID. A
// program of the board's build (`board`) runs through the cross build's
// emulator when there is one.
class Program {
  constructor(name, argv, options = {}) {
    const emulator = (process.env.BOARD_EMULATOR || '').split(/\s+/).filter(Boolean);
    const words = options.board ? [...emulator, ...argv] : argv;
    this.name = name;
    this.output = '';
    this.child = spawn(words[0], words.slice(1), { stdio: ['pipe', 'pipe', 'pipe'], cwd: options.cwd });
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
    this.child.on('error', (error) => { this.output += `\n[${name}: ${error.message}]`; });
    for (const stream of [this.child.stdout, this.child.stderr]) {
      stream.setEncoding('utf8');
      stream.on('data', (text) => { this.output += text; });
    }
    started.add(this);
  }

  running() {
    return this.child.exitCode === null && this.child.signalCode === null;
  }

  // Waits for `expected` (a text or a pattern) on the program's console.
  async waitForOutput(expected, limit = START_LIMIT_MS) {
    const printed = () => (typeof expected === 'string' ? this.output.includes(expected) : expected.test(this.output));
    const deadline = Date.now() + limit;
    while (!printed()) {
      if (!this.running()) throw new Error(`${this.name} ended before printing ${expected}:\n${this.output}`);
      if (Date.now() > deadline) throw new Error(`${this.name} did not print ${expected}:\n${this.output}`);
      await sleep(20);
    }
  }

  // Sends `signal` to this process only and waits for it to end; SIGKILL after the limit.
  async stop(signal = 'SIGTERM') {
    if (this.running()) {
      this.child.kill(signal);
      const late = setTimeout(() => this.child.kill('SIGKILL'), STOP_LIMIT_MS);
      await this.exited;
      clearTimeout(late);
    }
    started.delete(this);
    return this.exited;
  }
}

function killEverythingNow() {
  for (const program of started) {
    if (program.running()) program.child.kill('SIGKILL');
  }
}

// Answers once paneld serves `url` (a plain connect would leave a child of
// paneld waiting 5 s for a request) with the status expected: 401 where it
// asks for a sign-in. An https:// page is checked trusting only `ca`.
async function waitForPage(url, expected = 200, ca = undefined) {
  const deadline = Date.now() + START_LIMIT_MS;
  const client = url.startsWith('https:') ? https : http;
  for (;;) {
    const status = await new Promise((resolve) => {
      client.get(url, { ca }, (response) => {
        response.resume();
        resolve(response.statusCode);
      }).on('error', () => resolve(0));
    });
    if (status === expected) return;
    if (Date.now() > deadline) throw new Error(`paneld did not serve ${url} (last status ${status})`);
    await sleep(50);
  }
}

// Waits until `condition()` holds; the error names `what` did not happen.
async function waitUntil(what, condition, limit = STEP_LIMIT_MS) {
  const deadline = Date.now() + limit;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`${what} did not happen`);
    await sleep(20);
  }
}

async function waitForFile(file) {
  const deadline = Date.now() + START_LIMIT_MS;
  while (!fs.existsSync(file)) {
    if (Date.now() > deadline) throw new Error(`${file} did not appear`);
    await sleep(20);
  }
}

// Names what the page failed to show, instead of a bare timeout.
async function expectOnPage(what, waiting) {
  try {
    await waiting;
  } catch (error) {
    throw new Error(`the page did not show ${what}: ${error.message.split('\n')[0]}`);
  }
}

// Collects what must not happen on a page: script errors, requests to
// anything but the board it was opened from (or a blob it made), and HTTP
// errors.
function watchForProblems(page, origin, problems) {
  page.on('pageerror', (error) => problems.push(`script error: ${error.message}`));
  page.on('request', (request) => {
    const url = request.url();
    if (!url.startsWith(origin) && !url.startsWith(`blob:${origin}`)) problems.push(`request outside the board: ${url}`);
  });
  page.on('response', (response) => {
    if (response.status() >= 400) problems.push(`HTTP ${response.status()} for ${response.url()}`);
  });
}

// Records each message the page sends on a WebSocket in
// window.sentMessages: a text as itself, bytes as { binary: their text }.
// Set before the page loads.
function recordSent(page) {
  return page.addInitScript(() => {
    window.sentMessages = [];
    const send = WebSocket.prototype.send;
    WebSocket.prototype.send = function recorded(data) {
      window.sentMessages.push(typeof data === 'string' ? data : { binary: new TextDecoder().decode(data) });
      return send.call(this, data);
    };
  });
}

// ------------------------------------------------------------ the board

// ttyrelay on `device` at the page's default port, with `options`; returns
// once it is ready.
async function startRelay(device, options = []) {
  const relay = new Program('ttyrelay',
    [env('TTYRELAY_BIN'), '-s', String(RELAY_PORT), '-t', device, '-b', '115200', '-h', 'local', ...options],
    { board: true });
  await relay.waitForOutput('Server Ready');
  return relay;
}

// scripts/console-sim.py at pace 0 (its boot comes at once) on a
// pseudo-terminal linked in `work`; `keys()` returns every byte that
// reached the device so far, as the simulator records them.
async function startConsole(work) {
  const device = path.join(work, 'ttyCONSOLE');
  const keysFile = path.join(work, 'console-keys');
  fs.writeFileSync(keysFile, '');
  const simulator = path.join(env('BOARD_SOURCE_DIR'), 'scripts', 'console-sim.py');
  new Program('console-sim', ['python3', simulator, '--keys', keysFile, device, '0']);
  await waitForFile(device);
  return { device, keys: () => fs.readFileSync(keysFile) };
}

// A password file of `users`, each [name] or [name, "watch"] for one who may
// only watch, with a fresh random password each, hashed by openssl from its
// standard input; returns the passwords by name, which stay in this process.
function writePasswordFile(file, users) {
  const passwords = {};
  const lines = users.map(([name, role]) => {
    passwords[name] = crypto.randomBytes(12).toString('base64url');
    const hashed = spawnSync('openssl', ['passwd', '-6', '-stdin'],
      { input: `${passwords[name]}\n`, encoding: 'utf8' });
    if (hashed.status !== 0) throw new Error(`openssl passwd failed: ${hashed.stderr}`);
    return `${[name, hashed.stdout.trim(), ...(role ? [role] : [])].join(':')}\n`;
  });
  fs.writeFileSync(file, lines.join(''), { mode: 0o600 });
  return passwords;
}

function launchBrowser(chromium, profile, options = {}, extraArgs = []) {
  return chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1280, height: 900 },
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', ...extraArgs],
    ...options,
  });
}

// Runs the test script again inside `unshare -n -p` and exits with its status.
function runInOwnNamespaces(limitMs) {
  const own = ['-n', '-p', '--fork', '--mount-proc'];
  const unshare = process.getuid() === 0 ? own : ['-r', ...own];
  const script = require.main.filename;
  const inner = spawnSync('unshare', [...unshare, '--', process.execPath, script, ...process.argv.slice(2)], {
    stdio: 'inherit',
    env: { ...process.env, [INSIDE]: '1' },
    timeout: limitMs + 10000,
  });
  if (inner.error) {
    console.error(`cannot enter namespaces of its own: ${inner.error.message}`);
    process.exit(1);
  }
  process.exit(inner.status ?? 1);
}

// The test's frame: `run(work, screenshot)` inside namespaces of its own
// with the loopback up, within `limitMs`; exits with the outcome.
async function runBrowserTest(name, limitMs, run) {
  if (!process.env[INSIDE]) runInOwnNamespaces(limitMs);
  const screenshot = path.resolve(process.argv[2] || `${name}.png`);
  spawnSync('ip', ['link', 'set', 'lo', 'up'], { stdio: 'inherit' });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), `${name}-test-`));
  const overall = setTimeout(() => {
    console.error(`${name} test: no result after ${limitMs} ms`);
    killEverythingNow();
    fs.rmSync(work, { recursive: true, force: true });
    process.exit(1);
  }, limitMs);
  const began = Date.now();
  let failed = false;
  try {
    await run(work, screenshot);
    console.log(`${name} test passed in ${((Date.now() - began) / 1000).toFixed(1)} s; screenshot: ${screenshot}`);
  } catch (error) {
    failed = true;
    console.error(error.stack || String(error));
    for (const program of started) console.error(`--- ${program.name} console:\n${program.output}`);
  } finally {
    for (const program of [...started]) await program.stop();
    fs.rmSync(work, { recursive: true, force: true });
    clearTimeout(overall);
  }
  process.exit(failed ? 1 : 0);
}

module.exports = {
  RELAY_PORT,
  Program,
  env,
  sleep,
  waitUntil,
  waitForPage,
  waitForFile,
  recordSent,
  startRelay,
  startConsole,
  writePasswordFile,
  expectOnPage,
  watchForProblems,
  launchBrowser,
  runBrowserTest,
};
