#!/usr/bin/env node
// The live page's terminal in a real browser, under the relay's console
// protocol: paneld serves the page, scripts/console-sim.py plays a board's
// console on a pseudo-terminal, and a relay speaking board-console.1 relays
// it (here a small one in this test, FakeConsoleRelay). Checked on xterm.js's
// buffer: the boot log's colours ("[  OK  ]" green, "FAILED" red), the
// countdown's backspaces and the progress bar's carriage returns drawn in
// place; keys reach the device as typed ("help" and Enter as "help\r",
// Ctrl-C as 0x03, a paste as one message) and the device's backspace echo
// erases; the relay's refusal of a DTR pulse turns that button off with its
// reason. The readings still come from the decoded text, a character cut
// between two messages whole. A page opened late, with the relay's history,
// shows the same screen, in the view chosen on the first page, and its
// divider comes from the relay's live event.
//
// Usage: console_page_test.js SCREENSHOT.png   (PANELD_BIN and
// BOARD_SOURCE_DIR come from CTest). Runs inside network and process
// namespaces of its own, so that port 80 and the relay port are private.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const tty = require('node:tty');

const {
  Program,
  env,
  sleep,
  waitForPage,
  waitForFile,
  expectOnPage,
  watchForProblems,
  launchBrowser,
  runBrowserTest,
} = require('./browser_harness.js');

const OVERALL_LIMIT_MS = 90000;   // the whole test, however it goes
const STEP_LIMIT_MS = 15000;      // one thing becoming visible on the page
const STOP_LIMIT_MS = 5000;       // a browser closing
const RELAY_PORT = 8082;          // the page's default relay port
const PROTOCOL = 'board-console.1';
const HISTORY_MAX = 64 * 1024;    // what the fake relay keeps, as a relay's -r does
const HISTORY_PIECE = 1000;       // its replay comes in several messages, as a relay's does
const PROMPT = 'root@simboard:~#';
const NO_MODEM_LINES = 'the device has no modem lines (a pseudo-terminal?)';

// ------------------------------------------------------------ the relay

// The relay side of board-console.1 as a pseudo-terminal gets it: device
// bytes as binary messages, hello, port, history and live events, requests
// answered (the modem lines and BREAK refused, as on a pseudo-terminal),
// and, with writes, the clients' binary messages written to the device and
// kept in `written`. Other clients get nothing: the page must offer the
// protocol.
class FakeConsoleRelay {
  constructor(device) {
    const { WebSocketServer } = require(path.join(__dirname, '..', 'node', 'node_modules', 'ws'));
    this.device = device;
    this.fd = -1;
    this.history = Buffer.alloc(0);
    this.written = Buffer.alloc(0);
    this.messages = [];   // the clients' messages for the device, each whole
    this.clients = new Set();
    this.server = new WebSocketServer({
      host: '127.0.0.1',
      port: RELAY_PORT,
      handleProtocols: (offered) => (offered.has(PROTOCOL) ? PROTOCOL : false),
    });
    this.server.on('connection', (socket) => this.join(socket));
    this.listening = new Promise((resolve) => this.server.on('listening', resolve));
  }

  join(socket) {
    if (socket.protocol !== PROTOCOL) {
      socket.close(1008, 'this test relay speaks board-console.1 only');
      return;
    }
    const event = (fields) => socket.send(JSON.stringify(fields));
    event({ event: 'hello', protocol: PROTOCOL, write: true });
    // The port opens with the first client, as the relay's does; the
    // simulated board boots then.
    if (this.fd < 0) this.openPort();
    event({ event: 'port', state: 'open' });
    if (this.history.length > 0) {
      event({ event: 'history', bytes: this.history.length });
      for (let at = 0; at < this.history.length; at += HISTORY_PIECE) {
        socket.send(this.history.subarray(at, at + HISTORY_PIECE), { binary: true });
      }
    }
    event({ event: 'live' });
    this.clients.add(socket);
    socket.on('close', () => this.clients.delete(socket));
    socket.on('message', (data, isBinary) => {
      if (isBinary) {
        this.messages.push(Buffer.from(data));
        this.written = Buffer.concat([this.written, data]);
        fs.writeSync(this.fd, data);
        return;
      }
      let request;
      try {
        request = JSON.parse(data.toString());
      } catch {
        event({ event: 'error', why: 'not a JSON object' });
        return;
      }
      if (request.do === 'pulse' || request.do === 'lines') {
        event({ event: 'answer', do: request.do, ok: false, why: NO_MODEM_LINES });
      } else if (request.do === 'break') {
        event({ event: 'answer', do: 'break', ok: false, why: 'the device cannot send a break (a pseudo-terminal?)' });
      } else {
        event({ event: 'error', why: `unknown do: ${request.do}` });
      }
    });
  }

  openPort() {
    this.fd = fs.openSync(this.device, fs.constants.O_RDWR | fs.constants.O_NOCTTY);
    this.port = new tty.ReadStream(this.fd);
    this.port.setRawMode(true);
    this.port.on('data', (bytes) => this.fromDevice(bytes));
  }

  // Bytes as the device sent them: to every client and into the history.
  fromDevice(bytes) {
    this.history = Buffer.concat([this.history, bytes]);
    if (this.history.length > HISTORY_MAX) this.history = this.history.subarray(-HISTORY_MAX);
    for (const socket of this.clients) socket.send(bytes, { binary: true });
  }

  close() {
    for (const socket of this.clients) socket.terminate();
    this.server.close();
    if (this.port) this.port.destroy();
  }
}

// ------------------------------------------------------------ page checks

// The terminal's buffer, each row as its text without trailing blanks (a
// blank written, as over an erased character, and a cell never written look
// alike on a screen), the empty rows at its end left out.
function terminalRows(page) {
  return page.evaluate(() => {
    const buffer = document.getElementById('terminal').xterm.buffer.active;
    const rows = [];
    for (let y = 0; y < buffer.length; y += 1) rows.push(buffer.getLine(y).translateToString(true).trimEnd());
    while (rows.length > 0 && rows[rows.length - 1] === '') rows.pop();
    return rows;
  });
}

// Waits until a row of the terminal is `text` (a string) or matches it (a
// pattern); returns the rows then.
async function terminalShows(page, text) {
  const pattern = typeof text === 'string' ? null : text.source;
  await expectOnPage(`the terminal row ${text}`, page.waitForFunction(
    ([wanted, source]) => {
      const buffer = document.getElementById('terminal').xterm.buffer.active;
      for (let y = 0; y < buffer.length; y += 1) {
        const row = buffer.getLine(y).translateToString(true).trimEnd();
        if (source ? new RegExp(source).test(row) : row === wanted) return true;
      }
      return false;
    }, [pattern ? null : text, pattern], { timeout: STEP_LIMIT_MS })).catch(async (error) => {
    const rows = await terminalRows(page).catch(() => ['(unreadable)']);
    throw new Error(`${error.message}; the terminal's rows:\n${rows.join('\n')}`);
  });
  return terminalRows(page);
}

// The foreground of the cell at `x` on the first row that starts with
// `start`: its palette colour (0-15), or 'default'.
function foregroundAt(page, start, x) {
  return page.evaluate(([prefix, column]) => {
    const buffer = document.getElementById('terminal').xterm.buffer.active;
    for (let y = 0; y < buffer.length; y += 1) {
      const line = buffer.getLine(y);
      if (!line.translateToString(true).startsWith(prefix)) continue;
      const cell = line.getCell(column);
      return cell.isFgDefault() ? 'default' : cell.isFgPalette() ? cell.getFgColor() : `rgb ${cell.getFgColor()}`;
    }
    return 'no such row';
  }, [start, x]);
}

async function waitFor(what, condition) {
  const deadline = Date.now() + STEP_LIMIT_MS;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`${what} did not happen`);
    await sleep(20);
  }
}

// ------------------------------------------------------------ the test

async function run(work, screenshot) {
  const { chromium } = require(path.join(__dirname, '..', 'node', 'node_modules', 'playwright-core'));
  const source = env('BOARD_SOURCE_DIR');
  const device = path.join(work, 'ttyCONSOLE');
  // The board at pace 0: its boot comes at once.
  new Program('console-sim', ['python3', path.join(source, 'scripts', 'console-sim.py'), device, '0']);
  await waitForFile(device);
  const relay = new FakeConsoleRelay(device);
  await relay.listening;
  new Program('paneld', [env('PANELD_BIN'), path.join(source, 'panel')], { board: true });
  await waitForPage('http://localhost/');

  const context = await launchBrowser(chromium, path.join(work, 'profile'));
  try {
    const page = context.pages()[0] || await context.newPage();
    const problems = [];
    watchForProblems(page, 'http://localhost/', problems);
    await page.goto('http://localhost/');
    await expectOnPage('the console protocol', page.waitForSelector(
      `#connection[data-state="open"][data-console="${PROTOCOL}"]`, { timeout: STEP_LIMIT_MS }));
    assert.equal(await page.getAttribute('#view-terminal', 'aria-pressed'), 'false', 'the line view comes first');
    await page.click('#view-terminal');
    assert.equal(await page.isVisible('#terminal'), true);
    assert.equal(await page.isVisible('#console'), false);

    // The boot as a terminal draws it.
    let rows = await terminalShows(page, PROMPT);
    for (const row of ['Hit any key to stop autoboot:  0', 'Loading kernel [####################] 100%',
      '[  OK  ] Started Journal Service.', '[FAILED] Failed to start Bluetooth service.']) {
      assert.ok(rows.includes(row), `the row "${row}" in:\n${rows.join('\n')}`);
    }
    assert.ok(rows.every((r) => !/[\x00-\x1f]|\[0;32m/.test(r)), 'no control bytes or codes shown as text');
    assert.equal(rows.filter((r) => r.startsWith('Loading kernel')).length, 1, 'the progress bar drawn in one row');
    assert.deepEqual(
      [await foregroundAt(page, '[  OK  ]', 0), await foregroundAt(page, '[  OK  ]', 3),
        await foregroundAt(page, '[FAILED]', 1)],
      ['default', 2, 1], 'the brackets plain, OK green, FAILED red');

    // Keys as typed: "help" and Enter, then a word whose last letter the
    // device's echo erases, then Ctrl-C; a paste goes as one message.
    await expectOnPage('the terminal taking keys', page.waitForFunction(
      () => !document.getElementById('terminal').xterm.options.disableStdin, null, { timeout: STEP_LIMIT_MS }));
    await page.click('#terminal');
    await page.keyboard.type('help');
    await page.keyboard.press('Enter');
    await waitFor('help\\r reaching the device', () => relay.written.toString().endsWith('help\r'));
    assert.equal(relay.written.toString(), 'help\r', 'the keys, each as typed, Enter as CR');
    rows = await terminalShows(page, /^commands: help/);
    assert.ok(rows.includes(`${PROMPT} help`), rows.join('\n'));
    await page.keyboard.type('uptimx');
    await page.keyboard.press('Backspace');
    await terminalShows(page, `${PROMPT} uptim`);
    await page.keyboard.press('Control+C');
    await waitFor('Ctrl-C reaching the device', () => relay.written.at(-1) === 0x03);
    await terminalShows(page, `${PROMPT} uptim^C`);
    assert.deepEqual([...relay.written.subarray(-2)], [0x7f, 0x03], 'Backspace as DEL, Ctrl-C as 0x03');
    // The readings come from the decoded text: a line whose "°" the relay
    // cut between two messages, and (below) uptime's load average.
    relay.fromDevice(Buffer.from('\r\nT=21.5\xc2', 'latin1'));
    relay.fromDevice(Buffer.from('\xb0C\r\n', 'latin1'));
    await terminalShows(page, 'T=21.5°C');
    await expectOnPage('a tile for T', page.waitForSelector('.tile[data-series="T"]', { timeout: STEP_LIMIT_MS }));
    assert.equal(await page.locator('#console .row.data .text', { hasText: 'T=21.5°C' }).count(), 1,
      'the line view decodes the character whole');

    const before = relay.messages.length;
    await page.evaluate(() => document.getElementById('terminal').xterm.paste('uptime\r'));
    await waitFor('the paste reaching the device', () => relay.messages.length > before);
    assert.deepEqual(relay.messages.slice(before).map(String), ['uptime\r'], 'a paste as one message');
    await terminalShows(page, /^ \d\d:\d\d:\d\d up \d+ min/);

    await expectOnPage('a tile for the load average',
      page.waitForSelector('.tile[data-series="average"]', { timeout: STEP_LIMIT_MS }));
    // The modem lines: the relay refuses, and the button says why.
    await page.click('#pulse-dtr');
    await expectOnPage('the refused pulse', page.waitForSelector('#pulse-dtr:disabled', { timeout: STEP_LIMIT_MS }));
    assert.equal(await page.getAttribute('#pulse-dtr', 'title'), `The relay refused: ${NO_MODEM_LINES}`);
    assert.equal(await page.textContent('#line-note'), `The relay refused: ${NO_MODEM_LINES}`);
    assert.equal(await page.isEnabled('#send-break'), true, 'BREAK was not refused');
    const screen = await terminalRows(page);
    assert.equal(await page.locator('.live-divider').count(), 0, 'no divider without history');

    // A page opened late: the relay's history first, the same screen, and
    // the divider where the relay said its live stream begins.
    const late = await context.newPage();
    const lateProblems = [];
    watchForProblems(late, 'http://localhost/', lateProblems);
    await late.goto('http://localhost/');
    await expectOnPage('the divider', late.waitForSelector('#terminal .live-divider', { timeout: STEP_LIMIT_MS }));
    assert.equal(await late.getAttribute('#view-terminal', 'aria-pressed'), 'true', 'the view chosen is remembered');
    assert.deepEqual(await terminalRows(late), screen, 'the late page\'s screen');
    const markers = await late.evaluate(() => document.getElementById('terminal').xterm.markers.map((m) => m.line));
    assert.deepEqual(markers, [screen.length - 1], 'the divider at the last row of the history');
    await late.click('#terminal');
    await late.keyboard.type('colors');
    await late.keyboard.press('Enter');
    await terminalShows(late, /^ +black +red +green/);
    const lateRows = await terminalRows(late);
    assert.ok(lateRows.indexOf(`${PROMPT} colors`) === markers[0], 'the live keys on the history\'s last row');
    // The line view has the divider too, after the replayed lines.
    await late.click('#view-lines');
    const kinds = await late.locator('#console .row').evaluateAll((all) => all.map((r) => r.className));
    const divider = kinds.indexOf('row divider');
    assert.ok(divider > 0 && kinds.slice(0, divider).some((k) => k === 'row data replayed') &&
      kinds.slice(divider + 1).every((k) => !k.includes('replayed')), kinds.join('\n'));
    await late.close();
    assert.deepEqual(lateProblems, []);

    await page.screenshot({ path: screenshot, fullPage: true });
    assert.deepEqual(problems, []);
  } finally {
    await Promise.race([context.close(), sleep(STOP_LIMIT_MS)]);
    relay.close();
  }
}

runBrowserTest('console', OVERALL_LIMIT_MS, run);
