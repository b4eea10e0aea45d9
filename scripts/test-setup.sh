#!/usr/bin/env bash
# Prepares what the tests need beyond Debian packages. Nothing here reaches past the package
# registries; every test runs against fakes on 127.0.0.1.
set -euo pipefail
exit 0
