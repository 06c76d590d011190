#!/usr/bin/env node
// End-to-end check of the fleet page in a real browser: Debian's mosquitto
// with a WebSocket listener, paneld serving the panel, and headless Chromium
// showing one tile per board that publishes to the broker. One board is a
// real relay (--mqtt) on a pseudo-terminal that this test writes into; the
// others are played by mosquitto_pub: retained statuses (online, offline)
// and lines of their streams, a line that comes in two messages, a retained
// line, a line of markup (shown as text) and more lines and numbers than a
// tile keeps. The broker then goes away and comes back: the page says so and
// reconnects by itself, and the relay's line written meanwhile arrives. The
// relay stops: its board goes offline. Other pages check ?topic= and
// ?broker=, an address it cannot use, and a broker that refuses the page.
//
// Usage: fleet_page_test.js SCREENSHOT.png   (the dark scheme goes to
// SCREENSHOT-dark.png, the page without its broker to SCREENSHOT-lost.png,
// a phone's width with boards offline to SCREENSHOT-narrow.png;
// TTYRELAY_BIN, PANELD_BIN and BOARD_SOURCE_DIR come from CTest). It
// runs inside a network namespace of its own, so that port 80 and the
// broker's ports are private to it, and a process namespace of its own.
'use strict';

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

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
const STEP_LIMIT_MS = 10000;      // one thing becoming visible on the page
const STOP_LIMIT_MS = 5000;       // a process ending after its signal
const MQTT_PORT = 1883;           // where the boards publish
const WS_PORT = 9001;             // the page's default broker port
const REFUSING_WS_PORT = 9002;    // a broker that lets no anonymous client in
const RELAY_PORT = 8082;          // the relay's WebSocket port, which no page uses here
const RELAY_TOPIC = 'board/relay';
// The relay tries a lost broker again after 1, 2, 4 ... s: the broker is
// away for a few seconds here.
const RELAY_BACK_LIMIT_MS = 20000;
const CLIENT = path.join('panel', 'htdocs', 'vendor', 'mqtt', 'mqtt.min.js');

// ------------------------------------------------------------ the broker

// A broker as the demo starts one: MQTT on loopback for the boards, the
// WebSocket listener for pages (mosquitto 2.0.11 binds a WebSocket listener
// to the interface named, not to an address), anonymous clients welcome.
// The refusing one takes no anonymous client on either listener.
function writeBrokerConfig(file, mqttPort, wsPort, anonymous) {
  fs.writeFileSync(file, [
    'per_listener_settings false',
    `allow_anonymous ${anonymous}`,
    'persistence false',
    `listener ${mqttPort} 127.0.0.1`,
    `listener ${wsPort} lo`,
    'protocol websockets',
    '',
  ].join('\n'));
}

async function startBroker(config, wsPort) {
  const broker = new Program('mosquitto', ['mosquitto', '-c', config]);
  await broker.waitForOutput(/mosquitto version \S+ running/);
  assert.match(broker.output, new RegExp(`Opening websockets listen socket on port ${wsPort}\\.`));
  return broker;
}

// Publishes one message as a board would (its payload as given, line feeds
// included); `retain` keeps it at the broker for later subscribers.
function publish(topic, payload, retain = false) {
  const args = ['-h', '127.0.0.1', '-p', String(MQTT_PORT), '-q', '1', '-t', topic];
  args.push(...(payload === '' ? ['-n'] : ['-m', payload]));
  if (retain) args.push('-r');
  const result = spawnSync('mosquitto_pub', args, { encoding: 'utf8', timeout: STEP_LIMIT_MS });
  if (result.status !== 0) throw new Error(`mosquitto_pub to ${topic} failed: ${result.stderr || result.error}`);
}

// ------------------------------------------------------------ paneld

// A relay publishing a pseudo-terminal's lines as RELAY_TOPIC; `write`
// puts text on its device.
async function startRelay(work) {
  const device = path.join(work, 'ttyDEVICE');
  // socat holds the pseudo-terminal's master side and copies what this test
  // writes to its standard input into it; the relay opens the other side.
  const wire = new Program('socat', ['socat', '-u', 'STDIN', `PTY,link=${device},raw,echo=0`]);
  await waitForFile(device);
  const relay = new Program('ttyrelay', [env('TTYRELAY_BIN'), '-s', String(RELAY_PORT), '-t', device, '-b', '115200',
    '-h', 'local', '--lines', '--mqtt', `mqtt://127.0.0.1:${MQTT_PORT}`, '--mqtt-topic', RELAY_TOPIC],
    { board: true });
  await relay.waitForOutput(/MQTT: connected to /);
  return { relay, write: (text) => wire.child.stdin.write(text) };
}

// ------------------------------------------------------------ page checks

function waitFor(page, what, test, argument) {
  return expectOnPage(what, page.waitForFunction(test, argument, { timeout: STEP_LIMIT_MS }));
}

function connectionState(page, state) {
  return expectOnPage(`the broker connection "${state}"`,
    page.waitForSelector(`#connection[data-state="${state}"]`, { timeout: STEP_LIMIT_MS }));
}

const tile = (board) => `.board[data-board="${board}"]`;

function boardStatus(page, board, status) {
  return expectOnPage(`${board} ${status}`,
    page.waitForSelector(`${tile(board)} .board-status[data-status="${status}"]`, { timeout: STEP_LIMIT_MS }));
}

// A complete line among a board's latest lines.
function boardHasLine(page, board, text) {
  return waitFor(page, `the line "${text}" on ${board}`,
    ([rows, wanted]) => [...document.querySelectorAll(rows)].some((e) => e.textContent === wanted),
    [`${tile(board)} .lines .row:not(.open) .text`, text]);
}

function chipShows(page, board, series, reading) {
  return waitFor(page, `${series} = ${reading} on ${board}`, ([chip, wanted]) => {
    const node = document.querySelector(chip);
    return node !== null && `${node.querySelector('.series-value').textContent}` +
      `${node.querySelector('.series-unit').textContent}` === wanted;
  }, [`${tile(board)} .series[data-series="${series}"]`, reading]);
}

function textMatches(page, selector, pattern) {
  return waitFor(page, `${selector} matching ${pattern}`,
    ([sel, source]) => document.querySelector(sel) && new RegExp(source).test(document.querySelector(sel).textContent),
    [selector, pattern.source]);
}

function boardNames(page) {
  return page.locator('.board').evaluateAll((tiles) => tiles.map((t) => t.dataset.board));
}

// Every tile's name shown whole: nothing of it hidden or cut off.
async function expectNamesWhole(page, what) {
  const cut = await page.locator('.board').evaluateAll((tiles) => tiles.flatMap((t) => {
    const name = t.querySelector('.board-name');
    return name.textContent === t.dataset.board && name.scrollWidth <= name.clientWidth &&
      getComputedStyle(name).textOverflow !== 'ellipsis' ? [] : [`${t.dataset.board} (${name.clientWidth} px)`];
  }));
  assert.deepEqual(cut, [], `names cut ${what}`);
}

// A board's name is how it is told apart: on a phone's width, beside the
// wider status of a board offline since a time, each name is shown whole,
// the short one and long ones with and without places to break.
async function namesNeverCut(context, screenshot) {
  const page = await context.newPage();
  try {
    await page.setViewportSize({ width: 360, height: 740 });
    await page.goto('http://localhost/fleet.html?topic=plant/%2B');
    await connectionState(page, 'open');
    const names = ['plant/sim-1', 'plant/hall-2-meter-cabinet-12', 'plant/compressor_room_north_wall_sensor'];
    for (const name of names) publish(`${name}/status`, 'offline');
    for (const name of names) await boardStatus(page, name, 'offline');
    await textMatches(page, `${tile(names[0])} .board-status-text`, /^offline since \d\d:\d\d:\d\d$/);
    await expectNamesWhole(page, 'with boards offline');
    await page.screenshot({ path: screenshot, fullPage: true });
  } finally {
    await page.close();
  }
}

// ------------------------------------------------------------ the test

async function run(work, screenshot) {
  const { chromium } = require(path.join(__dirname, '..', 'node', 'node_modules', 'playwright-core'));
  const source = env('BOARD_SOURCE_DIR');
  if (!fs.existsSync(path.join(source, CLIENT))) {
    throw new Error(`${CLIENT} is missing: run scripts/vendor-mqtt.sh (scripts/setup.sh does) first`);
  }

  const config = path.join(work, 'mosquitto.conf');
  writeBrokerConfig(config, MQTT_PORT, WS_PORT, true);
  let broker = await startBroker(config, WS_PORT);
  const board = await startRelay(work);
  new Program('paneld', [env('PANELD_BIN'), path.join(source, 'panel')], { board: true });
  await waitForPage('http://localhost/fleet.html');

  // What the broker keeps for boards that have not spoken since: their
  // status, and one line a board published as retained.
  publish('board/a/status', 'online', true);
  publish('board/b/status', 'offline', true);
  publish('board/b/rx', 'boot: probe 2 ready\n', true);

  const context = await launchBrowser(chromium, path.join(work, 'profile'));
  try {
    const page = context.pages()[0] || await context.newPage();
    const problems = [];
    watchForProblems(page, 'http://localhost/', problems);
    await page.goto('http://localhost/fleet.html');
    await connectionState(page, 'open');
    await textMatches(page, '#connection-detail', new RegExp(`^ws://localhost:${WS_PORT}/ · board/\\+$`));
    await boardStatus(page, 'board/a', 'online');
    await boardStatus(page, 'board/b', 'offline');
    await boardStatus(page, RELAY_TOPIC, 'online');
    await waitFor(page, 'the retained line, marked as earlier', (sel) => {
      const row = document.querySelector(sel);
      return row !== null && row.querySelector('time').textContent === 'earlier' &&
        row.querySelector('.text').textContent === 'boot: probe 2 ready';
    }, `${tile('board/b')} .lines .row.replayed`);

    // Live lines: one per message, one that comes in two messages, and one
    // of markup, which is shown as text and never becomes an element.
    publish('board/a/rx', 'T=21.50C H=40.0%\r\n');
    publish('board/b/rx', 'T=19.00C H=55.5%\r\n');
    publish('board/a/rx', 'T=22.0');
    publish('board/a/rx', '0C H=41.0%\r\n');
    const markup = '<img src=x onerror="document.title=\'owned\'"><b>bold</b>';
    publish('board/b/rx', `${markup}\n`);
    await boardHasLine(page, 'board/a', 'T=21.50C H=40.0%');
    await boardHasLine(page, 'board/a', 'T=22.00C H=41.0%');
    await boardHasLine(page, 'board/b', 'T=19.00C H=55.5%');
    await boardHasLine(page, 'board/b', markup);
    // The relay's lines, as its device writes them.
    board.write('T=20.50C H=45.0% P=1013.0hPa\r\nT=20.75C H=45.5% P=1012.5hPa\r\n');
    await boardHasLine(page, RELAY_TOPIC, 'T=20.75C H=45.5% P=1012.5hPa');
    await chipShows(page, RELAY_TOPIC, 'P', '1012.5hPa');
    assert.equal(await page.locator('.board img, .board b').count(), 0, 'a payload became markup');
    assert.notEqual(await page.title(), 'owned');
    await chipShows(page, 'board/a', 'T', '22.00C');
    await chipShows(page, 'board/a', 'H', '41.0%');
    await chipShows(page, 'board/b', 'T', '19.00C');
    assert.match(await page.getAttribute(`${tile('board/a')} .board-chart`, 'aria-label'),
      /^Chart of T on board\/a, last 2 values; latest 22.00C$/);
    assert.deepEqual(await page.locator(`${tile('board/a')} .lines .row time`).evaluateAll(
      (stamps) => stamps.map((s) => /^\d\d:\d\d:\d\d\.\d{3}$/.test(s.textContent))), [true, true]);

    // A board says it came back: the live status, with its time.
    publish('board/b/status', 'online', true);
    await boardStatus(page, 'board/b', 'online');
    await textMatches(page, `${tile('board/b')} .board-status-text`, /^online since \d\d:\d\d:\d\d$/);

    // A third board, in name order between the others' numbers: bare numbers
    // chart as #1, #2; no status yet.
    publish('board/a10/rx', '1.5, 2.25\n');
    publish('board/a2/rx', '3 4\n');
    await chipShows(page, 'board/a10', '#2', '2.25');
    await chipShows(page, 'board/a2', '#1', '3');
    assert.deepEqual(await boardNames(page), ['board/a', 'board/a2', 'board/a10', 'board/b', RELAY_TOPIC]);
    await boardStatus(page, 'board/a10', 'unknown');
    await textMatches(page, '#fleet-summary', /^5 boards · 3 online · board\/\+$/);

    // More lines and numbers than a tile keeps: the newest stay.
    const linesMax = Number(await page.getAttribute(`${tile('board/a')} .lines`, 'data-max'));
    const pointsMax = Number(await page.getAttribute(`${tile('board/a')} .board-chart`, 'data-points-max'));
    assert.ok(linesMax > 0 && pointsMax > 0, `the bounds a tile shows: ${linesMax} lines, ${pointsMax} points`);
    const many = Array.from({ length: pointsMax + 10 }, (_, i) => `n=${i + 1}\n`).join('');
    publish('board/a/rx', many);
    await boardHasLine(page, 'board/a', `n=${pointsMax + 10}`);
    assert.equal(await page.locator(`${tile('board/a')} .lines .row`).count(), linesMax);
    assert.equal(await page.locator(`${tile('board/a')} .lines .row .text`).first().textContent(),
      `n=${pointsMax + 10 - linesMax + 1}`);
    await page.click(`${tile('board/a')} .series[data-series="n"]`);
    await waitFor(page, 'the chart of n', ([sel, wanted]) => document.querySelector(sel).getAttribute('aria-label') === wanted,
      [`${tile('board/a')} .board-chart`, `Chart of n on board/a, last ${pointsMax} values; latest ${pointsMax + 10}`]);
    await page.click(`${tile('board/a')} .series[data-series="T"]`);
    assert.deepEqual(problems, []);

    // The broker goes away: the page says so and keeps what it knew, dimmed.
    await broker.stop();
    await connectionState(page, 'waiting');
    await board.relay.waitForOutput(/MQTT: lost the connection to /);
    await textMatches(page, '#connection-label', /^Broker lost$/);
    await textMatches(page, '#connection-hint', new RegExp(`cannot reach the MQTT broker at ws://localhost:${WS_PORT}/`));
    await expectOnPage('the tiles as last known', page.waitForSelector(`${tile('board/a')}[data-stale="true"]`,
      { timeout: STEP_LIMIT_MS }));
    await page.screenshot({ path: screenshot.replace(/(\.png)?$/, '-lost.png'), fullPage: true });

    // It comes back without what it kept: the page reconnects by itself,
    // subscribes again and follows.
    broker = await startBroker(config, WS_PORT);
    await connectionState(page, 'open');
    assert.equal(await page.locator('#connection-hint').isHidden(), true, 'no hint while connected');
    await expectOnPage('the tiles live again', page.waitForSelector(`${tile('board/a')}[data-stale="false"]`,
      { timeout: STEP_LIMIT_MS }));
    publish('board/a/rx', 'T=23.25C H=43.0%\n');
    publish('board/a2/status', 'offline', true);
    await boardHasLine(page, 'board/a', 'T=23.25C H=43.0%');
    await chipShows(page, 'board/a', 'T', '23.25C');
    await boardStatus(page, 'board/a2', 'offline');
    // The relay comes back by itself too. (What its device said meanwhile
    // it publishes as soon as it is back, which may be before the page has
    // subscribed again: a page sees only what comes after.)
    await board.relay.waitForOutput(/MQTT: connected to [^]*MQTT: connected to /, RELAY_BACK_LIMIT_MS);
    await boardStatus(page, RELAY_TOPIC, 'online');
    board.write('T=21.00C H=46.0% P=1012.0hPa\r\n');
    await boardHasLine(page, RELAY_TOPIC, 'T=21.00C H=46.0% P=1012.0hPa');
    assert.deepEqual(problems, []);

    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: screenshot, fullPage: true });
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.screenshot({ path: screenshot.replace(/(\.png)?$/, '-dark.png'), fullPage: true });

    // Another prefix, on a broker named by address: only its boards.
    const site = await context.newPage();
    const siteProblems = [];
    watchForProblems(site, 'http://localhost/', siteProblems);
    await site.goto(`http://localhost/fleet.html?broker=ws://127.0.0.1:${WS_PORT}/&topic=site/%2B/unit`);
    await connectionState(site, 'open');
    await textMatches(site, '#connection-detail', new RegExp(`^ws://127.0.0.1:${WS_PORT}/ · site/\\+/unit$`));
    publish('site/north/unit/rx', 'load: 0.5\n');
    publish('board/a/rx', 'T=24.00C\n');
    await chipShows(site, 'site/north/unit', 'load', '0.5');
    await chipShows(page, 'board/a', 'T', '24.00C');
    assert.deepEqual(await boardNames(site), ['site/north/unit']);
    assert.equal(await site.locator('#connection-hint').isHidden(), true);
    await site.close();
    assert.deepEqual(siteProblems, []);

    await namesNeverCut(context, screenshot.replace(/(\.png)?$/, '-narrow.png'));

    // The relay stops in order: its board says offline.
    assert.equal((await board.relay.stop('SIGINT')).code, 0, `ttyrelay after SIGINT:\n${board.relay.output}`);
    await boardStatus(page, RELAY_TOPIC, 'offline');
    await textMatches(page, `${tile(RELAY_TOPIC)} .board-status-text`, /^offline since \d\d:\d\d:\d\d$/);
  } finally {
    await Promise.race([context.close(), sleep(STOP_LIMIT_MS)]);
  }
  await refusingBroker(chromium, work);
}

// A broker that lets no anonymous client in, and an address option the
// page cannot use: it says both and does not hammer the broker. Last, a
// page whose MQTT client is missing.
async function refusingBroker(chromium, work) {
  const config = path.join(work, 'refusing.conf');
  writeBrokerConfig(config, MQTT_PORT + 1, REFUSING_WS_PORT, false);
  const broker = await startBroker(config, REFUSING_WS_PORT);
  const context = await launchBrowser(chromium, path.join(work, 'profile-refused'));
  try {
    const page = context.pages()[0] || await context.newPage();
    const problems = [];
    watchForProblems(page, 'http://localhost/', problems);
    await page.goto(`http://localhost/fleet.html?broker=ws://localhost:${REFUSING_WS_PORT}/&topic=a/%23`);
    await connectionState(page, 'failed');
    await textMatches(page, '#connection-label', /^Refused by the broker$/);
    await textMatches(page, '#connection-hint', /refused this page: Not authorized\..*board\/\+\/rx and board\/\+\/status/);
    await textMatches(page, '#connection-hint', /\?topic=a\/# is not a topic prefix/);
    // Each refused connection is one line of the broker's (mosquitto 2.0
    // names no client it refused); after a refusal the page waits for the user.
    const refusals = () => (broker.output.match(/Client <unknown> closed its connection/g) || []).length;
    const tries = refusals();
    assert.ok(tries >= 1, `the broker logged no refusal:\n${broker.output}`);
    await sleep(2500);
    assert.equal(refusals(), tries, `a refused page asked again by itself:\n${broker.output}`);
    // When asked, it tries once more.
    await page.click('#reconnect-now');
    for (const deadline = Date.now() + STEP_LIMIT_MS; refusals() === tries && Date.now() < deadline;) await sleep(20);
    assert.equal(refusals(), tries + 1, `Reconnect now:\n${broker.output}`);
    await connectionState(page, 'failed');
    assert.deepEqual(problems, []);

    // A panel without its MQTT client says what is missing.
    const bare = await context.newPage();
    await bare.route('**/vendor/mqtt/mqtt.min.js', (route) => route.fulfill({ status: 404, body: '' }));
    await bare.goto('http://localhost/fleet.html');
    await connectionState(bare, 'failed');
    await textMatches(bare, '#connection-label', /^No MQTT client$/);
    await textMatches(bare, '#connection-hint', /needs MQTT\.js in vendor\/mqtt\/mqtt\.min\.js .*scripts\/vendor-mqtt\.sh/);
    assert.equal(await bare.locator('#reconnect-now').isHidden(), true);
    await bare.close();
  } finally {
    await Promise.race([context.close(), sleep(STOP_LIMIT_MS)]);
    await broker.stop();
  }
}

runBrowserTest('fleet', OVERALL_LIMIT_MS, run);
