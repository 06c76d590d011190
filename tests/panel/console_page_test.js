#!/usr/bin/env node
// The live page's terminal in a real browser, under the relay's console
// protocol: paneld serves the page, scripts/console-sim.py plays a board's
// console on a pseudo-terminal (recording every byte that reaches it), and
// ttyrelay relays it with writes and history. Checked on xterm.js's buffer:
// the boot log's colours ("[  OK  ]" green, "FAILED" red), the countdown's
// backspaces and the progress bar's carriage returns drawn in place; keys
// reach the device as typed ("help" and Enter as "help\r", Ctrl-C as 0x03, a
// paste as one message) and the device's backspace echo erases; the relay's
// refusal of a DTR pulse turns that button off with its reason. The readings
// still come from the decoded text, a character that a slow line cut between
// two messages whole. A page opened late, with the relay's history, shows the
// same screen, in the view chosen on the first page, and its divider comes
// from the relay's live event. Last, a relay without the protocol (an older
// one, played by OlderRelay here): the page shows its text stream on the
// terminal and sends the keys as text, with no BREAK, modem lines or divider.
//
// Usage: console_page_test.js SCREENSHOT.png   (TTYRELAY_BIN, PANELD_BIN and
// BOARD_SOURCE_DIR come from CTest). Runs inside network and process
// namespaces of its own, so that port 80 and the relay port are private.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const tty = require('node:tty');

const {
  RELAY_PORT,
  Program,
  env,
  sleep,
  waitUntil,
  waitForPage,
  expectOnPage,
  watchForProblems,
  recordSent,
  launchBrowser,
  runBrowserTest,
  startRelay,
  startConsole,
} = require('./browser_harness.js');

const OVERALL_LIMIT_MS = 90000;   // the whole test, however it goes
const STEP_LIMIT_MS = 15000;      // one thing becoming visible on the page
const STOP_LIMIT_MS = 5000;       // a browser closing
const PROTOCOL = 'board-console.1';
const HISTORY_KIB = 64;           // far more than the console prints here
const GAP_MS = 20;                // the demo's packet pause, shorter than the sensor's byte time
const PROMPT = 'root@simboard:~#';
const NO_MODEM_LINES = 'the device has no modem lines (a pseudo-terminal?)';

// ------------------------------------------------------------ an older relay

// A relay from before the console protocol, as a page meets it: it names no
// subprotocol it does not know (it takes "chat", which the page also
// offers), sends the device's bytes as text messages and writes the text
// messages of its clients to the device, kept in `texts`.
class OlderRelay {
  constructor(device) {
    const { WebSocketServer } = require(path.join(__dirname, '..', 'node', 'node_modules', 'ws'));
    this.received = '';
    this.texts = [];
    this.clients = new Set();
    this.fd = fs.openSync(device, fs.constants.O_RDWR | fs.constants.O_NOCTTY);
    this.port = new tty.ReadStream(this.fd);
    this.port.setRawMode(true);
    this.port.on('data', (bytes) => {
      this.received += bytes.toString();
      for (const socket of this.clients) socket.send(bytes.toString());
    });
    this.server = new WebSocketServer({
      host: '127.0.0.1',
      port: RELAY_PORT,
      handleProtocols: (offered) => (offered.has('chat') ? 'chat' : false),
    });
    this.server.on('connection', (socket) => {
      this.clients.add(socket);
      socket.on('close', () => this.clients.delete(socket));
      socket.on('message', (data, isBinary) => {
        this.texts.push(isBinary ? { binary: data } : data.toString());
        if (!isBinary) fs.writeSync(this.fd, data);
      });
    });
    this.listening = new Promise((resolve) => this.server.on('listening', resolve));
  }

  close() {
    for (const socket of this.clients) socket.terminate();
    this.server.close();
    this.port.destroy();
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

const sentMessages = (page) => page.evaluate(() => window.sentMessages);
// The terminal's dividers, each a marker where a relay said its history ended.
const dividers = (page) => page.evaluate(() => document.getElementById('terminal').xterm.markers.length);

// ------------------------------------------------------------ the test

// The boot as a terminal draws it.
async function checkBoot(page) {
  const rows = await terminalShows(page, PROMPT);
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
}

// Keys as typed: "help" and Enter, then a word whose last letter the
// device's echo erases, then Ctrl-C; a paste goes as one message. The
// readings come from the decoded text: the sensor's "°", which its slow
// line sends a byte at a time, and uptime's load average.
async function checkKeys(page, sim) {
  await expectOnPage('the terminal taking keys', page.waitForFunction(
    () => !document.getElementById('terminal').xterm.options.disableStdin, null, { timeout: STEP_LIMIT_MS }));
  await page.click('#terminal');
  await page.keyboard.type('help');
  await page.keyboard.press('Enter');
  await waitUntil('help\\r reaching the device', () => sim.keys().toString().endsWith('help\r'));
  assert.equal(sim.keys().toString(), 'help\r', 'the keys, each as typed, Enter as CR');
  let rows = await terminalShows(page, /^commands: help/);
  assert.ok(rows.includes(`${PROMPT} help`), rows.join('\n'));
  await page.keyboard.type('uptimx');
  await page.keyboard.press('Backspace');
  await terminalShows(page, `${PROMPT} uptim`);
  await page.keyboard.press('Control+C');
  await waitUntil('Ctrl-C reaching the device', () => sim.keys().at(-1) === 0x03);
  await terminalShows(page, `${PROMPT} uptim^C`);
  assert.deepEqual([...sim.keys().subarray(-2)], [0x7f, 0x03], 'Backspace as DEL, Ctrl-C as 0x03');

  await page.keyboard.type('sensor');
  await page.keyboard.press('Enter');
  rows = await terminalShows(page, 'T=21.5°C');
  await expectOnPage('a tile for T', page.waitForSelector('.tile[data-series="T"]', { timeout: STEP_LIMIT_MS }));
  assert.equal(await page.locator('#console .row.data .text', { hasText: 'T=21.5°C' }).count(), 1,
    'the line view decodes the character whole');

  const before = (await sentMessages(page)).length;
  await page.evaluate(() => document.getElementById('terminal').xterm.paste('uptime\r'));
  await waitUntil('the paste reaching the device', () => sim.keys().toString().endsWith('uptime\r'));
  assert.deepEqual((await sentMessages(page)).slice(before), [{ binary: 'uptime\r' }], 'a paste as one message');
  await terminalShows(page, /^ \d\d:\d\d:\d\d up \d+ min/);
  await expectOnPage('a tile for the load average',
    page.waitForSelector('.tile[data-series="average"]', { timeout: STEP_LIMIT_MS }));
}

// A page opened late: the relay's history first, the same screen, and the
// divider where the relay said its live stream begins.
async function checkLatePage(context, screen) {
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
}

// The relay gives way to an older one on the same port: the page takes its
// text stream and sends the keys as text, with nothing of the protocol.
async function checkOlderRelay(page, sim, relay) {
  const dividersBefore = await dividers(page);
  assert.equal((await relay.stop('SIGINT')).code, 0, `ttyrelay after SIGINT:\n${relay.output}`);
  const older = new OlderRelay(sim.device);
  try {
    await older.listening;
    await expectOnPage('the older relay connected', page.waitForSelector(
      '#connection[data-state="open"][data-console=""]', { timeout: STEP_LIMIT_MS }));
    // The device boots again when the older relay opens it; a key during
    // the boot would stop its countdown.
    await waitUntil('the console\'s prompt through the older relay', () => /Welcome to[^]*# $/.test(older.received));
    assert.equal(await page.isHidden('#line-controls'), true, 'no BREAK or modem lines');
    assert.equal(await page.isHidden('#keyboard'), true, 'no keyboard holder');
    const keysBefore = sim.keys().length;
    await page.click('#terminal');
    await page.keyboard.type('help');
    await page.keyboard.press('Enter');
    await waitUntil('help\\r through the older relay',
      () => sim.keys().subarray(keysBefore).toString() === 'help\r');
    assert.deepEqual(older.texts, ['h', 'e', 'l', 'p', '\r'], 'the keys as text messages');
    await waitUntil('the older relay\'s help text', () => older.received.includes('commands: help'));
    await terminalShows(page, /^commands: help/);
    assert.equal(await dividers(page), dividersBefore, 'no divider: that relay does not say where history ends');
  } finally {
    older.close();
  }
}

async function run(work, screenshot) {
  const { chromium } = require(path.join(__dirname, '..', 'node', 'node_modules', 'playwright-core'));
  const sim = await startConsole(work);
  const relay = await startRelay(sim.device, ['-w', '-r', String(HISTORY_KIB), '--gap', String(GAP_MS)]);
  new Program('paneld', [env('PANELD_BIN'), path.join(env('BOARD_SOURCE_DIR'), 'panel')], { board: true });
  await waitForPage('http://localhost/');

  const context = await launchBrowser(chromium, path.join(work, 'profile'));
  try {
    const page = context.pages()[0] || await context.newPage();
    const problems = [];
    watchForProblems(page, 'http://localhost/', problems);
    await recordSent(page);
    await page.goto('http://localhost/');
    await expectOnPage('the console protocol', page.waitForSelector(
      `#connection[data-state="open"][data-console="${PROTOCOL}"]`, { timeout: STEP_LIMIT_MS }));
    assert.equal(await page.getAttribute('#view-terminal', 'aria-pressed'), 'false', 'the line view comes first');
    await page.click('#view-terminal');
    assert.equal(await page.isVisible('#terminal'), true);
    assert.equal(await page.isVisible('#console'), false);
    assert.equal(await page.isHidden('#keyboard'), true, 'every page types: no keyboard holder');

    await checkBoot(page);
    await checkKeys(page, sim);
    // The modem lines: the relay refuses, and the button says why.
    await page.click('#pulse-dtr');
    await expectOnPage('the refused pulse', page.waitForSelector('#pulse-dtr:disabled', { timeout: STEP_LIMIT_MS }));
    assert.equal(await page.getAttribute('#pulse-dtr', 'title'), `The relay refused: ${NO_MODEM_LINES}`);
    assert.equal(await page.textContent('#line-note'), `The relay refused: ${NO_MODEM_LINES}`);
    assert.equal(await page.isEnabled('#send-break'), true, 'BREAK was not refused');

    await checkLatePage(context, await terminalRows(page));
    await page.screenshot({ path: screenshot, fullPage: true });
    await checkOlderRelay(page, sim, relay);
    assert.deepEqual(problems, []);
  } finally {
    await Promise.race([context.close(), sleep(STOP_LIMIT_MS)]);
  }
}

runBrowserTest('console', OVERALL_LIMIT_MS, run);
