#!/usr/bin/env bash
# The end-to-end story under wine: the Windows host program (story_host.exe)
# drives DIZUVOR9.dll on COM6, whose far end is the native gateway simulator on
# a pty, in real time. The program checks what reaches the host's gates and
# that the instance's threads end; this script checks that the host's command
# texts reached the gateway, exactly and in order.
#
#   tests/wine/story.sh --gateway PATH/ezogateway --host PATH/story_host.exe
#
# Environment: WINEPREFIX (the prefix to use, required), TARVO_WINE (the
# program that runs a Windows program, default scripts/wine-run).
set -euo pipefail

usage() {
  sed -n '2,11s/^# \{0,1\}//p' "$0"
}

gateway_tool=
host_program=
port=com6
while [ $# -gt 0 ]; do
  case "$1" in
    --gateway) gateway_tool=$2; shift 2 ;;
    --host) host_program=$2; shift 2 ;;
    --help|-h) usage; exit 0 ;;
    *) echo "story: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
  esac
done
root=$(cd "$(dirname "$0")/../.." && pwd)
wine_run=${TARVO_WINE:-$root/scripts/wine-run}
[ -n "$gateway_tool" ] && [ -x "$gateway_tool" ] || { echo "story: no gateway simulator at '$gateway_tool' (build the native tree first)" >&2; exit 2; }
[ -n "$host_program" ] && [ -f "$host_program" ] || { echo "story: no story program at '$host_program'" >&2; exit 2; }
[ -n "${WINEPREFIX:-}" ] || { echo "story: WINEPREFIX must name the wine prefix to use" >&2; exit 2; }
export TARVO_WINEPREFIX=${TARVO_WINEPREFIX:-$WINEPREFIX}

# The command texts the host writes (see story_host.cpp): the two halves of a
# request for station 002's W states, which the gateway answers with the two
# telegrams of the scenario below, and a command.
expected_rx=(W0020000R5355 W0020000R5352 Z0020000U4A01)

work=$(mktemp -d /tmp/tarvo-wine-story-XXXXXX)
gateway_pid=
cleanup() {
  if [ -n "$gateway_pid" ]; then
    kill "$gateway_pid" 2>/dev/null || true
    wait "$gateway_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

show_gateway() {
  echo "story: the gateway's output:" >&2
  sed 's/^/  /' "$work/gateway.out" >&2 || true
}

# A fresh prefix is made before the port's link goes into it.
if [ ! -d "$WINEPREFIX/dosdevices" ]; then
  timeout 120 "$wine_run" wineboot -i >/dev/null 2>&1 || true
  [ -d "$WINEPREFIX/dosdevices" ] || { echo "story: cannot make the wine prefix $WINEPREFIX" >&2; exit 1; }
fi

cat >"$work/scenario.txt" <<'EOF'
state W0021234N0046
state W0025678M0001
EOF
# The file exists before the loop below reads it: the background process
# opens it only once it runs, and a read before that would end the script.
: >"$work/gateway.out"
"$gateway_tool" --pty --scenario "$work/scenario.txt" >>"$work/gateway.out" 2>&1 &
gateway_pid=$!

# The gateway's first line names the driver's end of the line.
pty=
for _ in $(seq 100); do
  pty=$(sed -n 's/^PTY \(\/dev\/.*\)$/\1/p' "$work/gateway.out" | head -n 1)
  [ -n "$pty" ] && break
  kill -0 "$gateway_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$pty" ]; then
  echo "story: the gateway simulator named no pty within 10 s" >&2
  show_gateway
  exit 1
fi
ln -sfn "$pty" "$WINEPREFIX/dosdevices/$port"

status=0
timeout 50 "$wine_run" "$host_program" --port "${port^^}" --instance 7 || status=$?
if [ "$status" -eq 124 ]; then
  echo "story: the story program did not end within 50 s" >&2
elif [ "$status" -ne 0 ]; then
  echo "story: the story program failed (exit status $status)" >&2
fi

# The program returns from each gate write only when the gateway acknowledged
# the text, so the RX lines are there by now; a moment more for the output.
received() { sed -n 's/^RX [0-9]* //p' "$work/gateway.out" | tr '\n' ' '; }
wanted="${expected_rx[*]} "
for _ in $(seq 20); do
  [ "$(received)" = "$wanted" ] && break
  sleep 0.1
done
if [ "$(received)" != "$wanted" ]; then
  echo "story: the gateway received [$(received)] where [$wanted] was due" >&2
  status=1
fi
if [ "$status" -ne 0 ]; then
  show_gateway
  exit 1
fi
echo "story: the gateway received ${expected_rx[*]}; the story held"
