#!/usr/bin/env bash
# Installs what is missing, builds, and starts a session. (The full demo grows with the desktop.)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build
session=${OS2_SESSION:-$PWD/build/demo-session}
build/bin/os2ctl --session "$session" stop >/dev/null 2>&1 || true
build/bin/os2ctl --session "$session" start
build/bin/os2ctl --session "$session" status
echo "Stop it with: build/bin/os2ctl --session $session stop"
