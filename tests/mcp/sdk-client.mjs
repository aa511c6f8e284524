// Drives an MCP server over stdio with the official SDK client:
//   node sdk-client.mjs SCENARIO [--alone] [--harness PATH] COMMAND [ARGS...]
// The server runs with its per-user folders in a fresh scratch folder. --alone runs a copy of
// COMMAND from a folder of its own, so no app lies beside it. Every scenario initializes and
// lists the tools (which must be the catalogue, in order); then
//   scripted: office_status reaches the scripted echo app and gives an object result;
//   no-app:   office_status gives isError true with the not-running text;
//   app:      the control harness at PATH is started first; office_status reaches it through
//             the real control endpoint and gives an object result, and the harness sees
//             "hello" with the client's normalised id, then "status".
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { copyFileSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { createInterface } from 'node:readline';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const argv = process.argv.slice(2);
const scenario = argv.shift();
let alone = false;
let harnessPath = null;
while (argv[0]?.startsWith('--')) {
  const flag = argv.shift();
  if (flag === '--alone') alone = true;
  else if (flag === '--harness') harnessPath = argv.shift();
  else throw new Error(`unknown flag ${flag}`);
}
let [command, ...args] = argv;

const golden = JSON.parse(readFileSync(new URL('./tools-list.answer.json', import.meta.url), 'utf8'));
const scratch = mkdtempSync(join(tmpdir(), 'tarnwell-mcp-sdk-'));
const env = { ...process.env, APPDATA: join(scratch, 'roaming'), HOME: scratch };
for (const agent of ['DESKTOP_APP_CLIENT', 'VESK_OFFICE_DESKTOP_CLIENT', 'AI_AGENT', 'CLAUDECODE',
  'CLAUDE_CODE_ENTRYPOINT', 'CODEX_HOME', 'CODEX_SANDBOX', 'CURSOR_TRACE_ID', 'GITHUB_COPILOT_AGENT']) {
  delete env[agent];
}
if (alone) {
  const copy = join(scratch, basename(command));
  copyFileSync(command, copy);
  command = copy;
}

// The control harness: its output lines, and a wait for the first one that matches.
class Harness {
  constructor(path) {
    this.lines = [];
    this.waiters = [];
    this.child = spawn(path, ['--driven'], { env, stdio: ['pipe', 'pipe', 'inherit'] });
    createInterface({ input: this.child.stdout }).on('line', (line) => {
      this.lines.push(JSON.parse(line));
      for (const w of this.waiters.splice(0)) w();
    });
    this.exited = new Promise((resolve) => this.child.on('exit', resolve));
  }
  async waitFor(match, ms = 30000) {
    const deadline = Date.now() + ms;
    for (;;) {
      const found = this.lines.find(match);
      if (found) return found;
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`harness: nothing matched; lines: ${JSON.stringify(this.lines)}`);
      await new Promise((resolve) => {
        const t = setTimeout(resolve, left);
        this.waiters.push(() => { clearTimeout(t); resolve(); });
      });
    }
  }
  requests() {
    return this.lines.filter((l) => l.type === 'event' && l.event === 'cli-control:request').map((l) => l.payload);
  }
  async quit() {
    this.child.stdin.end();
    await this.exited;
  }
}

const harness = harnessPath ? new Harness(harnessPath) : null;
const transport = new StdioClientTransport({ command, args, env, stderr: 'pipe' });
let stderr = '';
transport.stderr?.on('data', (chunk) => { stderr += chunk; });
const client = new Client({ name: 'Claude Code', version: '1.2.3' });

try {
  if (harness) await harness.waitFor((l) => l.type === 'ready');
  await client.connect(transport);
  assert.deepEqual(client.getServerVersion(), { name: 'Tarnwell', version: '0.1.75' });
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  assert.match(client.getInstructions(), /^Use Tarnwell to open, read, edit, create and export local documents/);

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), golden.result.tools.map((t) => t.name));
  assert.deepEqual(tools, golden.result.tools);

  const status = await client.callTool({ name: 'office_status', arguments: { target: 'ignored' } });
  if (scenario === 'no-app') {
    assert.deepEqual(status, {
      content: [{ type: 'text', text: 'Tarnwell is not running, and the app is not beside this binary to start.' }],
      isError: true,
    });
  } else {
    assert.equal(status.isError, false, JSON.stringify(status));
    assert.ok(status.structuredContent !== null && typeof status.structuredContent === 'object'
      && !Array.isArray(status.structuredContent));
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

  if (harness) {
    const seen = harness.requests();
    assert.deepEqual(seen.map((r) => r.op), ['hello', 'status'], JSON.stringify(seen));
    assert.deepEqual(seen[0].client, { id: 'claude-code', version: '1.2.3', label: 'Claude Code' });
    assert.deepEqual(seen[0].params, {});
    assert.deepEqual(seen[1].client, seen[0].client);
    assert.deepEqual(seen[1].params, {});
  }
  console.log(`sdk-client ${scenario}: ok`);
} catch (err) {
  console.error(`sdk-client ${scenario}: ${err.stack ?? err}`);
  if (stderr) console.error(`server stderr:\n${stderr}`);
  process.exitCode = 1;
} finally {
  await client.close();
  if (harness) await harness.quit();
  rmSync(scratch, { recursive: true, force: true });
}
