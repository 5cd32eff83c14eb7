'use strict';
// Test client for the stand-in backend: WebSocket handshake and a few exchanges, reported as
// one JSON line on stdout. Exits non-zero with a message on stderr when anything is off.
const http = require('http');
const crypto = require('crypto');

const wsUrl = new URL(process.argv[2]);
const fail = (message) => { process.stderr.write(`ws_client: ${message}\n`); process.exit(1); };
setTimeout(() => fail('timed out'), 10000).unref();

function frame(opcode, payload) {
  const mask = crypto.randomBytes(4);
  let header;
  if (payload.length < 126) {
    header = Buffer.from([0x80 | opcode, 0x80 | payload.length]);
  } else if (payload.length < 65536) {
    header = Buffer.alloc(4);
    header[0] = 0x80 | opcode; header[1] = 0x80 | 126; header.writeUInt16BE(payload.length, 2);
  } else {
    header = Buffer.alloc(10);
    header[0] = 0x80 | opcode; header[1] = 0x80 | 127; header.writeBigUInt64BE(BigInt(payload.length), 2);
  }
  const masked = Buffer.from(payload);
  for (let i = 0; i < masked.length; i++) masked[i] ^= mask[i & 3];
  return Buffer.concat([header, mask, masked]);
}

function health(callback) {
  http.get({ host: wsUrl.hostname, port: wsUrl.port, path: '/health' }, (res) => {
    let body = '';
    res.on('data', (d) => { body += d; });
    res.on('end', () => callback(res.statusCode, JSON.parse(body)));
  }).on('error', (e) => fail(`health: ${e.message}`));
}

const key = crypto.randomBytes(16).toString('base64');
const request = http.request({
  host: wsUrl.hostname, port: wsUrl.port, path: wsUrl.pathname,
  headers: { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Key': key, 'Sec-WebSocket-Version': '13' },
});
request.on('response', (res) => fail(`no upgrade, status ${res.statusCode}`));
request.on('error', (e) => fail(e.message));
request.on('upgrade', (res, socket, head) => {
  const expected = crypto.createHash('sha1').update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
  if (res.headers['sec-websocket-accept'] !== expected) fail('bad Sec-WebSocket-Accept');
  const report = { handshake: true, replies: [] };
  let buffer = head;
  const steps = [
    () => socket.write(frame(0x1, Buffer.from('{"type":"hello"}'))),
    () => socket.write(frame(0x1, Buffer.from('not json'))),
    () => socket.write(frame(0x1, Buffer.from(JSON.stringify({ type: 'ping', pad: 'x'.repeat(70000) })))),
    () => socket.write(frame(0x9, Buffer.from('beat'))),
    () => socket.write(frame(0x8, Buffer.from([0x03, 0xe8]))),
  ];
  let step = 0;
  const next = () => { if (step < steps.length) steps[step++](); };
  socket.on('data', (chunk) => {
    buffer = Buffer.concat([buffer, chunk]);
    while (buffer.length >= 2) {
      const opcode = buffer[0] & 0x0f;
      let length = buffer[1] & 0x7f;
      let offset = 2;
      if (length === 126) { length = buffer.readUInt16BE(2); offset = 4; }
      else if (length === 127) { length = Number(buffer.readBigUInt64BE(2)); offset = 10; }
      if (buffer.length < offset + length) return;
      const payload = buffer.subarray(offset, offset + length);
      buffer = buffer.subarray(offset + length);
      if (opcode === 0x1) report.replies.push(JSON.parse(payload.toString('utf8')));
      else if (opcode === 0xa) report.pong = payload.toString('utf8');
      else if (opcode === 0x8) report.closeCode = payload.readUInt16BE(0);
      next();
    }
  });
  socket.on('end', () => {
    health((status, body) => {
      report.health = { status, body };
      process.stdout.write(JSON.stringify(report) + '\n');
      process.exit(0);
    });
  });
  next();
});
request.end();
