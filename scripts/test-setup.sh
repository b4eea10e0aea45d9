#!/usr/bin/env bash
# Prepares what the tests need beyond Debian packages. Nothing here reaches past the package
# registries; every test runs against fakes on 127.0.0.1.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# The AWS SDK for JavaScript modules that the SDK end-to-end tests read credentials with, from
# the npm registry at the versions in the lockfile. Those tests skip themselves when this could
# not be done, so a machine without node or the registry still runs the rest.
sdk="$root/tests/e2e/sdk"
# Debian's nodejs comes without npm, which is a package of its own there; other builds of nodejs
# carry npm inside and conflict with Debian's, so it is not in packages.txt.
if ! command -v npm >/dev/null 2>&1 && command -v node >/dev/null 2>&1 && [ "$(id -u)" -eq 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends npm >&2 ||
    echo "test-setup: could not install npm" >&2
fi
# The official Model Context Protocol client, which the MCP server's end-to-end tests drive it
# with; the same way, from its own lockfile.
mcp="$root/tests/e2e/mcp"
if command -v npm >/dev/null 2>&1; then
  if ! (cd "$sdk" && timeout 600 npm ci --no-audit --no-fund --loglevel=error); then
    echo "test-setup: npm ci failed; the SDK end-to-end tests will be skipped" >&2
  fi
  if ! (cd "$mcp" && timeout 600 npm ci --no-audit --no-fund --loglevel=error); then
    echo "test-setup: npm ci failed; the MCP end-to-end tests will be skipped" >&2
  fi
else
  echo "test-setup: npm not found; the SDK and MCP end-to-end tests will be skipped" >&2
fi
