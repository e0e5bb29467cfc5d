'use strict';
// A Node peer for bench_webhook: qq-official-bot's WebHook receiver on 127.0.0.1, fed the same
// signed callbacks as ruda's. It is installed for the benchmark only, in a scratch folder, never
// into the product:
//
//   mkdir -p /tmp/webhook-peer && cd /tmp/webhook-peer && npm init -y >/dev/null &&
//     npm install --no-audit --no-fund qq-official-bot@1.0.13
//   NODE_PATH=/tmp/webhook-peer/node_modules node bench/webhook_peer.js 20000 &   # LISTEN <port>
//   build/bench/bench_webhook 20000 16 <port>
//
// The SDK fetches a token at start: every request it makes goes to a stub on 127.0.0.1 here
// (anything else is refused), so nothing leaves the machine. It prints "LISTEN <port>" once it
// takes callbacks, then, after N group messages reached its handler, one JSON line: the rate from
// the first to the last and the process's CPU time per callback; then it exits.
const http = require('http');
const path = require('path');

const N = Number(process.argv[2] || 20000);
const APPID = process.env.PEER_APPID || '102000001';
const SECRET = process.env.PEER_SECRET || 'bench-secret-0123456789';
const TIMEOUT_MS = Number(process.env.PEER_TIMEOUT_MS || 300000);

// The stub platform: a token, and a plain answer to anything else the SDK asks at start.
function startStub() {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    if (req.url.includes('getAppAccessToken')) {
      res.end(JSON.stringify({ access_token: 'peer-token', expires_in: '7200' }));
    } else if (req.url.startsWith('/users/@me')) {
      res.end(JSON.stringify({ id: '1', username: 'peer', avatar: '' }));
    } else {
      res.end('{}');
    }
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Every axios copy the SDK can reach sends to the stub; any other address is refused.
function redirect(base) {
  const seen = new Set();
  for (const from of ['qq-official-bot']) {
    const root = path.dirname(require.resolve(`${from}/package.json`));
    const file = require.resolve('axios', { paths: [root] });
    if (seen.has(file)) continue;
    seen.add(file);
    const axios = require(file);
    const original = axios.Axios.prototype.request;
    axios.Axios.prototype.request = function request(configOrUrl, config) {
      const rewrite = (u) => (typeof u === 'string' ? u.replace(/^https?:\/\/[^/]+/, base) : u);
      if (typeof configOrUrl === 'string') configOrUrl = rewrite(configOrUrl);
      else if (configOrUrl) {
        configOrUrl.url = rewrite(configOrUrl.url);
        configOrUrl.baseURL = rewrite(configOrUrl.baseURL);
      }
      if (config) config.baseURL = rewrite(config.baseURL);
      if (this.defaults) this.defaults.baseURL = rewrite(this.defaults.baseURL);
      return original.call(this, configOrUrl, config);
    };
  }
}

async function main() {
  const stub = await startStub();
  redirect(`http://127.0.0.1:${stub.address().port}`);
  const { Bot, ReceiverMode } = require('qq-official-bot');
  const port = await new Promise((resolve) => {
    const probe = http.createServer().listen(0, '127.0.0.1', () => {
      const { port: free } = probe.address();
      probe.close(() => resolve(free));
    });
  });
  const bot = new Bot({
    appid: APPID,
    secret: SECRET,
    sandbox: false,
    logLevel: 'off',
    intents: ['GROUP_AT_MESSAGE_CREATE'],
    mode: ReceiverMode.WEBHOOK,
    port,
    path: '/',
  });
  let n = 0;
  let first = 0n;
  let cpuAtFirst = null;
  const finish = (status) => {
    const last = process.hrtime.bigint();
    const cpu = process.cpuUsage(cpuAtFirst || undefined);
    const seconds = Number(last - first) / 1e9;
    process.stdout.write(JSON.stringify({
      sdk: 'qq-official-bot', status, callbacks: n, expected: N,
      callbacksPerSecond: n > 1 ? (n - 1) / seconds : null,
      cpuMicrosecondsPerCallback: n > 0 ? (cpu.user + cpu.system) / n : null,
    }) + '\n');
    process.exit(status === 'done' ? 0 : 1);
  };
  bot.on('message.group', () => {
    if (n++ === 0) {
      first = process.hrtime.bigint();
      cpuAtFirst = process.cpuUsage();
    }
    if (n === N) setImmediate(() => finish('done'));
  });
  setTimeout(() => finish('timeout'), TIMEOUT_MS).unref();
  await bot.start();
  process.stdout.write(`LISTEN ${port}\n`);
}

main().catch((error) => {
  process.stderr.write(`webhook_peer: ${error && error.stack || error}\n`);
  process.exit(1);
});
