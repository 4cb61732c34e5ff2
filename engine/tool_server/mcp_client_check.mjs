// Drives the tool server with the official MCP client over stdio: connect
// (initialize), list the tools, make the calls in order. Prints one JSON line
// with what it saw. Usage: node check.mjs <tool_server> <calls as JSON>, the
// calls a list of [tool name, arguments].
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [, , command, calls] = process.argv;
const transport = new StdioClientTransport({ command, args: [], env: { ...process.env }, stderr: "inherit" });
const client = new Client({ name: "tamberlow-mcp-check", version: "1.0.0" });
await client.connect(transport);
const server = client.getServerVersion();
const instructions = client.getInstructions();
const { tools } = await client.listTools();
const results = [];
for (const [name, args] of JSON.parse(calls)) results.push(await client.callTool({ name, arguments: args }));
await client.close();
console.log(JSON.stringify({ server, instructions, tools: tools.map((t) => t.name), results }));
