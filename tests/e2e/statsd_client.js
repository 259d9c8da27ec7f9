// A real statsd client library (hot-shots, which writes DogStatsD tags) driven by the end-to-end
// suites: node statsd_client.js PORT CALLS, where CALLS is a JSON list of
// [method, name, value, tags] (tags an object or a list of "k:v" texts). Every call is sent in
// a datagram of its own; the process exits 0 once the client has closed its socket.
const StatsD = require("hot-shots");

const port = Number(process.argv[2]);
const calls = JSON.parse(process.argv[3]);
let failed = false;
const client = new StatsD({
  host: "127.0.0.1",
  port,
  protocol: "udp",
  maxBufferSize: 0,
  errorHandler: (error) => {
    failed = true;
    console.error(`statsd client error: ${error}`);
  },
});
for (const [method, name, value, tags] of calls) client[method](name, value, tags);
client.close((error) => {
  if (error) console.error(`statsd client close: ${error}`);
  process.exit(failed || error ? 1 : 0);
});
