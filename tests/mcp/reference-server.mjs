// A reference MCP server built with the official SDK's server class: the same 18 tools (taken
// from the catalogue's golden answer) over stdio, answering tools/call with a fixed error. The
// benchmark feeds it the same messages as `tarnwell mcp`.
import { readFileSync } from 'node:fs';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { CallToolRequestSchema, ListToolsRequestSchema } from '@modelcontextprotocol/sdk/types.js';

const golden = JSON.parse(readFileSync(new URL('./tools-list.answer.json', import.meta.url), 'utf8'));
const server = new Server({ name: 'Tarnwell', version: '0.1.75' }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools: golden.result.tools }));
server.setRequestHandler(CallToolRequestSchema, async () => ({
  content: [{ type: 'text', text: 'Tarnwell is not running, and the app is not beside this binary to start.' }],
  isError: true,
}));
const transport = new StdioServerTransport();
process.stdin.on('end', () => { server.close(); });
await server.connect(transport);
