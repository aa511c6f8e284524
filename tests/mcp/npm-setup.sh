#!/usr/bin/env bash
# Installs the pinned npm test peers into tests/mcp/node_modules with `npm ci`, unless the
# installed tree was made from the same package-lock.json.
set -euo pipefail
cd "$(dirname "$0")"
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ -f node_modules/.installed-from ] && [ "$(cat node_modules/.installed-from)" = "$want" ]; then
  echo "npm-setup: node_modules is up to date"
  exit 0
fi
npm ci --no-audit --no-fund --loglevel=error
echo "$want" > node_modules/.installed-from
echo "npm-setup: installed"
