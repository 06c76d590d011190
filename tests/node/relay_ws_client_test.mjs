// A WebSocket client written by others (the ws package) against the built
// relay: clients speaking protocol versions 13 and 8 receive the serial
// stream, send text, stay connected and close cleanly; with --binary they
// receive every byte value unchanged in binary frames, and a client's binary
// message reaches the device whole. socat provides the serial line: two
// linked pseudo-terminals, one for the relay, one for the test playing the
// device.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import WebSocket from 'ws';

// Generous: the ARM build runs under an emulator.
const EVENT_LIMIT_MS = 30000;
const WHOLE_TEST_LIMIT_MS = 110000;
// Sent until each client has received one: from then on all are listed.
const MARKER = '\u0001sync';
// Longer than the relay's 0.5 s packet pause, so each marker is a packet.
const MARKER_INTERVAL_MS = 700;

function required(name) {
  const value = process.env[name];
  if (value === undefined) throw new Error(`${name} is not set (run the test through ctest)`);
  return value;
}

async function until(check, what, onEachTry = () => {}, intervalMs = 20) {
  const deadline = Date.now() + EVENT_LIMIT_MS;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    onEachTry();
    await new Promise((resolve) => setTimeout(resolve, intervalMs));
  }
}

async function freeLoopbackPort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

function startRelay(port, tty, options = []) {
  const emulator = (process.env.BOARD_EMULATOR ?? '').split(/\s+/).filter(Boolean);
  const words = [
    ...emulator, required('TTYRELAY_BIN'), '-s', String(port), '-t', tty, '-b', '115200', '-h', 'local', ...options,
  ];
  const child = spawn(words[0], words.slice(1), { stdio: ['ignore', 'pipe', 'pipe'] });
  const relay = { child, out: '', err: '' };
  child.stdout.on('data', (d) => { relay.out += d; });
  child.stderr.on('data', (d) => { relay.err += d; });
  relay.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return relay;
}

// A client that records its text messages (markers left out), its errors and
// its close code.
async function connect(version, port) {
  const ws = new WebSocket(`ws://localhost:${port}/`, { protocolVersion: version, family: 4 });
  const client = { version, ws, texts: [], binary: 0, binaries: [], synced: false, errors: [] };
  ws.on('message', (data, isBinary) => {
    if (isBinary) {
      client.binary += 1;
      client.binaries.push(Buffer.from(data));
    }
    const text = data.toString('utf8');
    if (text === MARKER) client.synced = true;
    else client.texts.push(text);
  });
  ws.on('error', (e) => client.errors.push(e.message));
  client.closed = new Promise((resolve) => ws.on('close', (code) => resolve(code)));
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  return client;
}

async function expectEveryClientGets(clients, text) {
  await until(() => clients.every((c) => c.texts.includes(text)), JSON.stringify(text));
}

// Starts socat's two linked pseudo-terminals and a relay on one of them,
// hands (relay, port, device) to `body`, then stops both.
async function withRelay(dir, options, body) {
  const relayEnd = path.join(dir, 'relay');
  const deviceEnd = path.join(dir, 'device');
  const socat = spawn('socat', [`pty,raw,echo=0,link=${relayEnd}`, `pty,raw,echo=0,link=${deviceEnd}`], {
    stdio: 'ignore',
  });
  let relay;
  try {
    await until(() => fs.existsSync(relayEnd) && fs.existsSync(deviceEnd), 'the pseudo-terminals');
    relay = startRelay(await freeLoopbackPort(), relayEnd, options);
    const port = Number(await readyPort(relay));
    const device = fs.openSync(deviceEnd, fs.constants.O_RDWR | fs.constants.O_NONBLOCK);
    try {
      await body(relay, port, device);
    } finally {
      fs.closeSync(device);
    }
  } finally {
    if (relay && relay.child.exitCode === null && relay.child.signalCode === null) relay.child.kill('SIGKILL');
    socat.kill();
  }
}

// Connects a client of each version and sends markers until both are listed.
async function listedClients(port, send) {
  const clients = [await connect(13, port), await connect(8, port)];
  let lastMarker = 0;
  await until(() => clients.every((c) => c.synced), 'both clients to be listed', () => {
    if (Date.now() - lastMarker >= MARKER_INTERVAL_MS) {
      send(MARKER);
      lastMarker = Date.now();
    }
  });
  return clients;
}

// What the device has received within the event limit, until `length` bytes.
async function deviceReceives(device, length) {
  const chunks = [];
  let got = 0;
  await until(() => got >= length, `${length} bytes on the device`, () => {
    const buffer = Buffer.alloc(4096);
    try {
      const n = fs.readSync(device, buffer);
      chunks.push(buffer.subarray(0, n));
      got += n;
    } catch (e) {
      if (e.code !== 'EAGAIN') throw e;
    }
  });
  return Buffer.concat(chunks);
}

async function run(dir) {
  await withRelay(dir, [], async (relay, port, device) => {
    const send = (text) => fs.writeSync(device, text);
    const clients = await listedClients(port, send);

    const reading = 'temperature 21.5 \u00B0C\r\n';
    send(reading);
    await expectEveryClientGets(clients, reading);

    for (const c of clients) c.ws.send(`hello from a version ${c.version} client`);
    const later = 'still listening after the clients spoke';
    send(later);
    await expectEveryClientGets(clients, later);

    for (const c of clients) {
      assert.deepEqual(c.texts, [reading, later], `version ${c.version}: messages in order, nothing else`);
      assert.equal(c.binary, 0, `version ${c.version}: text frames only`);
      c.ws.close(1000, 'done');
      // The relay's close frame carries no status code.
      assert.equal(await c.closed, 1005, `version ${c.version}: close code`);
      assert.deepEqual(c.errors, [], `version ${c.version}: errors`);
    }

    relay.child.kill('SIGINT');
    const { code } = await relay.exited;
    assert.equal(code, 0, `relay exit status; console:\n${relay.out}\n${relay.err}`);
    assert.match(relay.out, /CTRL-C, exiting\.\.\.[\s\S]*Done\r\n/);
  });
}

async function runBinary(dir) {
  await withRelay(dir, ['--binary', '-w', '--gap', '20'], async (relay, port, device) => {
    const clients = await listedClients(port, (text) => fs.writeSync(device, text));
    const everyByte = Buffer.from(Array.from({ length: 256 }, (_, i) => i));
    fs.writeSync(device, everyByte);
    await until(() => clients.every((c) => Buffer.concat(c.binaries).includes(everyByte)), 'every byte value');
    for (const c of clients) {
      assert.ok(c.binaries.some((b) => b.equals(everyByte)), `version ${c.version}: one binary message, unchanged`);
    }
    clients[0].ws.send(everyByte, { binary: true });
    assert.ok((await deviceReceives(device, everyByte.length)).equals(everyByte), 'the device got the message whole');
    for (const c of clients) c.ws.close(1000, 'done');
  });
}

// Waits for the relay to serve; returns the port it printed in its setup.
async function readyPort(relay) {
  await until(() => relay.out.includes('Server Ready'), `relay start-up (console: ${relay.out}${relay.err})`);
  return /Server Port: (\d+)/.exec(relay.out)[1];
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'relay-ws-'));
const guard = setTimeout(() => {
  console.error('relay_ws_client_test: took too long');
  process.exit(1);
}, WHOLE_TEST_LIMIT_MS);
try {
  await run(dir);
  await runBinary(dir);
  console.log('relay_ws_client_test: versions 13 and 8 received the stream, text and binary, and sent both');
} catch (e) {
  console.error(`relay_ws_client_test: ${e.stack ?? e}`);
  process.exitCode = 1;
} finally {
  clearTimeout(guard);
  fs.rmSync(dir, { recursive: true, force: true });
}
