// The peer a Node user would write instead of ttyrelay: one process that
// reads the serial line and sends every chunk it reads, as a text message, to
// every open WebSocket client.
//   usage: node broadcast.mjs PORT TTY
import { openSync, constants } from 'node:fs';
import { ReadStream } from 'node:tty';
import { WebSocket, WebSocketServer } from 'ws';

const [port, tty] = process.argv.slice(2);
if (!port || !tty) {
  console.error('usage: node broadcast.mjs PORT TTY');
  process.exit(2);
}

const line = new ReadStream(openSync(tty, constants.O_RDWR | constants.O_NOCTTY));
line.setRawMode(true);
line.on('data', (chunk) => {
  for (const client of server.clients) {
    if (client.readyState === WebSocket.OPEN) client.send(chunk, { binary: false });
  }
});
line.on('error', (error) => {
  console.error(`serial line: ${error.message}`);
  process.exit(1);
});

const server = new WebSocketServer({ host: '127.0.0.1', port: Number(port) });
server.on('listening', () => console.log('Server Ready'));
process.on('SIGTERM', () => process.exit(0));
