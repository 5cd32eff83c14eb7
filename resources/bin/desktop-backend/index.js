'use strict';
// Stand-in desktop backend: a dependency-free WebSocket server on 127.0.0.1 that announces
// itself with a ready line on stdout and answers the small JSON protocol of the stand-in front end:
//   {"type":"hello"} -> {"type":"hub","healthy":true,"sessions":0,"workspaceRoot":"..."}
//   {"type":"ping"}  -> {"type":"pong"}
// The real backend is a separate product.
const http = require('http');
const crypto = require('crypto');

const WS_GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';
const MAX_MESSAGE = 1 << 20;
const workspaceRoot = process.env.TARVO_DESKTOP_WORKSPACE_ROOT || '';
const sessions = 0;

function hubStatus() {
  return { type: 'hub', healthy: true, sessions, workspaceRoot };
}

function encodeFrame(opcode, payload) {
  const length = payload.length;
  let header;
  if (length < 126) {
    header = Buffer.alloc(2);
    header[1] = length;
  } else if (length < 65536) {
    header = Buffer.alloc(4);
    header[1] = 126;
    header.writeUInt16BE(length, 2);
  } else {
    header = Buffer.alloc(10);
    header[1] = 127;
    header.writeBigUInt64BE(BigInt(length), 2);
  }
  header[0] = 0x80 | opcode;
  return Buffer.concat([header, payload]);
}

class Connection {
  constructor(socket) {
    this.socket = socket;
    this.buffer = Buffer.alloc(0);
    this.fragments = [];
    this.fragmentOpcode = 0;
    this.closed = false;
    socket.on('data', (chunk) => this.onData(chunk));
    socket.on('error', () => socket.destroy());
  }

  send(object) {
    if (!this.closed) this.socket.write(encodeFrame(0x1, Buffer.from(JSON.stringify(object))));
  }

  close(code) {
    if (this.closed) return;
    this.closed = true;
    const payload = Buffer.alloc(2);
    payload.writeUInt16BE(code, 0);
    this.socket.end(encodeFrame(0x8, payload));
  }

  onData(chunk) {
    this.buffer = Buffer.concat([this.buffer, chunk]);
    while (!this.closed) {
      const frame = this.nextFrame();
      if (!frame) return;
      this.onFrame(frame);
    }
  }

  // One complete frame off the front of the buffer, or null while it is incomplete.
  nextFrame() {
    const b = this.buffer;
    if (b.length < 2) return null;
    const fin = (b[0] & 0x80) !== 0;
    const opcode = b[0] & 0x0f;
    const masked = (b[1] & 0x80) !== 0;
    let length = b[1] & 0x7f;
    let offset = 2;
    if (length === 126) {
      if (b.length < 4) return null;
      length = b.readUInt16BE(2);
      offset = 4;
    } else if (length === 127) {
      if (b.length < 10) return null;
      const big = b.readBigUInt64BE(2);
      if (big > BigInt(MAX_MESSAGE)) return { error: 1009 };
      length = Number(big);
      offset = 10;
    }
    if (!masked) return { error: 1002 };  // clients must mask
    if (length > MAX_MESSAGE) return { error: 1009 };
    if (b.length < offset + 4 + length) return null;
    const mask = b.subarray(offset, offset + 4);
    const payload = Buffer.from(b.subarray(offset + 4, offset + 4 + length));
    for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i & 3];
    this.buffer = b.subarray(offset + 4 + length);
    return { fin, opcode, payload };
  }

  onFrame(frame) {
    if (frame.error) return this.close(frame.error);
    const { fin, opcode, payload } = frame;
    switch (opcode) {
      case 0x8: return this.close(1000);
      case 0x9: this.socket.write(encodeFrame(0xa, payload)); return;
      case 0xa: return;
      case 0x0:
      case 0x1:
      case 0x2: {
        if (opcode !== 0x0) this.fragmentOpcode = opcode;
        this.fragments.push(payload);
        const total = this.fragments.reduce((n, p) => n + p.length, 0);
        if (total > MAX_MESSAGE) return this.close(1009);
        if (!fin) return;
        const message = Buffer.concat(this.fragments);
        const kind = this.fragmentOpcode;
        this.fragments = [];
        if (kind !== 0x1) return this.close(1003);  // text only
        return this.onMessage(message.toString('utf8'));
      }
      default: return this.close(1002);
    }
  }

  onMessage(text) {
    let message;
    try {
      message = JSON.parse(text);
    } catch {
      return this.send({ type: 'error', error: 'message is not JSON' });
    }
    const type = message && typeof message === 'object' ? message.type : undefined;
    if (type === 'hello') console.log('front end connected');
    if (type === 'hello' || type === 'status') return this.send(hubStatus());
    if (type === 'ping') return this.send({ type: 'pong' });
    this.send({ type: 'error', error: `unknown message type: ${String(type)}` });
  }
}

const server = http.createServer((req, res) => {
  if (req.method === 'GET' && req.url === '/health') {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(hubStatus()));
    return;
  }
  res.writeHead(404, { 'Content-Type': 'text/plain' });
  res.end('not found\n');
});

server.on('upgrade', (req, socket) => {
  const key = req.headers['sec-websocket-key'];
  const upgrade = (req.headers.upgrade || '').toLowerCase();
  if (req.url !== '/ws' || upgrade !== 'websocket' || !key || req.headers['sec-websocket-version'] !== '13') {
    socket.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
    return;
  }
  const accept = crypto.createHash('sha1').update(key + WS_GUID).digest('base64');
  socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
               `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
  socket.setNoDelay(true);
  new Connection(socket);
});

server.listen(0, '127.0.0.1', () => {
  const { port } = server.address();
  console.log(`stand-in desktop backend serving workspace ${workspaceRoot || '(none)'}`);
  console.log(JSON.stringify({
    type: 'ready',
    endpoint: `http://127.0.0.1:${port}`,
    wsEndpoint: `ws://127.0.0.1:${port}/ws`,
    pid: process.pid,
    mode: 'desktop',
  }));
});

function shutdown() {
  server.close();
  process.exit(0);
}
process.on('SIGTERM', shutdown);
process.on('SIGINT', shutdown);
// A shell that died without stopping us leaves us reparented: end instead of lingering.
const parent = process.ppid;
setInterval(() => { if (process.ppid !== parent) shutdown(); }, 1000).unref();
