// Drives an MCP server over stdio with the official SDK client:
//   node sdk-client.mjs SCENARIO [--alone] [--harness PATH] [--xvfb] COMMAND [ARGS...]
// The server runs with its per-user folders in a fresh scratch folder. --alone runs a copy of
// COMMAND from a folder of its own, so no app lies beside it. --xvfb gives the server (and the
// app it starts) a private X server. Every scenario initializes and lists the tools (which must
// be the catalogue, in order); then
//   scripted:   office_status reaches the scripted echo app and gives an object result;
//   no-app:     office_status gives isError true with the not-running text;
//   app:        the control harness at PATH is started first; office_status reaches it through
//               the real control endpoint and gives an object result, and the harness sees
//               "hello" with the client's normalised id, then "status";
//   cold-start: no app runs; office_open, office_status and office_open again each start the
//               real app beside COMMAND and succeed on the first try; the app is ended after
//               each (and whatever happens, before the script ends).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { createInterface } from 'node:readline';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const argv = process.argv.slice(2);
const scenario = argv.shift();
let alone = false;
let harnessPath = null;
let xvfb = false;
while (argv[0]?.startsWith('--')) {
  const flag = argv.shift();
  if (flag === '--alone') alone = true;
  else if (flag === '--harness') harnessPath = argv.shift();
  else if (flag === '--xvfb') xvfb = true;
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

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A private X server: started with -displayfd, which names its display once it listens.
async function startXvfb() {
  const child = spawn('/usr/bin/Xvfb', ['-displayfd', '1', '-screen', '0', '1600x1200x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'pipe', 'ignore'] });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const name = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not name its display')), 60000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      if (out.includes('\n')) { clearTimeout(timer); resolve(`:${out.trim()}`); }
    });
    child.on('exit', () => { clearTimeout(timer); reject(new Error('Xvfb ended')); });
  });
  return { name, stop: async () => { child.kill('SIGTERM'); await exited; } };
}

// Processes, read from /proc: the apps whose data folder is ours, and every process below one.
function processes() {
  return readdirSync('/proc').filter((n) => /^[0-9]+$/.test(n)).map(Number);
}
function read(path) {
  try { return readFileSync(path, 'utf8'); } catch { return ''; }
}
function appsOf(appdata) {
  return processes().filter((pid) => {
    let exe = '';
    try { exe = readlinkSync(`/proc/${pid}/exe`); } catch { return false; }
    return basename(exe) === 'tarnwell-app' && read(`/proc/${pid}/environ`).split('\0').includes(`APPDATA=${appdata}`);
  });
}
function descendantsOf(root) {
  const parents = processes().map((pid) => {
    const stat = read(`/proc/${pid}/stat`);
    return [pid, Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1])];
  });
  const found = [root];
  for (let i = 0; i < found.length; ++i) {
    for (const [pid, parent] of parents) if (parent === found[i]) found.push(pid);
  }
  return found.slice(1);
}
// Gone: no such process, or one that only waits to be reaped by whoever adopted it.
function gone(pid) {
  try { process.kill(pid, 0); } catch { return true; }
  const stat = read(`/proc/${pid}/stat`);
  return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) === 'Z';
}
async function waitGone(pid, ms = 60000) {
  for (const deadline = Date.now() + ms; Date.now() < deadline; await sleep(50)) {
    if (gone(pid)) return true;
  }
  return gone(pid);
}
// Ends every app of `appdata` through its ordinary exit (SIGKILL when that does not come) and
// waits for its own processes to end with it. The MCP server, its parent, reaps it.
async function endApps(appdata) {
  const lasting = [];
  for (const app of appsOf(appdata)) {
    const helpers = descendantsOf(app);
    process.kill(app, 'SIGTERM');
    if (!await waitGone(app)) { lasting.push(app); process.kill(app, 'SIGKILL'); await waitGone(app); }
    for (const helper of helpers) {
      if (!await waitGone(helper)) { lasting.push(helper); process.kill(helper, 'SIGKILL'); await waitGone(helper); }
    }
  }
  return lasting;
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

const display = xvfb ? await startXvfb() : null;
if (display) {
  Object.assign(env, { DISPLAY: display.name, GDK_BACKEND: 'x11', NO_AT_BRIDGE: '1', XDG_RUNTIME_DIR: join(scratch, 'runtime') });
  delete env.WAYLAND_DISPLAY;
  delete env.TARNWELL_HEADLESS;
  mkdirSync(env.XDG_RUNTIME_DIR, { mode: 0o700 });
}

// Each call starts the app, as no app runs, and succeeds on the first try; the app is then ended.
async function coldStarts() {
  const file = join(scratch, 'notes.md');
  writeFileSync(file, '# Notes\n\nA document to open.\n');
  const calls = [
    { name: 'office_open', arguments: { path: file } },
    { name: 'office_status', arguments: {} },
    { name: 'office_open', arguments: { path: file } },
  ];
  for (const [i, call] of calls.entries()) {
    assert.deepEqual(appsOf(env.APPDATA), [], `no app runs before start ${i + 1}`);
    const result = await client.callTool(call, undefined, { timeout: 120000 });
    const started = appsOf(env.APPDATA).length;
    assert.deepEqual(await endApps(env.APPDATA), [], 'every process of the app ends on SIGTERM');
    assert.equal(started, 1, `one app started for ${call.name}`);
    assert.equal(result.isError, false, `${call.name} on start ${i + 1}: ${JSON.stringify(result)}`);
    assert.ok(result.structuredContent !== null && typeof result.structuredContent === 'object');
    if (call.name === 'office_open') assert.equal(result.structuredContent.path, file);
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

  if (scenario === 'cold-start') {
    await coldStarts();
  } else {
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
  // An app left by a failed start is ended while the server, its parent, still runs to reap it.
  if (display) await endApps(env.APPDATA);
  await client.close();
  if (display) await display.stop();
  if (harness) await harness.quit();
  rmSync(scratch, { recursive: true, force: true });
}
