// Starts `tvk agent mcp` the way agent tools do, through the official MCP client, and runs the
// tool calls listed in the JSON file named by the first argument. Prints one JSON report:
// { server, protocolVersion, tools, calls: [ { result } | { error: { code, message } } ] }.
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
await client.connect(transport);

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
process.stdout.write(JSON.stringify(report));
