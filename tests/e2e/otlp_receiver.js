// An OTLP/HTTP metrics receiver for the end-to-end suites, on loopback. Request bodies are
// decoded by the OpenTelemetry JavaScript SDK's own generated code (@opentelemetry/
// otlp-transformer), as a real receiver would decode them.
//
//   node otlp_receiver.js [--port N] [--tls CERT KEY]
//                                    prints {"port": N} once listening on 127.0.0.1:N
//                                    (N chosen by the kernel unless given), HTTPS with --tls
//   POST /v1/metrics                 one ExportMetricsServiceRequest (gzip if so encoded)
//   GET  /received                   every request taken so far, decoded, as JSON
//   POST /script                     the answers to give next: [{"status": 500,
//                                    "retry_after": "1", "delay_ms": 0, "body": "text"}, ...];
//                                    once used up, requests are taken (200)
//   GET  /attempts                   how many POSTs to /v1/metrics arrived, answered or not

'use strict';

const fs = require('fs');
const http = require('http');
const https = require('https');
const path = require('path');
const zlib = require('zlib');

const root = require(path.join(__dirname, '..', 'node_modules', '@opentelemetry', 'otlp-transformer',
                               'build', 'src', 'generated', 'root.js'));
const v1 = root.opentelemetry.proto.collector.metrics.v1;

const received = [];
let script = [];
let attempts = 0;

function decode(body, encoding) {
  const raw = encoding === 'gzip' ? zlib.gunzipSync(body) : body;
  const message = v1.ExportMetricsServiceRequest.decode(raw);
  return v1.ExportMetricsServiceRequest.toObject(message, {longs: String, enums: String, defaults: true,
                                                           oneofs: true});
}

function answer(res, status, body, headers) {
  res.writeHead(status, Object.assign({'Content-Length': Buffer.byteLength(body)}, headers || {}));
  res.end(body);
}

function onMetrics(req, res, body) {
  attempts += 1;
  const step = script.shift();
  const respond = () => {
    if (step && step.status !== 200) {
      const headers = step.retry_after ? {'Retry-After': step.retry_after} : {};
      answer(res, step.status, step.body || 'scripted failure', headers);
      return;
    }
    let decoded;
    try {
      decoded = decode(body, req.headers['content-encoding']);
    } catch (e) {
      answer(res, 400, 'undecodable: ' + e.message);
      return;
    }
    received.push({headers: req.headers, request: decoded});
    const reply = v1.ExportMetricsServiceResponse.encode(v1.ExportMetricsServiceResponse.create({})).finish();
    answer(res, 200, Buffer.from(reply), {'Content-Type': 'application/x-protobuf'});
  };
  if (step && step.delay_ms) setTimeout(respond, step.delay_ms); else respond();
}

function option(name, count) {
  const at = process.argv.indexOf(name);
  return at < 0 ? null : process.argv.slice(at + 1, at + 1 + count);
}
const tls = option('--tls', 2);
const port = option('--port', 1);

const handler = (req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    if (req.method === 'POST' && req.url === '/v1/metrics') return onMetrics(req, res, body);
    if (req.method === 'GET' && req.url === '/received') return answer(res, 200, JSON.stringify(received));
    if (req.method === 'GET' && req.url === '/attempts') return answer(res, 200, JSON.stringify(attempts));
    if (req.method === 'POST' && req.url === '/script') {
      script = JSON.parse(body.toString());
      return answer(res, 200, 'ok');
    }
    answer(res, 404, 'no such endpoint');
  });
};
const server = tls ? https.createServer({cert: fs.readFileSync(tls[0]), key: fs.readFileSync(tls[1])}, handler)
                   : http.createServer(handler);

server.listen(port ? Number(port[0]) : 0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({port: server.address().port}) + '\n');
});
process.on('SIGTERM', () => server.close(() => process.exit(0)));
