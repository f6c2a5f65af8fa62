#!/usr/bin/env bash
# The demo: installs what is missing, builds, starts a session with the sample desktop and
# Vaskelor in the sample icon folder. With a display it opens the viewer (drag with the right
# mouse button, OS/2's button 2); without one it runs the guided tour and leaves the session up
# for a viewer. Ctrl+C (or closing the viewer) shuts the session down in order, as OS/2 does, so
# Vaskelor ends the way it should and removes its agent object.
#   scripts/demo.sh [--tour] [--exit]     --tour: the tour even with a display; --exit: stop after it
# The tour ends non-zero when a gesture does not give what it shows. OS2_DEMO_BUILD=DIR uses a
# build that is already there (no installing, no building); OS2_SESSION picks the session folder,
# OS2_DEMO_SHOTS the tour's screenshot folder.
set -euo pipefail
cd "$(dirname "$0")/.."
tour=0 leave=0
for a in "$@"; do
  case $a in
    --tour) tour=1 ;;
    --exit) leave=1 ;;
    *) echo "usage: scripts/demo.sh [--tour] [--exit]" >&2; exit 2 ;;
  esac
done
if [ -n "${OS2_DEMO_BUILD:-}" ]; then
  build=$(cd "$OS2_DEMO_BUILD" && pwd)
else
  scripts/setup.sh build
  build=$PWD/build
fi
session=${OS2_SESSION:-$build/demo-session}
ctl() { "$build/bin/os2ctl" --session "$session" "$@"; }

stop_all() {
  status=$?
  trap - INT TERM EXIT
  echo
  echo "Shutting the session down."
  ctl stop || ctl stop --now >/dev/null 2>&1 || true
  exit $status
}

# A session left up by an earlier run ends in order first.
if ctl status >/dev/null 2>&1; then ctl stop; fi
trap stop_all INT TERM EXIT
# D: is the demo folder, so the icons are D:\ICONS\SUN.ICO and so on.
ctl start --drive "D:=$build/demo" --screen 1024x768
# The desktop's samples, and no agent object left from a run that did not end in order.
ctl run "$build/guest/mkdesktop.exe" 'D:\ICONS' --wait
ctl run "$build/guest/Vaskelor.exe" --cwd 'D:\ICONS' >/dev/null
echo "Vaskelor runs in D:\\ICONS (that is $build/demo/icons)."

if [ $tour -eq 0 ] && [ -n "${DISPLAY:-}" ] && command -v xdpyinfo >/dev/null 2>&1 && xdpyinfo >/dev/null 2>&1; then
  echo "Opening the viewer. Drag icons with the right mouse button; F3 closes Vaskelor."
  "$build/bin/os2view" --session "$session" || true
  exit 0
fi
"$build/bin/os2tour" --session "$session" --shots "${OS2_DEMO_SHOTS:-$build/demo-shots}"
[ $leave -eq 1 ] && exit 0
echo "The session stays up; press Ctrl+C to end it."
while ctl status >/dev/null 2>&1; do sleep 2; done
