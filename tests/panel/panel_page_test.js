#!/usr/bin/env node
// End-to-end check of the board panel in a real browser: paneld serves the
// page, ttyrelay relays a pseudo-terminal that this test writes into, and
// headless Chromium shows the stream, the readings and the board state, and
// reconnects after the relay has been restarted.
//
// Usage: panel_page_test.js SCREENSHOT.png   (TTYRELAY_BIN, PANELD_BIN and
// BOARD_SOURCE_DIR come from CTest). Everything runs inside a network
// namespace of its own, so port 80 and the relay port are private to the test.
'use strict';

const assert = require('node:assert/strict');
const { spawn, spawnSync, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');

const OVERALL_LIMIT_MS = 50000;   // the whole test, however it goes
const START_LIMIT_MS = 10000;     // a server printing its ready line, paneld answering
const STEP_LIMIT_MS = 10000;      // one thing becoming visible on the page
const STOP_LIMIT_MS = 5000;       // a process ending after its signal
const RELAY_PORT = 8082;          // the page's default relay port
const CHROMIUM = '/usr/bin/chromium';

// ------------------------------------------------------------ namespace

// Runs this script again inside `unshare -n` and exits with its status.
function runInOwnNetworkNamespace() {
  const unshare = process.getuid() === 0 ? ['-n'] : ['-r', '-n'];
  const inner = spawnSync('unshare', [...unshare, '--', process.execPath, __filename, ...process.argv.slice(2)], {
    stdio: 'inherit',
    env: { ...process.env, PANEL_TEST_IN_NAMESPACE: '1' },
    timeout: OVERALL_LIMIT_MS + 10000,
  });
  if (inner.error) {
    console.error(`cannot enter a network namespace: ${inner.error.message}`);
    process.exit(1);
  }
  process.exit(inner.status ?? 1);
}

function prepareNamespace() {
  execFileSync('ip', ['link', 'set', 'lo', 'up']);
}

// ------------------------------------------------------------ processes

const started = new Set();

function env(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (run this test through ctest)`);
  return value;
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// A started program whose console is collected.
class Program {
  constructor(name, argv) {
    const emulator = (process.env.BOARD_EMULATOR || '').split(/\s+/).filter(Boolean);
    const words = [...emulator, ...argv];
    this.name = name;
    this.output = '';
    this.child = spawn(words[0], words.slice(1), { stdio: ['pipe', 'pipe', 'pipe'] });
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
    this.child.on('error', (error) => { this.output += `\n[${name}: ${error.message}]`; });
    for (const stream of [this.child.stdout, this.child.stderr]) {
      stream.setEncoding('utf8');
      stream.on('data', (text) => { this.output += text; });
    }
    started.add(this);
  }

  async waitForOutput(text) {
    const deadline = Date.now() + START_LIMIT_MS;
    while (!this.output.includes(text)) {
      if (this.child.exitCode !== null || this.child.signalCode !== null) {
        throw new Error(`${this.name} ended before printing "${text}":\n${this.output}`);
      }
      if (Date.now() > deadline) throw new Error(`${this.name} did not print "${text}":\n${this.output}`);
      await sleep(20);
    }
  }

  // Sends `signal` to this process only and waits for it to end; SIGKILL after the limit.
  async stop(signal = 'SIGTERM') {
    if (this.child.exitCode === null && this.child.signalCode === null) {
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
    if (program.child.exitCode === null) program.child.kill('SIGKILL');
  }
}

// Answers once paneld serves the page (a plain connect would leave a child
// of paneld waiting 5 s for a request).
async function waitForPage(url) {
  const deadline = Date.now() + START_LIMIT_MS;
  for (;;) {
    const status = await new Promise((resolve) => {
      http.get(url, (response) => {
        response.resume();
        resolve(response.statusCode);
      }).on('error', () => resolve(0));
    });
    if (status === 200) return;
    if (Date.now() > deadline) throw new Error(`paneld did not serve ${url} (last status ${status})`);
    await sleep(50);
  }
}

async function waitForFile(file) {
  const deadline = Date.now() + START_LIMIT_MS;
  while (!fs.existsSync(file)) {
    if (Date.now() > deadline) throw new Error(`${file} did not appear`);
    await sleep(20);
  }
}

// ------------------------------------------------------------ page checks

// Names what the page failed to show, instead of a bare timeout.
async function expectOnPage(what, waiting) {
  try {
    await waiting;
  } catch (error) {
    throw new Error(`the page did not show ${what}: ${error.message.split('\n')[0]}`);
  }
}

// A complete line, or with `open` the start of a line whose end is still to come.
function consoleHasLine(page, text, open = false) {
  return expectOnPage(`the console line "${text}"`, page.waitForFunction(
    ([wanted, rows]) => [...document.querySelectorAll(rows)].some((e) => e.textContent === wanted),
    [text, `#console .row.data${open ? '.open' : ':not(.open)'} .text`], { timeout: STEP_LIMIT_MS }));
}

function connectionState(page, state) {
  return expectOnPage(`the connection state "${state}"`,
    page.waitForSelector(`#connection[data-state="${state}"]`, { timeout: STEP_LIMIT_MS }));
}

function textMatches(page, selector, pattern) {
  return expectOnPage(`${selector} matching ${pattern}`, page.waitForFunction(
    ([sel, source]) => new RegExp(source).test(document.querySelector(sel).textContent),
    [selector, pattern.source], { timeout: STEP_LIMIT_MS }));
}

async function tileReading(page, name) {
  const tile = page.locator(`.tile[data-series="${name}"]`);
  return `${await tile.locator('.tile-value').textContent()}${await tile.locator('.tile-unit').textContent()}`;
}

// ------------------------------------------------------------ the test

async function startRelay(device) {
  const relay = new Program('ttyrelay', [env('TTYRELAY_BIN'), '-s', String(RELAY_PORT), '-t', device, '-b', '115200', '-h', 'local']);
  await relay.waitForOutput('Server Ready');
  return relay;
}

async function run(work, screenshot) {
  const { chromium } = require(path.join(__dirname, '..', 'node', 'node_modules', 'playwright-core'));

  const device = path.join(work, 'ttyDEVICE');
  // socat holds the pseudo-terminal's master side and copies what this test
  // writes to its standard input into it; ttyrelay opens the other side.
  const wire = new Program('socat', ['socat', '-u', 'STDIN', `PTY,link=${device},raw,echo=0`]);
  await waitForFile(device);
  const writeDevice = (text) => wire.child.stdin.write(text);

  let relay = await startRelay(device);
  new Program('paneld', [env('PANELD_BIN'), path.join(env('BOARD_SOURCE_DIR'), 'panel')]);
  await waitForPage('http://localhost/');

  const context = await chromium.launchPersistentContext(path.join(work, 'profile'), {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1280, height: 900 },
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run'],
  });
  try {
    const page = context.pages()[0] || await context.newPage();
    const problems = [];
    page.on('pageerror', (error) => problems.push(`script error: ${error.message}`));
    page.on('request', (request) => {
      if (!request.url().startsWith('http://localhost/')) problems.push(`request outside the board: ${request.url()}`);
    });
    page.on('response', (response) => {
      if (response.status() >= 400) problems.push(`HTTP ${response.status()} for ${response.url()}`);
    });

    await page.goto('http://localhost/');
    await connectionState(page, 'open');
    // The relay opens the serial port once a client has joined; bytes written
    // before that would wait in the pseudo-terminal and arrive in one burst.
    await relay.waitForOutput('TTY Service Running');

    // Two complete lines in one packet, a line cut by a pause (two packets:
    // the page shows the start, then completes it), and a line with a
    // character outside ASCII.
    writeDevice('T=21.50C H=40.0% P=1013.0hPa\r\nT=21.75C H=41.5% P=1012.5hPa\r\n');
    await consoleHasLine(page, 'T=21.75C H=41.5% P=1012.5hPa');
    writeDevice('T=22.00C H=4');
    await consoleHasLine(page, 'T=22.00C H=4', true);
    writeDevice('2.0% P=1011.0hPa\r\nprobe at 21.9 °C\r\n');
    await consoleHasLine(page, 'T=22.00C H=42.0% P=1011.0hPa');
    await consoleHasLine(page, 'probe at 21.9 °C');

    await expectOnPage('a tile for P', page.waitForSelector('.tile[data-series="P"]', { timeout: STEP_LIMIT_MS }));
    assert.deepEqual(
      await page.locator('.tile').evaluateAll((tiles) => tiles.map((t) => t.dataset.series)),
      ['T', 'H', 'P'], 'one tile per named value, in order of appearance');
    assert.equal(await tileReading(page, 'T'), '22.00C');
    assert.equal(await tileReading(page, 'H'), '42.0%');
    assert.equal(await tileReading(page, 'P'), '1011.0hPa');
    await textMatches(page, '#chart-caption', /^T — last 3 values/);

    await textMatches(page, '#status-relay', new RegExp(`^Running · port ${RELAY_PORT}$`));
    await textMatches(page, '#status-uptime', /^\d+ (d|h|min) /);
    await textMatches(page, '#status-load', /^\d+\.\d\d \/ \d+\.\d\d \/ \d+\.\d\d$/);
    await textMatches(page, '#status-memory', /^[\d.]+ \S+ \/ [\d.]+ \S+ \(\d+\u00a0%\)$/);

    // The relay goes away: the page says so, and the board state follows.
    const stopped = await relay.stop('SIGINT');
    assert.equal(stopped.code, 0, `ttyrelay after SIGINT:\n${relay.output}`);
    await connectionState(page, 'waiting');
    await textMatches(page, '#status-relay', new RegExp(`^(?!.*port ${RELAY_PORT}).+$`));

    // It comes back on the same port: the page reconnects by itself and
    // receives again.
    relay = await startRelay(device);
    await connectionState(page, 'open');
    await relay.waitForOutput('TTY Service Running');
    writeDevice('T=23.25C H=43.0% P=1010.5hPa\r\n');
    await consoleHasLine(page, 'T=23.25C H=43.0% P=1010.5hPa');
    assert.equal(await tileReading(page, 'T'), '23.25C');
    const events = await page.locator('#console .row.event .text').allTextContents();
    assert.equal(events.filter((e) => e.startsWith('Connected to')).length, 2, events.join('\n'));
    assert.equal(events.filter((e) => e.startsWith('Disconnected')).length, 1, events.join('\n'));

    await textMatches(page, '#status-relay', new RegExp(`port ${RELAY_PORT}`));
    await page.screenshot({ path: screenshot, fullPage: true });
    assert.deepEqual(problems, []);
  } finally {
    await Promise.race([context.close(), sleep(STOP_LIMIT_MS)]);
  }
}

async function main() {
  if (!process.env.PANEL_TEST_IN_NAMESPACE) runInOwnNetworkNamespace();
  const screenshot = path.resolve(process.argv[2] || 'panel.png');
  prepareNamespace();
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'panel-test-'));
  const overall = setTimeout(() => {
    console.error(`panel test: no result after ${OVERALL_LIMIT_MS} ms`);
    killEverythingNow();
    fs.rmSync(work, { recursive: true, force: true });
    process.exit(1);
  }, OVERALL_LIMIT_MS);
  const began = Date.now();
  let failed = false;
  try {
    await run(work, screenshot);
    console.log(`panel test passed in ${((Date.now() - began) / 1000).toFixed(1)} s; screenshot: ${screenshot}`);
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

main();
