#!/usr/bin/env node
// End-to-end check of the board panel in a real browser: paneld serves the
// page, ttyrelay relays a pseudo-terminal that this test writes into, and
// headless Chromium shows the stream, the readings and the board state,
// says why the relay is away (stopped, or refusing the page's host name) and
// reconnects after the relay has been restarted; the stream is shown as a
// hex dump and as text again. The relay then runs with --binary, whose
// messages a page shows as a hex dump, and with --lines, whose line longer
// than a packet the page shows as one line. Then the relay runs with
// writes and history on the simulated sensor: a command typed into the page
// is answered by the sensor, and a page opened late is shown what came before.
// Last, both servers ask for a sign-in (--auth): a browser with the user's
// credentials is shown who signed in, the stream, and the sensor's answer to
// a typed command through the relay, which takes the panel's session; a page
// of another origin in that browser is refused by the relay; and once the
// user's password changes, the page says to reload and sign in again.
// Then the same board over TLS: paneld serves HTTPS on port 443 and the
// relay wss://, with a certificate of a test authority that the browser
// trusts for this run by the server key's hash alone. The page, loaded over
// https://, opens its relay at wss:// with the session cookie (now Secure)
// and a typed command's answer comes back through it.
//
// Usage: panel_page_test.js SCREENSHOT.png   (the dark scheme goes to
// SCREENSHOT-dark.png; TTYRELAY_BIN, PANELD_BIN and
// BOARD_SOURCE_DIR come from CTest). Everything runs inside a network
// namespace of its own, so port 80 and the relay port are private to the test,
// and a process namespace of its own, so that status.sh lists this test's
// relays only, not those that run elsewhere on the machine.
'use strict';

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const {
  RELAY_PORT,
  Program,
  env,
  sleep,
  waitForPage,
  waitForFile,
  expectOnPage,
  watchForProblems,
  launchBrowser,
  runBrowserTest,
  startRelay,
  writePasswordFile,
} = require('./browser_harness.js');

const OVERALL_LIMIT_MS = 90000;   // the whole test, however it goes
const STEP_LIMIT_MS = 10000;      // one thing becoming visible on the page
const STOP_LIMIT_MS = 5000;       // a process ending after its signal
const SENSOR_INTERVAL_S = 0.6;    // above the relay's 0.5 s packet pause: one message per reading
const HISTORY_KIB = 4;            // far more than the lines the late page must see again
const FIRST_RETRY_MAX_MS = 600;   // the page's first wait, 500 ms, with its jitter of up to a fifth
const RETRY_GROWTH = 1.3;         // each wait doubles; jitter of a fifth either way leaves more than this
const WAITS_WATCHED = 4;          // 0.5 + 1 + 2 s of refusals, then the fourth wait is announced
// The options row's start for a relay started with -b 115200 and no line options.
const DEFAULT_LINE = '115200 8N1, no flow control · packets end at a 500 ms pause';
const USER = 'ann';
// A page of another origin: another loopback address, which the browser
// reaches like any other host.
const FOREIGN_ORIGIN = 'http://127.0.0.2:8000';

// ------------------------------------------------------------ page checks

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

function connectionCause(page, cause) {
  return expectOnPage(`the connection failure "${cause}"`,
    page.waitForSelector(`#connection[data-state="waiting"][data-cause="${cause}"]`, { timeout: STEP_LIMIT_MS }));
}

// Records, in the page, each wait it announces before trying the relay again
// (the connection box's data-retry-ms) and each open, in the order they came:
// window.announcedWaits holds numbers and "open". Set before the page loads.
function recordWaits(page) {
  return page.addInitScript(() => {
    window.announcedWaits = [];
    document.addEventListener('DOMContentLoaded', () => {
      const box = document.getElementById('connection');
      new MutationObserver(() => {
        const { state, retryMs } = box.dataset;
        const token = state === 'open' ? 'open' : state === 'waiting' && retryMs ? Number(retryMs) : null;
        if (token !== null && token !== window.announcedWaits.at(-1)) window.announcedWaits.push(token);
      }).observe(box, { attributes: true });
    });
  });
}

// Every console row as its kind and text (the time included).
function consoleRows(page) {
  return page.locator('#console .row').evaluateAll((rows) => rows.map((r) => `${r.className}: ${r.textContent}`));
}

// The hex view's rows, each as [whether a message starts there, offset, bytes, ASCII].
function hexRows(page) {
  return page.locator('#console .row.hex').evaluateAll((rows) => rows.map((r) => [!r.classList.contains('more'),
    ...['.offset', '.bytes', '.ascii'].map((cell) => r.querySelector(cell).textContent)]));
}

// The sizes in bytes of the messages in the hex view, oldest first.
async function hexMessageSizes(page) {
  const sizes = [];
  for (const [first, , bytes] of await hexRows(page)) {
    if (first) sizes.push(0);
    sizes[sizes.length - 1] += bytes.split(/ +/).filter(Boolean).length;
  }
  return sizes;
}

// Presses the console's hex view button; `hex` is the state it must have then.
async function pressHexView(page, hex) {
  await page.click('#hex-view');
  assert.equal(await page.getAttribute('#hex-view', 'aria-pressed'), String(hex), 'the hex view button\'s state');
  assert.equal(await page.getAttribute('#console', 'data-view'), hex ? 'hex' : 'text');
}

async function tileReading(page, name) {
  const tile = page.locator(`.tile[data-series="${name}"]`);
  return `${await tile.locator('.tile-value').textContent()}${await tile.locator('.tile-unit').textContent()}`;
}

// ------------------------------------------------------------ the test

async function run(work, screenshot) {
  const { chromium } = require(path.join(__dirname, '..', 'node', 'node_modules', 'playwright-core'));

  const device = path.join(work, 'ttyDEVICE');
  // socat holds the pseudo-terminal's master side and copies what this test
  // writes to its standard input into it; ttyrelay opens the other side.
  const wire = new Program('socat', ['socat', '-u', 'STDIN', `PTY,link=${device},raw,echo=0`]);
  await waitForFile(device);
  const writeDevice = (text) => wire.child.stdin.write(text);

  let relay = await startRelay(device);
  const paneld = new Program('paneld', [env('PANELD_BIN'), path.join(env('BOARD_SOURCE_DIR'), 'panel')], { board: true });
  await waitForPage('http://localhost/');

  const context = await launchBrowser(chromium, path.join(work, 'profile'));
  let sensor;
  try {
    const page = context.pages()[0] || await context.newPage();
    const problems = [];
    watchForProblems(page, 'http://localhost/', problems);
    await recordWaits(page);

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

    // A relay started without -w: no line to send, and the page says why.
    await textMatches(page, '#composer-note', /^This relay does not accept writes: start it with -w /);
    assert.equal(await page.locator('#composer').isHidden(), true, 'no line to send to a read-only relay');
    await textMatches(page, '#status-relay-options',
      new RegExp(`^${DEFAULT_LINE} · read-only · no history · localhost pages only$`));

    // The relay goes away: the page says so, and the board state follows.
    const stopped = await relay.stop('SIGINT');
    assert.equal(stopped.code, 0, `ttyrelay after SIGINT:\n${relay.output}`);
    await connectionState(page, 'waiting');
    await textMatches(page, '#status-relay', new RegExp(`^(?!.*port ${RELAY_PORT}).+$`));
    // Its next attempts fail, and the board's state says no relay runs.
    await connectionCause(page, 'unreachable');
    await textMatches(page, '#connection-label', /^Relay unreachable$/);
    await textMatches(page, '#connection-hint', new RegExp(`^No relay runs, .*port ${RELAY_PORT} of localhost\\..*\\?port=N`));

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
    assert.equal(await page.locator('#connection-hint').isHidden(), true, 'no hint while connected');

    // The text stream as a hex dump of each message, and back: the text view
    // is again what it was, the line that came in two packets one line.
    const textView = await consoleRows(page);
    assert.equal(await page.getAttribute('#hex-view', 'aria-pressed'), 'false', 'a text stream starts as text');
    await pressHexView(page, true);
    assert.deepEqual((await hexRows(page)).slice(-2), [
      [true, '0000', '54 3d 32 33 2e 32 35 43  20 48 3d 34 33 2e 30 25', 'T=23.25C H=43.0%'],
      [false, '0010', '20 50 3d 31 30 31 30 2e  35 68 50 61 0d 0a', ' P=1010.5hPa..'],
    ], 'the last message as a hex dump');
    assert.equal(await page.locator('#console .row.data .text').count(), 0, 'no lines of text in the hex view');
    await textMatches(page, '#console-stats', /^\d+ messages · /);
    await pressHexView(page, false);
    assert.deepEqual(await consoleRows(page), textView, 'the text view as it was');
    await textMatches(page, '#console-stats', /^5 lines · /);
    assert.equal(await page.locator('#console .row.replayed, #console .row.divider').count(), 0,
      'a relay without -r replays nothing');

    // A page opened under another name than localhost is refused by the
    // relay's host rule (a 403 the page cannot see): the page tells that
    // apart from a relay that is away, and its advice keeps ?port=.
    const foreign = await context.newPage();
    const foreignProblems = [];
    watchForProblems(foreign, 'http://127.0.0.1/', foreignProblems);
    await recordWaits(foreign);
    await foreign.goto(`http://127.0.0.1/?port=${RELAY_PORT}`);
    await connectionCause(foreign, 'refused');
    await textMatches(foreign, '#connection-label', /^Refused by the relay$/);
    await textMatches(foreign, '#connection-hint',
      new RegExp(`only pages opened as http://localhost/.*Open http://localhost/\\?port=${RELAY_PORT} on the board`));
    // Refused again and again, the page waits longer each time, and says until when.
    await textMatches(foreign, '#connection-detail', /^retrying in \d+ s \(at \d\d:\d\d:\d\d\)$/);
    await expectOnPage(`${WAITS_WATCHED} announced waits`, foreign.waitForFunction(
      (count) => window.announcedWaits.length >= count, WAITS_WATCHED, { timeout: STEP_LIMIT_MS }));
    const refusedWaits = (await foreign.evaluate(() => window.announcedWaits)).slice(0, WAITS_WATCHED);
    assert.ok(refusedWaits[0] <= FIRST_RETRY_MAX_MS &&
      refusedWaits.every((w, i) => i === 0 || w > refusedWaits[i - 1] * RETRY_GROWTH),
      `the waits of a refused page: ${refusedWaits.join(', ')} ms`);
    await foreign.close();
    assert.deepEqual(foreignProblems, []);

    relay = await binaryAndLines(context, page, relay, device, writeDevice);
    sensor = await twoWayAndHistory(context, page, work, relay);
    // The relay away for a while made the page wait longer; each open starts
    // the waits again from the shortest.
    const waits = await page.evaluate(() => window.announcedWaits);
    const afterOpen = waits.filter((w, i) => i > 0 && waits[i - 1] === 'open');
    assert.ok(waits.some((w) => w > FIRST_RETRY_MAX_MS) && afterOpen.length >= 2 &&
      afterOpen.every((w) => w <= FIRST_RETRY_MAX_MS), `the page's waits: ${waits.join(', ')}`);
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: screenshot, fullPage: true });
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.screenshot({ path: screenshot.replace(/(\.png)?$/, '-dark.png'), fullPage: true });
    assert.equal(await page.locator('#signed-in').isHidden(), true, 'nobody is signed in without --auth');
    assert.deepEqual(problems, []);
  } finally {
    await Promise.race([context.close(), sleep(STOP_LIMIT_MS)]);
  }
  await paneld.stop();
  const board = await signedIn(chromium, work, sensor);
  await overTls(chromium, work, sensor, board);
}

// ------------------------------------------------ binary and lines

// The relay, started again with --binary: a new page shows its messages as a
// hex dump by itself and as text when asked, while the page whose user chose
// the text view keeps it. Then with --lines: a line longer than a packet
// arrives in pieces, and the page shows it as one line. Returns the relay.
async function binaryAndLines(context, page, plainRelay, device, writeDevice) {
  assert.equal((await plainRelay.stop('SIGINT')).code, 0, `ttyrelay after SIGINT:\n${plainRelay.output}`);
  let relay = await startRelay(device, ['--binary']);
  const view = await context.newPage();
  const problems = [];
  watchForProblems(view, 'http://localhost/', problems);
  await view.goto('http://localhost/');
  await connectionState(view, 'open');
  await connectionState(page, 'open');
  await relay.waitForOutput('TTY Service Running');
  await textMatches(view, '#status-relay-options',
    /^115200 8N1, no flow control · packets end at a 500 ms pause · binary · read-only · no history · localhost pages only$/);

  writeDevice(Buffer.from(Array.from({ length: 256 }, (_, i) => i)));
  await expectOnPage('the hex view', view.waitForSelector('#hex-view[aria-pressed="true"]', { timeout: STEP_LIMIT_MS }));
  await expectOnPage('256 bytes in hex', view.waitForFunction(
    () => document.querySelectorAll('#console .row.hex').length >= 16, null, { timeout: STEP_LIMIT_MS }));
  const rows = await hexRows(view);
  assert.equal(rows.length, 16, 'one message of 256 bytes');
  assert.deepEqual([rows[0], rows[4], rows[7], rows[15]], [
    [true, '0000', '00 01 02 03 04 05 06 07  08 09 0a 0b 0c 0d 0e 0f', '................'],
    [false, '0040', '40 41 42 43 44 45 46 47  48 49 4a 4b 4c 4d 4e 4f', '@ABCDEFGHIJKLMNO'],
    [false, '0070', '70 71 72 73 74 75 76 77  78 79 7a 7b 7c 7d 7e 7f', 'pqrstuvwxyz{|}~.'],
    [false, '00f0', 'f0 f1 f2 f3 f4 f5 f6 f7  f8 f9 fa fb fc fd fe ff', '................'],
  ]);
  await textMatches(view, '#console-stats', /^1 message · 256 B$/);

  // A character cut between two messages (0xc2 0xb0 is "°"), then a line feed.
  for (const [piece, rowCount] of [[[0xc2], 17], [[0xb0, 0x0a], 18]]) {
    writeDevice(Buffer.from(piece));
    await expectOnPage(`${rowCount} rows in hex`, view.waitForFunction(
      (wanted) => document.querySelectorAll('#console .row.hex').length >= wanted, rowCount, { timeout: STEP_LIMIT_MS }));
  }

  // As text: the printable bytes as they are, each byte of 0x80 and above
  // (none of them part of a whole UTF-8 character) as a replacement
  // character, and the character of the two messages whole.
  const printable = String.fromCharCode(...Array.from({ length: 0x5f }, (_, i) => 0x20 + i));
  const ending = `${'\ufffd'.repeat(128)}°`;
  const decoded = ([wanted, end]) => [...document.querySelectorAll('#console .row.data:not(.open) .text')]
    .some((e) => e.textContent.includes(wanted) && e.textContent.endsWith(end));
  await pressHexView(view, false);
  assert.ok(await view.evaluate(decoded, [printable, ending]), (await consoleRows(view)).join('\n'));
  await view.close();
  assert.deepEqual(problems, []);
  await expectOnPage('the binary messages as text',
    page.waitForFunction(decoded, [printable, ending], { timeout: STEP_LIMIT_MS }));
  assert.equal(await page.getAttribute('#hex-view', 'aria-pressed'), 'false', 'the view the user chose stays');

  // A line of 1500 characters: the relay cuts it at 1024 bytes.
  assert.equal((await relay.stop('SIGINT')).code, 0, `ttyrelay after SIGINT:\n${relay.output}`);
  relay = await startRelay(device, ['--lines', '--gap', '20', '--frame', '8N2', '--flow', 'rtscts']);
  await connectionState(page, 'open');
  await relay.waitForOutput('TTY Service Running');
  await textMatches(page, '#status-relay-options', new RegExp('^115200 8N2, RTS/CTS flow control · ' +
    'packets end at each line or a 20 ms pause · read-only · no history · localhost pages only$'));
  const long = `a long line ${'0123456789'.repeat(150)}`.slice(0, 1500);
  writeDevice(`${long}\nafter the long line\n`);
  await consoleHasLine(page, 'after the long line');
  assert.deepEqual((await page.locator('#console .row.data .text').allTextContents()).slice(-2),
    [long, 'after the long line'], 'the long line in one row');
  await pressHexView(page, true);
  assert.deepEqual((await hexMessageSizes(page)).slice(-3), [1024, 477, 20], 'the messages of the two lines');
  await pressHexView(page, false);
  // The page's screenshot shows the sensor's lines, not these.
  await page.click('#clear-console');
  return relay;
}

// ------------------------------------------------ writes and history

// The relay, started again with -w and -r on the simulated sensor (which
// socat runs joined to a pseudo-terminal, as scripts/demo.sh does): the page
// offers the line to send, the sensor answers a typed command, and a page
// opened late receives what came before it joined.
async function twoWayAndHistory(context, page, work, plainRelay) {
  assert.equal((await plainRelay.stop('SIGINT')).code, 0, `ttyrelay after SIGINT:\n${plainRelay.output}`);
  const device = path.join(work, 'ttySENSOR');
  // socat splits its addresses at spaces and commas, so the sensor is named from its folder.
  new Program('sensor', ['socat', `PTY,link=${device},raw,echo=0`, `EXEC:./device-sim.sh ${SENSOR_INTERVAL_S}`],
    { cwd: path.join(env('BOARD_SOURCE_DIR'), 'scripts') });
  await waitForFile(device);
  const relay = await startRelay(device, ['-w', '-r', String(HISTORY_KIB)]);
  await connectionState(page, 'open');
  await textMatches(page, '#status-relay-options',
    new RegExp(`^${DEFAULT_LINE} · accepts lines to send · replays the last ${HISTORY_KIB} KiB · localhost pages only$`));
  await expectOnPage('the line to send', page.waitForSelector('#send-line:enabled', { timeout: STEP_LIMIT_MS }));
  // The sensor may greet before the relay has opened its port, which then
  // drops the greeting as stale: its readings are what surely comes.
  await expectOnPage('a reading', page.waitForFunction(() => [...document.querySelectorAll('#console .row .text')]
    .some((t) => t.textContent.startsWith('T=')), null, { timeout: STEP_LIMIT_MS }));

  await page.selectOption('#line-ending', 'cr');
  await page.fill('#send-line', 'units F');
  await page.press('#send-line', 'Enter');
  await consoleHasLine(page, 'ok: units F');
  assert.equal(await page.inputValue('#send-line'), '', 'the sent line leaves the field');
  assert.deepEqual(
    await page.locator('#console .row.sent').evaluateAll((rows) => rows.map((r) =>
      [r.querySelector('.text').textContent, r.querySelector('.ending').textContent])),
    [['units F', 'CR']], 'the sent line in the console, with its ending');
  await textMatches(page, '.tile[data-series="T"] .tile-unit', /^F$/);
  // The Celsius values are gone from the series: its lowest value is in °F.
  assert.ok(Number((await page.locator('.tile[data-series="T"] .tile-range').textContent()).split(' – ')[0]) > 50,
    'a new unit starts the series again');

  // A page opened now sees the answer again, replayed before the live stream,
  // and keeps the line ending chosen on the other page. The relay speaks the
  // console protocol, whose live event says where its replay ends: the page
  // draws its divider there, and offers BREAK and the modem lines.
  const late = await context.newPage();
  const lateProblems = [];
  watchForProblems(late, 'http://localhost/', lateProblems);
  await late.goto('http://localhost/');
  await consoleHasLine(late, 'ok: units F');
  assert.equal(await late.inputValue('#line-ending'), 'cr', 'the line ending is remembered');
  await expectOnPage('the line to send', late.waitForSelector('#send-line:enabled', { timeout: STEP_LIMIT_MS }));
  assert.equal(await late.getAttribute('#connection', 'data-console'), 'board-console.1', 'the relay\'s console protocol');
  assert.equal(await late.locator('#line-controls').isVisible(), true, 'BREAK and the modem lines with it');
  await late.fill('#send-line', 'help');
  await late.press('#send-line', 'Enter');
  const help = 'commands: help | rate S (seconds between readings, 0.1 to 3600) | units C|F';
  await consoleHasLine(late, help);
  const kinds = await late.locator('#console .row').evaluateAll((all) => all.map((r) => r.className));
  const divider = kinds.indexOf('row divider');
  assert.ok(divider > 0 && kinds.slice(0, divider).some((k) => k === 'row data replayed') &&
    kinds.slice(divider + 1).every((k) => !k.includes('replayed')) && kinds.lastIndexOf('row divider') === divider,
    `one divider, after the replayed rows, from the relay's live event:\n${kinds.join('\n')}`);

  // The same stream on the terminal, whose keys go to the device as binary
  // messages, one per key, which the relay hands on as it does a text.
  await late.click('#view-terminal');
  await expectOnPage('the stream on the terminal', late.waitForFunction((wanted) => {
    const buffer = document.getElementById('terminal').xterm.buffer.active;
    const rows = Array.from({ length: buffer.length }, (_, y) => buffer.getLine(y).translateToString(true));
    return wanted.every((w) => rows.includes(w));
  }, ['ok: units F', help], { timeout: STEP_LIMIT_MS }));
  assert.equal(await late.locator('#composer').isHidden(), true, 'the terminal takes the keys, not the line to send');
  await late.click('#terminal');
  await late.keyboard.type('units C');
  await late.keyboard.press('Enter');
  await consoleHasLine(late, 'ok: units C');
  await late.click('#view-lines');
  await late.close();
  assert.deepEqual(lateProblems, []);
  return { device, relay };
}

// ------------------------------------------------ signing in

// A page of another origin that opens a WebSocket to the board's relay and
// shows in its title whether it opened.
function serveForeignPage() {
  const page = `<!DOCTYPE html><title>waiting</title><script>
    const socket = new WebSocket('ws://localhost:${RELAY_PORT}/');
    socket.onopen = () => { document.title = 'open'; };
    socket.onclose = () => { if (document.title !== 'open') document.title = 'refused'; };
  </script>`;
  const { hostname, port } = new URL(FOREIGN_ORIGIN);
  const server = http.createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html' });
    response.end(page);
  });
  return new Promise((resolve) => server.listen(Number(port), hostname, () => resolve(server)));
}

async function signedIn(chromium, work, sensor) {
  const ended = await sensor.relay.stop('SIGINT');
  assert.equal(ended.code, 0, `ttyrelay after SIGINT (${JSON.stringify(ended)}):\n${sensor.relay.output}`);
  const users = path.join(work, 'users');
  const password = writePasswordFile(users, [[USER]])[USER];
  const paneld = new Program('paneld', [env('PANELD_BIN'), path.join(env('BOARD_SOURCE_DIR'), 'panel'), '--auth', users],
    { board: true });
  await waitForPage('http://localhost/', 401);
  let relay = await startRelay(sensor.device, ['-w', '--auth', users]);
  const foreignServer = await serveForeignPage();
  const context = await launchBrowser(chromium, path.join(work, 'profile-signed-in'),
    { httpCredentials: { username: USER, password, origin: 'http://localhost' } });
  try {
    const page = context.pages()[0] || await context.newPage();
    const problems = [];
    watchForProblems(page, 'http://localhost/', problems);
    await page.goto('http://localhost/');
    await textMatches(page, '#signed-in', new RegExp(`^Signed in as ${USER}$`));
    await connectionState(page, 'open');
    await textMatches(page, '#status-relay-options',
      new RegExp(`^${DEFAULT_LINE} · accepts lines to send · no history · localhost pages only · sign-in required$`));
    await expectOnPage('the line to send', page.waitForSelector('#send-line:enabled', { timeout: STEP_LIMIT_MS }));
    await page.fill('#send-line', 'units C');
    await page.press('#send-line', 'Enter');
    await consoleHasLine(page, 'ok: units C');
    await textMatches(page, '.tile[data-series="T"] .tile-unit', /^C$/);
    assert.deepEqual(problems, []);

    // The browser holds the panel's session, but a page of another origin
    // is turned away before it counts.
    const foreign = await context.newPage();
    await foreign.goto(`${FOREIGN_ORIGIN}/`);
    await expectOnPage('the foreign page refused', foreign.waitForFunction(
      () => document.title !== 'waiting', null, { timeout: STEP_LIMIT_MS }));
    assert.equal(await foreign.title(), 'refused');
    await relay.waitForOutput(`The page's origin "${FOREIGN_ORIGIN}"`);
    await foreign.close();

    // The password changes while the page is open: its session ends with
    // the line it was sealed for, and the relay, restarted, refuses it.
    writePasswordFile(users, [[USER]]);
    assert.equal((await relay.stop('SIGINT')).code, 0, `ttyrelay after SIGINT:\n${relay.output}`);
    relay = await startRelay(sensor.device, ['-w', '--auth', users]);
    await expectOnPage('the sign-in refused', page.waitForSelector(
      '#connection[data-state="waiting"][data-cause="refused"][data-reason="signed-out"]', { timeout: STEP_LIMIT_MS }));
    await textMatches(page, '#connection-hint', /signed out or your session ended.*Reload the page to sign in again\.$/);
    assert.ok(problems.length > 0 && problems.every((p) => p.startsWith('HTTP 401 ')), problems.join('\n'));
  } finally {
    await Promise.race([context.close(), sleep(STOP_LIMIT_MS)]);
    foreignServer.close();
  }
  return { paneld, relay };
}

// ------------------------------------------------ over TLS

function openssl(args) {
  const run = spawnSync('openssl', args, { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`openssl ${args[0]} failed: ${run.stderr}`);
}

// A test authority and a certificate for localhost that it signed; the
// certificate file holds the chain (certificate, then authority), as a
// site's does. Returns the files and the base64 SHA-256 of the server's
// public key, which is what Chromium is told to trust.
function makeCertificate(folder) {
  fs.mkdirSync(folder, { mode: 0o700 });
  const file = (name) => path.join(folder, name);
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
  openssl(['req', '-x509', ...ec, '-keyout', file('ca.key'), '-out', file('ca.pem'), '-days', '2',
    '-subj', '/CN=board browser test authority']);
  openssl(['req', ...ec, '-keyout', file('board.key'), '-out', file('board.csr'), '-subj', '/CN=localhost']);
  fs.writeFileSync(file('board.ext'), 'subjectAltName=DNS:localhost,IP:127.0.0.1\n');
  openssl(['x509', '-req', '-in', file('board.csr'), '-CA', file('ca.pem'), '-CAkey', file('ca.key'),
    '-CAcreateserial', '-days', '2', '-extfile', file('board.ext'), '-out', file('leaf.pem')]);
  const leaf = fs.readFileSync(file('leaf.pem'), 'utf8');
  const ca = fs.readFileSync(file('ca.pem'), 'utf8');
  fs.writeFileSync(file('board.pem'), leaf + ca);
  fs.chmodSync(file('board.key'), 0o600);
  const spki = new crypto.X509Certificate(leaf).publicKey.export({ type: 'spki', format: 'der' });
  return {
    cert: file('board.pem'), key: file('board.key'), ca,
    spkiHash: crypto.createHash('sha256').update(spki).digest('base64'),
  };
}

// Both servers with --cert and --key (paneld on HTTPS's port) and --auth on
// a fresh password file. The browser trusts the server's key for this run
// only; nothing else about TLS is relaxed.
async function overTls(chromium, work, sensor, board) {
  for (const [name, program, signal] of [['paneld', board.paneld, 'SIGTERM'], ['ttyrelay', board.relay, 'SIGINT']]) {
    const ended = await program.stop(signal);
    assert.ok(ended.code === 0 || ended.signal === signal, `${name} after ${signal}: ${JSON.stringify(ended)}`);
  }
  const tls = makeCertificate(path.join(work, 'tls'));
  const pair = ['--cert', tls.cert, '--key', tls.key];
  const users = path.join(work, 'users-tls');
  const password = writePasswordFile(users, [[USER]])[USER];
  new Program('paneld',
    [env('PANELD_BIN'), path.join(env('BOARD_SOURCE_DIR'), 'panel'), '--port', '443', ...pair, '--auth', users],
    { board: true });
  await waitForPage('https://localhost/', 401, tls.ca);
  await startRelay(sensor.device, ['-w', '--auth', users, ...pair]);
  const context = await launchBrowser(chromium, path.join(work, 'profile-tls'),
    { httpCredentials: { username: USER, password, origin: 'https://localhost' } },
    [`--ignore-certificate-errors-spki-list=${tls.spkiHash}`]);
  try {
    const page = context.pages()[0] || await context.newPage();
    const problems = [];
    watchForProblems(page, 'https://localhost/', problems);
    await page.goto('https://localhost/');
    await textMatches(page, '#signed-in', new RegExp(`^Signed in as ${USER}$`));
    await connectionState(page, 'open');
    await textMatches(page, '#connection-detail', new RegExp(`^wss://localhost:${RELAY_PORT}/$`));
    const session = (await context.cookies('https://localhost/')).find((c) => c.name === 'board_session');
    assert.ok(session && session.secure, `the session cookie over TLS: ${JSON.stringify(session)}`);
    await expectOnPage('the line to send', page.waitForSelector('#send-line:enabled', { timeout: STEP_LIMIT_MS }));
    await page.fill('#send-line', 'units F');
    await page.press('#send-line', 'Enter');
    await consoleHasLine(page, 'ok: units F');
    await textMatches(page, '.tile[data-series="T"] .tile-unit', /^F$/);
    assert.deepEqual(problems, []);
  } finally {
    await Promise.race([context.close(), sleep(STOP_LIMIT_MS)]);
  }
}

runBrowserTest('panel', OVERALL_LIMIT_MS, run);
