// The peer a Node user would write instead of ttyrelay: one process that
// reads the serial line and sends every chunk it reads, as a text message, to
// every open WebSocket client. Given a certificate and its key it serves
// wss:// from Node's own https server, as such a user would; with --binary
// each chunk goes out as a binary message of its bytes, as they came.
//   usage: node broadcast.mjs [--binary] PORT TTY [CERT KEY]
import { openSync, readFileSync, constants } from 'node:fs';
import { createServer } from 'node:https';
import { ReadStream } from 'node:tty';
import { WebSocket, WebSocketServer } from 'ws';

const args = process.argv.slice(2);
const binary = args[0] === '--binary';
if (binary) args.shift();
const [port, tty, cert, key] = args;
if (!port || !tty || Boolean(cert) !== Boolean(key)) {
  console.error('usage: node broadcast.mjs [--binary] PORT TTY [CERT KEY]');
  process.exit(2);
}

const line = new ReadStream(openSync(tty, constants.O_RDWR | constants.O_NOCTTY));
line.setRawMode(true);
line.on('data', (chunk) => {
  for (const client of server.clients) {
    if (client.readyState === WebSocket.OPEN) client.send(chunk, { binary });
  }
});
line.on('error', (error) => {
  console.error(`serial line: ${error.message}`);
  process.exit(1);
});

let server;
if (cert) {
  const https = createServer({ cert: readFileSync(cert), key: readFileSync(key) });
  server = new WebSocketServer({ server: https });
  https.listen(Number(port), '127.0.0.1');
} else {
  server = new WebSocketServer({ host: '127.0.0.1', port: Number(port) });
}
server.on('listening', () => console.log('Server Ready'));
process.on('SIGTERM', () => process.exit(0));
