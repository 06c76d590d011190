#!/usr/bin/env node
// Who may type, in a real browser: ttyrelay with -w and --writers one on the
// simulated console (which records every byte that reaches it), both servers
// with --auth on a password file of two users who may write and one who may
// only watch, and a browser profile of each user's own. Two pages show that
// nobody holds the keyboard and offer Take; the first takes it and types;
// the second names it (user and address), sends none of its keys (the
// device gets the first page's only) and tells its user why; after the
// first releases it, the second takes it and its line from the send box
// reaches the device whole, as one message. The watch-only user's page has
// no keyboard input, no send box, no Take, BREAK or pulse buttons, and says
// why in the relay's words.
//
// Usage: writer_page_test.js SCREENSHOT.png   (TTYRELAY_BIN, PANELD_BIN and
// BOARD_SOURCE_DIR come from CTest). Runs inside network and process
// namespaces of its own, so that port 80 and the relay port are private.
'use strict';

const assert = require('node:assert/strict');
const path = require('node:path');

const {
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
  writePasswordFile,
} = require('./browser_harness.js');

const OVERALL_LIMIT_MS = 90000;   // the whole test, however it goes
const STEP_LIMIT_MS = 15000;      // one thing becoming visible on the page
const STOP_LIMIT_MS = 5000;       // a browser closing
const GAP_MS = 20;                // the demo's packet pause: echoes come at once
// Two users who may write and one who may only watch.
const USERS = [['alice'], ['bob'], ['carol', 'watch']];
const WATCH_ONLY = 'You may only watch: your line of the password file says watch.';
// A holder as the page names it: the user, and the address and port the
// relay saw it connect from (the loopback's, in either IP version).
const holderOf = (user) => `${user} \\((127\\.0\\.0\\.1|\\[?::1\\]?):\\d+\\)`;

// ------------------------------------------------------------ page checks

function textMatches(page, selector, pattern) {
  return expectOnPage(`${selector} matching ${pattern}`, page.waitForFunction(
    ([sel, source]) => new RegExp(source).test(document.querySelector(sel).textContent),
    [selector, pattern.source], { timeout: STEP_LIMIT_MS }));
}

// Waits until the page says who holds the keyboard: "you", "nobody", or a
// user's name (then shown with the address). A watcher's page offers no
// Take.
async function keyboardHeld(page, holder, watcher = false) {
  const kind = holder === 'you' || holder === 'nobody' ? holder : 'other';
  await expectOnPage(`the keyboard held by ${holder}`, page.waitForSelector(
    `#keyboard:not([hidden])[data-holder="${kind}"]`, { timeout: STEP_LIMIT_MS }));
  const shown = kind === 'other' ? holderOf(holder) : holder;
  assert.match(await page.textContent('#keyboard-holder'), new RegExp(`^Keyboard: ${shown}$`));
  if (watcher) {
    assert.equal(await page.isHidden('#keyboard-take'), true, 'a watcher\'s page offers no Take');
    return;
  }
  const button = kind === 'you' ? ['Release', 'true'] : ['Take', 'false'];
  assert.deepEqual([await page.textContent('#keyboard-take'), await page.getAttribute('#keyboard-take', 'aria-pressed')],
    button, 'Take while another page or nobody holds it, Release while this one does');
}

// Whether the terminal passes keys on, and whether the send box and the
// BREAK button may be used.
function controls(page) {
  return page.evaluate(() => ({
    keys: !document.getElementById('terminal').xterm.options.disableStdin,
    sendBox: !document.getElementById('send-line').disabled,
    breakButton: !document.getElementById('send-break').disabled,
  }));
}

const sentBytes = (page) => page.evaluate(() => window.sentMessages.filter((m) => typeof m !== 'string'));

// A page of `user`'s own browser, signed in with Basic credentials, once
// its relay connection speaks the console protocol.
async function openPage(chromium, work, user, password, problems) {
  const context = await launchBrowser(chromium, path.join(work, `profile-${user}`),
    { httpCredentials: { username: user, password, origin: 'http://localhost' } });
  const page = context.pages()[0] || await context.newPage();
  watchForProblems(page, 'http://localhost/', problems);
  await recordSent(page);
  await page.goto('http://localhost/');
  await expectOnPage(`${user}'s connection`, page.waitForSelector(
    '#connection[data-state="open"][data-console="board-console.1"]', { timeout: STEP_LIMIT_MS }));
  return { context, page };
}

// ------------------------------------------------------------ the test

// The first page takes the keyboard and types; the second's keys stay with
// it. Typing on the first after the second tried shows that nothing of the
// second's came between.
async function firstTypes(first, second, sim) {
  for (const page of [first, second]) {
    await keyboardHeld(page, 'nobody');
    await textMatches(page, '#composer-note', /^Nobody holds the keyboard — Take it to type\.$/);
    assert.deepEqual(await controls(page), { keys: false, sendBox: false, breakButton: false });
    await page.click('#view-terminal');
  }
  await first.click('#keyboard-take');
  await keyboardHeld(first, 'you');
  await keyboardHeld(second, 'alice');
  await textMatches(second, '#composer-note', new RegExp(`^${holderOf('alice')} holds the keyboard — Take it to type\\.$`));
  assert.match(await second.getAttribute('#send-break', 'title'), new RegExp(`^${holderOf('alice')} holds the keyboard`));
  assert.deepEqual(await controls(first), { keys: true, sendBox: true, breakButton: true });
  assert.deepEqual(await controls(second), { keys: false, sendBox: false, breakButton: false });

  await first.click('#terminal');
  await first.keyboard.type('help');
  await first.keyboard.press('Enter');
  await waitUntil('the first page\'s help\\r reaching the device', () => sim.keys().toString() === 'help\r');
  await second.click('#terminal');
  await second.keyboard.type('uptime');
  await second.keyboard.press('Enter');
  await first.click('#terminal');
  await first.keyboard.type('colors');
  await first.keyboard.press('Enter');
  await waitUntil('the first page\'s colors\\r reaching the device', () => sim.keys().toString().endsWith('colors\r'));
  assert.equal(sim.keys().toString(), 'help\rcolors\r', 'only the holder\'s keys reach the device');
  assert.deepEqual(await sentBytes(second), [], 'the second page sent none of its keys');
}

// The first releases the keyboard; the second takes it and sends a line
// from the line view's send box.
async function secondTypes(first, second, sim) {
  await first.click('#keyboard-take');
  await keyboardHeld(first, 'nobody');
  await keyboardHeld(second, 'nobody');
  await second.click('#keyboard-take');
  await keyboardHeld(second, 'you');
  await keyboardHeld(first, 'bob');
  assert.deepEqual(await controls(first), { keys: false, sendBox: false, breakButton: false });
  await second.click('#view-lines');
  await expectOnPage('the send box', second.waitForSelector('#send-line:enabled', { timeout: STEP_LIMIT_MS }));
  await second.selectOption('#line-ending', 'cr');
  await second.fill('#send-line', 'uptime');
  await second.press('#send-line', 'Enter');
  await waitUntil('the second page\'s line reaching the device', () => sim.keys().toString().endsWith('uptime\r'));
  assert.equal(sim.keys().toString(), 'help\rcolors\ruptime\r', 'the line after the first page\'s keys');
  assert.deepEqual(await sentBytes(second), [{ binary: 'uptime\r' }], 'the line as one message');
}

// A user who may only watch sees who holds the keyboard and nothing to type with.
async function watcherSees(page) {
  await keyboardHeld(page, 'bob', true);
  await textMatches(page, '#composer-note', new RegExp(`^${WATCH_ONLY}$`));
  for (const hidden of ['#composer', '#send-break', '#pulse-dtr', '#pulse-rts']) {
    assert.equal(await page.isHidden(hidden), true, `a watcher's page has no ${hidden}`);
  }
  await page.click('#view-terminal');
  assert.equal((await controls(page)).keys, false, 'the terminal takes no keys');
}

async function run(work, screenshot) {
  const { chromium } = require(path.join(__dirname, '..', 'node', 'node_modules', 'playwright-core'));
  const sim = await startConsole(work);
  const users = path.join(work, 'users');
  const passwords = writePasswordFile(users, USERS);
  new Program('paneld', [env('PANELD_BIN'), path.join(env('BOARD_SOURCE_DIR'), 'panel'), '--auth', users],
    { board: true });
  await waitForPage('http://localhost/', 401);
  await startRelay(sim.device, ['-w', '--writers', 'one', '--auth', users, '--gap', String(GAP_MS)]);

  const problems = [];
  const opened = [];
  try {
    for (const [user] of USERS) opened.push(await openPage(chromium, work, user, passwords[user], problems));
    const [first, second, watcher] = opened;
    await firstTypes(first.page, second.page, sim);
    await secondTypes(first.page, second.page, sim);
    await watcherSees(watcher.page);
    await second.page.screenshot({ path: screenshot, fullPage: true });
    assert.deepEqual(problems, []);
  } finally {
    for (const { context } of opened) await Promise.race([context.close(), sleep(STOP_LIMIT_MS)]);
  }
}

runBrowserTest('writer', OVERALL_LIMIT_MS, run);
