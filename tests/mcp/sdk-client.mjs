// Drives an MCP server over stdio with the official SDK client:
//   node sdk-client.mjs SCENARIO COMMAND [ARGS...]
// Every scenario initializes and lists the tools (which must be the catalogue, in order); then
//   scripted: office_status reaches the scripted echo app and gives an object result;
//   no-app:   office_status gives isError true with the not-running text;
//   app:      office_status reaches a real control endpoint and gives an object result.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [scenario, command, ...args] = process.argv.slice(2);
const golden = JSON.parse(readFileSync(new URL('./tools-list.answer.json', import.meta.url), 'utf8'));

const transport = new StdioClientTransport({ command, args, env: process.env, stderr: 'pipe' });
let stderr = '';
transport.stderr?.on('data', (chunk) => { stderr += chunk; });
const client = new Client({ name: 'Claude Code', version: '1.2.3' });

try {
  await client.connect(transport);
  assert.deepEqual(client.getServerVersion(), { name: 'Tarnwell', version: '0.1.75' });
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  assert.match(client.getInstructions(), /^Use Tarnwell to open, read, edit, create and export local documents/);

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), golden.result.tools.map((t) => t.name));
  assert.deepEqual(tools, golden.result.tools);

  const status = await client.callTool({ name: 'office_status', arguments: {} });
  if (scenario === 'no-app') {
    assert.deepEqual(status, {
      content: [{ type: 'text', text: 'Tarnwell is not running, and the app is not beside this binary to start.' }],
      isError: true,
    });
  } else {
    assert.equal(status.isError, false);
    assert.equal(typeof status.structuredContent, 'object');
    assert.ok(status.structuredContent !== null && !Array.isArray(status.structuredContent));
    assert.deepEqual(JSON.parse(status.content[0].text), status.structuredContent);
    if (scenario === 'scripted') {
      assert.deepEqual(status.structuredContent, {
        client: { id: 'claude code', label: 'Claude Code', version: '1.2.3' },
        op: 'status',
        params: {},
      });
    }
  }

  const unknown = await client.callTool({ name: 'office_nothing', arguments: {} });
  assert.deepEqual(unknown, { content: [{ type: 'text', text: 'Unknown tool: office_nothing' }], isError: true });
  await client.ping();
  console.log(`sdk-client ${scenario}: ok`);
} catch (err) {
  console.error(`sdk-client ${scenario}: ${err.stack ?? err}`);
  if (stderr) console.error(`server stderr:\n${stderr}`);
  process.exitCode = 1;
} finally {
  await client.close();
}
