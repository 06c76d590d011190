#!/usr/bin/env node
// paneld's scripts and pages of another site, in a real browser: a page
// served from a foreign origin (this test's own small server on another
// name and address) asks the board for a script through an <img>, a
// <script>, a no-cors fetch, a link followed and a form posted. Each is
// answered 403 (as paneld's access log says: the browser hides how a foreign
// page's image, script or fetch was answered) and its script never runs
// (each would append its name to a marker file), while a file of htdocs is
// served to that page and the board's own page runs a script. The board is reached under two names:
// `localhost`, to which Chromium sends Sec-Fetch-Site, and a name given by
// host-resolver rules, to which it sends no Sec-Fetch-Site (not a
// trustworthy origin), so that paneld has only the Origin or Referer to go
// by; its console names which header told.
//
// Usage: cross_site_test.js SCREENSHOT.png   (PANELD_BIN comes from CTest).
// Runs inside network and process namespaces of its own, so that port 80
// and the foreign server's address are private to the test.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const {
  Program,
  env,
  sleep,
  waitForPage,
  expectOnPage,
  launchBrowser,
  runBrowserTest,
} = require('./browser_harness.js');

const OVERALL_LIMIT_MS = 60000;   // the whole test, however it goes
const STEP_LIMIT_MS = 10000;      // one page settling, one navigation answered
const STOP_LIMIT_MS = 5000;       // a browser closing
// The foreign site: a name of its own on another loopback address. The board
// under a name that is no trustworthy origin, beside localhost, which is one.
const FOREIGN_HOST = 'evil.test';
const FOREIGN_ADDRESS = '127.0.0.2';
const FOREIGN_PORT = 8000;
const FOREIGN_ORIGIN = `http://${FOREIGN_HOST}:${FOREIGN_PORT}`;
const BOARD_NAME = 'board.test';
const BOARDS = ['http://localhost', `http://${BOARD_NAME}`];
// Each way a page of another site can make the browser ask for a script.
const SUBRESOURCES = ['img.sh', 'script.sh', 'fetch.sh'];
const NAVIGATIONS = [['link.sh', '#link'], ['form.sh', '#form button']];
const CONSOLE_LINE = 'Script request from 127.0.0.1 refused with 403: ';

// The server root: a page of the board's own that runs a script, a file any
// page may show, and one script per way in, each appending its name to
// `marks` when it runs.
function makeRoot(work, marks) {
  const root = path.join(work, 'root');
  fs.mkdirSync(path.join(root, 'htdocs'), { recursive: true });
  fs.mkdirSync(path.join(root, 'cgi'));
  fs.writeFileSync(path.join(root, 'htdocs', 'index.html'), `<!DOCTYPE html><title>board</title><script>
    fetch('/own.sh').then((r) => { document.title = 'own ' + r.status; });
  </script>`);
  fs.writeFileSync(path.join(root, 'htdocs', 'pixel.svg'),
    '<svg xmlns="http://www.w3.org/2000/svg" width="1" height="1"/>');
  for (const name of ['own.sh', ...SUBRESOURCES, ...NAVIGATIONS.map(([script]) => script)]) {
    fs.writeFileSync(path.join(root, 'cgi', name), `#!/bin/sh\necho ${name} >>'${marks}'\nprintf '{}'\n`,
      { mode: 0o755 });
  }
  return root;
}

// The foreign site's pages for the board at `board`: one that asks for the
// subresources and counts their settling into its title, and one with a
// link and a form.
function foreignPage(board, kind) {
  if (kind === 'links') {
    return `<!DOCTYPE html><title>links</title><body>
      <a id="link" href="${board}/link.sh">link</a>
      <form id="form" method="post" action="${board}/form.sh"><input name="x" value="1"><button>go</button></form>`;
  }
  return `<!DOCTYPE html><title>waiting</title><body><script>
    let settled = 0;
    const done = () => { if (++settled === 4) document.title = 'settled'; };
    for (const src of ['${board}/img.sh', '${board}/pixel.svg']) {
      const img = new Image();
      img.onload = img.onerror = done;
      img.src = src;
    }
    const script = document.createElement('script');
    script.onload = script.onerror = done;
    script.src = '${board}/script.sh';
    document.body.append(script);
    fetch('${board}/fetch.sh', { mode: 'no-cors' }).then(done, done);
  </script>`;
}

// Serves /requests?board=B and /links?board=B for the boards of BOARDS.
function serveForeignSite() {
  const server = http.createServer((request, response) => {
    const url = new URL(request.url, FOREIGN_ORIGIN);
    const board = url.searchParams.get('board');
    const known = BOARDS.includes(board) && ['/requests', '/links'].includes(url.pathname);
    response.writeHead(known ? 200 : 404, { 'Content-Type': 'text/html' });
    response.end(known ? foreignPage(board, url.pathname.slice(1)) : '');
  });
  return new Promise((resolve) => server.listen(FOREIGN_PORT, FOREIGN_ADDRESS, () => resolve(server)));
}

// The board's own page runs its script.
async function ownPageRuns(context, board) {
  const page = await context.newPage();
  await page.goto(`${board}/`);
  await expectOnPage(`the board's own script run from ${board}`, page.waitForFunction(
    () => document.title.startsWith('own '), null, { timeout: STEP_LIMIT_MS }));
  assert.equal(await page.title(), 'own 200', `the board's own page at ${board}`);
  await page.close();
}

// The foreign pages' requests to the board at `board`, each settled.
async function foreignPagesAsk(context, board, screenshot) {
  const page = await context.newPage();
  const foreign = (kind) => `${FOREIGN_ORIGIN}/${kind}?board=${encodeURIComponent(board)}`;
  await page.goto(foreign('requests'));
  await expectOnPage(`the foreign page's requests to ${board} settled`, page.waitForFunction(
    () => document.title === 'settled', null, { timeout: STEP_LIMIT_MS }));
  for (const [script, control] of NAVIGATIONS) {
    await page.goto(foreign('links'));
    await Promise.all([page.waitForURL(`${board}/${script}`, { timeout: STEP_LIMIT_MS }), page.click(control)]);
    if (screenshot) await page.screenshot({ path: screenshot });
  }
  await page.close();
}

// Each path's statuses in the access log, in the order answered.
function statusesByPath(output) {
  const statuses = {};
  for (const [, file, status] of output.matchAll(/"(?:GET|POST) \/(\S*) HTTP\/1\.1" (\d+) /g)) {
    (statuses[file] ||= []).push(Number(status));
  }
  return statuses;
}

async function run(work, screenshot) {
  const { chromium } = require(path.join(__dirname, '..', 'node', 'node_modules', 'playwright-core'));
  const marks = path.join(work, 'ran');
  const paneld = new Program('paneld', [env('PANELD_BIN'), makeRoot(work, marks), '--access-log'],
    { board: true });
  await waitForPage('http://localhost/');
  const foreignServer = await serveForeignSite();
  const rules = `MAP ${FOREIGN_HOST} ${FOREIGN_ADDRESS}, MAP ${BOARD_NAME} 127.0.0.1`;
  // Without HTTPS upgrades, a link to the board's name goes where it says.
  const context = await launchBrowser(chromium, path.join(work, 'profile'), {},
    [`--host-resolver-rules=${rules}`, '--disable-features=HttpsUpgrades']);
  try {
    for (const board of BOARDS) {
      await ownPageRuns(context, board);
      await foreignPagesAsk(context, board, board === BOARDS[0] ? screenshot : null);
    }
  } finally {
    await Promise.race([context.close(), sleep(STOP_LIMIT_MS)]);
    foreignServer.close();
  }
  const ran = fs.readFileSync(marks, 'utf8').split('\n').filter(Boolean);
  assert.deepEqual(ran, BOARDS.map(() => 'own.sh'), 'only the board\'s own page ran a script');
  await paneld.stop();
  const twice = (status) => BOARDS.map(() => status);
  const expected = { 'own.sh': twice(200), 'pixel.svg': twice(200) };
  for (const script of [...SUBRESOURCES, ...NAVIGATIONS.map(([name]) => name)]) expected[script] = twice(403);
  const statuses = statusesByPath(paneld.output);
  delete statuses[''];  // the board's own page, and paneld's start-up check
  delete statuses['favicon.ico'];
  assert.deepEqual(statuses, expected, paneld.output);
  // The browser's word where it gives one, the page's headers where not.
  const reasons = paneld.output.split(/\r?\n/).filter((l) => l.startsWith(CONSOLE_LINE))
    .map((l) => l.slice(CONSOLE_LINE.length));
  const refusals = BOARDS.length * (SUBRESOURCES.length + NAVIGATIONS.length);
  assert.equal(reasons.length, refusals, paneld.output);
  assert.ok(reasons.some((r) => r.includes('Sec-Fetch-Site')), reasons.join('\n'));
  assert.ok(reasons.some((r) => !r.includes('Sec-Fetch-Site')), reasons.join('\n'));
}

runBrowserTest('cross_site', OVERALL_LIMIT_MS, run);
