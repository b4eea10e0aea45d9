// Starts `tvk agent mcp` the way agent tools do, through the official MCP client, and runs the
// tool calls listed in the JSON file named by the first argument. Prints one JSON report:
// { server, protocolVersion, tools, errors, calls: [ { result } | { error: { code, message } } ] }.
// A call with "cancel_when" (a file that the command writes a process id to) is cancelled
// through its AbortSignal once that file is written, after a ping sent while it runs; its entry
// tells whether the ping was answered while the call and that process were still running.
// `errors` holds what the client itself reported, such as an answer to a cancelled call.
// The server's environment is this script's own (the test sets it).
import { readFileSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const plan = JSON.parse(readFileSync(process.argv[2], "utf8"));
const transport = new StdioClientTransport({
  command: plan.binary,
  args: ["agent", "mcp"],
  env: { ...process.env },
  stderr: "ignore",
});
const client = new Client({ name: "tvk-e2e", version: "0.0.0" });
const clientErrors = [];
client.onerror = (error) => clientErrors.push(String(error?.message ?? error));
await client.connect(transport);

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// The process id the command wrote, once it has written one (within 30 s).
async function written(file) {
  for (let i = 0; i < 600; i++) {
    try {
      const pid = Number.parseInt(readFileSync(file, "utf8"), 10);
      if (pid > 0) {
        return pid;
      }
    } catch {}
    await sleep(50);
  }
  throw new Error(`${file} was never written`);
}
function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

async function cancelWhileRunning(call) {
  const abort = new AbortController();
  let settled = false;
  const running = client
    .callTool({ name: call.name, arguments: call.arguments ?? {} }, undefined,
              { timeout: 120000, signal: abort.signal })
    .finally(() => { settled = true; });
  const pid = await written(call.cancel_when);
  await client.ping();
  const entry = { pinged_while_running: !settled, process_alive_at_ping: alive(pid) };
  abort.abort("the user interrupted the call");
  try {
    entry.result = await running;
  } catch (error) {
    entry.error = { code: error.code, message: error.message };
  }
  return entry;
}

const report = {
  server: client.getServerVersion(),
  protocolVersion: transport.protocolVersion ?? null,
  tools: (await client.listTools()).tools.map((tool) => tool.name),
  pinged: false,
  calls: [],
};
await client.ping();
report.pinged = true;
for (const call of plan.calls) {
  const started = Date.now();
  if (call.cancel_when) {
    report.calls.push(await cancelWhileRunning(call));
    continue;
  }
  try {
    const result = await client.callTool({ name: call.name, arguments: call.arguments ?? {} },
                                         undefined, { timeout: 120000 });
    report.calls.push({ result, elapsed_ms: Date.now() - started });
  } catch (error) {
    report.calls.push({ error: { code: error.code, message: error.message },
                        elapsed_ms: Date.now() - started });
  }
}
await client.close();
report.errors = clientErrors;
process.stdout.write(JSON.stringify(report));
