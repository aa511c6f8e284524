#!/usr/bin/env bash
# The pinned npm test peers in tests/mcp/node_modules, made from package-lock.json.
#
#   npm-setup.sh          installs them with `npm ci` unless the installed tree was made from this
#                         package-lock.json. Needs the npm registry, unless npm's cache already holds
#                         every package. scripts/run-tests runs it before the suite leaves the network.
#   npm-setup.sh --check  only checks that they are installed and made from this package-lock.json;
#                         the suite's fixture, which runs off the network.
#
# Every failure is one line on standard error that says why the MCP SDK client tests cannot run.
set -euo pipefail
cd "$(dirname "$0")"
want=$(sha256sum package-lock.json | cut -d' ' -f1)
up_to_date() { [ -f node_modules/.installed-from ] && [ "$(cat node_modules/.installed-from)" = "$want" ]; }
fail() {
  echo "npm-setup: $1: the MCP SDK client tests cannot run" >&2
  exit 1
}

if [ "${1:-}" = --check ]; then
  up_to_date || fail "tests/mcp/node_modules is missing or was not made from package-lock.json (scripts/run-tests installs it before the suite, while the npm registry can be reached)"
  echo "npm-setup: node_modules is up to date"
  exit 0
fi

# One install at a time in this folder: `npm ci` first removes node_modules.
exec 9<package-lock.json
flock 9
up_to_date && exit 0
command -v npm >/dev/null || fail "npm is missing (Debian package npm)"

log=$(mktemp)
trap 'rm -f "$log"' EXIT
npm_quiet() { npm "$@" --no-audit --no-fund --no-update-notifier --loglevel=error >"$log" 2>&1; }
# npm's own words for why it failed: the reason of a failed request, else its first error line.
why() {
  local reason
  reason=$(sed -n 's/.*failed, reason: //p' "$log" | head -n 1)
  [ -n "$reason" ] || reason=$(sed -n 's/^npm \(error\|ERR!\) //p' "$log" | grep -v '^code ' | head -n 1)
  echo "${reason:-npm said nothing}"
}

# From npm's cache alone first: no network needed when an earlier install left every package there.
if ! npm_quiet ci --offline; then
  registry=$(npm config get registry 2>/dev/null || echo "the npm registry")
  # A machine off the network learns so from one request, not from a retried request per package,
  # and within half a minute where its requests go unanswered (npm waits five by default).
  npm_quiet ping --fetch-retries=0 --fetch-timeout=30000 || fail "cannot install the npm test peers: $registry cannot be reached ($(why))"
  npm_quiet ci --prefer-offline || fail "npm ci failed in tests/mcp ($(why))"
fi
echo "$want" > node_modules/.installed-from
echo "npm-setup: installed"
