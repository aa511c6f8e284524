#!/usr/bin/env bash
# The MCP server against a reference server built with the official SDK's server class in Node:
# both are fed the same file (initialize, 10,000 pings, 1,000 tools/list) on standard input, and
# the time to answer all of it is compared. Prints both timings and the ratio.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build}
"$root/tests/mcp/npm-setup.sh" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home"

if [ -x "$build/bin/tarnwell" ]; then
  ours=("$build/bin/tarnwell" mcp)
  label="tarnwell mcp"
else
  # Before the command-line program exists, the same server library behind a scripted app.
  ours=("$build/tests/mcp_scripted_server")
  label="mcp_scripted_server"
fi

input="$work/input.jsonl"
node -e '
  const lines = [];
  lines.push(JSON.stringify({jsonrpc: "2.0", id: 0, method: "initialize", params: {protocolVersion: "2025-11-25", capabilities: {}, clientInfo: {name: "bench", version: "1"}}}));
  lines.push(JSON.stringify({jsonrpc: "2.0", method: "notifications/initialized"}));
  let id = 1;
  for (let i = 0; i < 10000; i++) lines.push(JSON.stringify({jsonrpc: "2.0", id: id++, method: "ping"}));
  for (let i = 0; i < 1000; i++) lines.push(JSON.stringify({jsonrpc: "2.0", id: id++, method: "tools/list"}));
  process.stdout.write(lines.join("\n") + "\n");
' > "$input"

# The server runs with per-user folders in a scratch folder: no app, no handshake.
env_args=(env -u DESKTOP_APP_CLIENT -u AI_AGENT APPDATA="$work/home" HOME="$work/home" MCP_SCRIPTED_APP=absent)
ours_cmd="${env_args[*]} ${ours[*]} < $input > /dev/null"
ref_cmd="node $root/tests/mcp/reference-server.mjs < $input > /dev/null 2>&1"

# Both must answer every request.
want=11001
got_ours=$("${env_args[@]}" "${ours[@]}" < "$input" | wc -l)
got_ref=$(node "$root/tests/mcp/reference-server.mjs" < "$input" 2>/dev/null | wc -l)
if [ "$got_ours" != "$want" ] || [ "$got_ref" != "$want" ]; then
  echo "mcp bench: expected $want answers, got $got_ours ($label) and $got_ref (reference)" >&2
  exit 1
fi

hyperfine --warmup 1 --runs 10 --export-json "$work/result.json" \
  -n "$label" "$ours_cmd" -n "SDK reference server" "$ref_cmd"
node -e '
  const r = require(process.argv[1]).results;
  const ours = r[0].mean, ref = r[1].mean;
  console.log(`mcp bench: ${r[0].command} ${(ours * 1000).toFixed(1)} ms, reference ${(ref * 1000).toFixed(1)} ms: ` +
              `the reference takes ${(ref / ours).toFixed(2)} times as long`);
' "$work/result.json"
