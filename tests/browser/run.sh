#!/bin/sh
# Runs the web pages' end-to-end tests in Debian's chromium: installs the
# pinned npm packages (playwright-core, axe-core) once, when node_modules
# lacks them,
# then node's test runner over every *.test.js here, one file at a time.
# Needs KAVRENO_BIN (the kavreno executable to test).
set -eu
cd "$(dirname "$0")"
if [ ! -f node_modules/playwright-core/package.json ] || [ ! -f node_modules/axe-core/package.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
exec node --test --test-concurrency=1 ./*.test.js
