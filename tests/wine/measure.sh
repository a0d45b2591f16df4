#!/usr/bin/env bash
# Takes two figures of the Windows driver under wine, in real time. A measuring
# tool, not a test: it prints figures and holds them to no goal.
#
#   tests/wine/measure.sh [--idle SECONDS] [--latency COUNT] [--only idle|latency]
#                         [--win32 DIR] [--native DIR]
#
#   idle     one instance (ezohost.exe --run) on a quiet line: the gateway
#            simulator with --keepalive 0 on the far end of COM7. Reports the
#            CPU time of the Windows process as it reports it itself, and of
#            the Windows process and the wine server as Linux counts them
#            (/proc/PID/stat over the same window), in % of one core.
#   latency  COUNT unsolicited telegrams sent by a small peer on a pty (the
#            ENQ, telegram, EOT exchange, each answered by the driver); for each
#            telegram, the time from its last byte written on the Linux side to
#            the driver's put of the sensor gate in the host (ezohost.exe
#            --times). Both sides read the system clock (CLOCK_REALTIME; wine's
#            precise system time is the same clock), so the figures need no
#            round trip; the round trip to the driver's ACK is shown as well.
#
#   --idle SECONDS   length of the idle run (default 60, at least 10)
#   --latency COUNT  telegrams to time (default 20)
#   --only WHAT      take only one of the figures
#   --win32 DIR      the cross build's bin folder (default build/win32/bin)
#   --native DIR     the native build tree with ezogateway (default build/normal)
#   --help           this text
#
# Environment: WINEPREFIX (default build/win32/wineprefix). Needs python3 for
# the latency peer.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
usage() { sed -n '2,30s/^# \{0,1\}//p' "$0"; }
idle_seconds=60
latency_count=20
only=
win32_bin=$root/build/win32/bin
native=$root/build/normal
while [ $# -gt 0 ]; do
  case "$1" in
    --idle) idle_seconds=$2; shift 2 ;;
    --latency) latency_count=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --win32) win32_bin=$2; shift 2 ;;
    --native) native=$2; shift 2 ;;
    --help|-h) usage; exit 0 ;;
    *) echo "measure: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
  esac
done
[[ "$idle_seconds" =~ ^[0-9]+$ ]] && [ "$idle_seconds" -ge 10 ] || { echo "measure: --idle takes 10 or more seconds" >&2; exit 2; }
[[ "$latency_count" =~ ^[0-9]+$ ]] && [ "$latency_count" -ge 1 ] || { echo "measure: --latency takes a count of 1 or more" >&2; exit 2; }
case "$only" in ""|idle|latency) ;; *) echo "measure: --only takes idle or latency" >&2; exit 2 ;; esac
[ -f "$win32_bin/ezohost.exe" ] && [ -f "$win32_bin/DIZUVOR9.dll" ] || { echo "measure: no ezohost.exe and DIZUVOR9.dll in $win32_bin (scripts/build win32)" >&2; exit 2; }

export WINEPREFIX=${WINEPREFIX:-$root/build/win32/wineprefix}
export TARVO_WINEPREFIX=$WINEPREFIX
wine_run=${TARVO_WINE:-$root/scripts/wine-run}
port=com7
ticks_per_second=$(getconf CLK_TCK)

work=$(mktemp -d /tmp/tarvo-wine-measure-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

if [ ! -d "$WINEPREFIX/dosdevices" ]; then
  timeout 120 "$wine_run" wineboot -i >/dev/null 2>&1 || true
  [ -d "$WINEPREFIX/dosdevices" ] || { echo "measure: cannot make the wine prefix $WINEPREFIX" >&2; exit 1; }
fi

# Waits (bounded, in tenths of a second) for a line matching the pattern in a file.
await_line() {
  local file=$1 pattern=$2 tenths=$3
  for _ in $(seq "$tenths"); do
    grep -Eq "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# The process of this prefix whose command name matches the pattern (the wine
# server is "wineserver" or "wineserver32"): its pid, or nothing.
prefix_process() {
  local pattern=$1 pid
  for pid in $(ls /proc | grep -E '^[0-9]+$'); do
    grep -Eqx "$pattern" "/proc/$pid/comm" 2>/dev/null || continue
    if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
      echo "$pid"
      return 0
    fi
  done
}

# User plus system time of a process, in clock ticks.
cpu_ticks() {
  # Fields after the command name's closing parenthesis: utime is the 12th, stime the 13th.
  sed 's/^.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'
}

write_init() {
  printf 'MK7022= 017\nPOLLING_TIME=%s\nSTATION= 002:A W\n' "$1" >"$work/ruzEV901.INT"
}

measure_idle() {
  echo "== idle: one instance on a quiet line for $idle_seconds s"
  write_init 1
  "$native/ezogateway" --pty --keepalive 0 >"$work/gateway.out" 2>&1 &
  pids+=($!)
  await_line "$work/gateway.out" '^PTY /dev/' 100 || { echo "measure: the gateway named no pty" >&2; exit 1; }
  ln -sfn "$(sed -n 's/^PTY //p' "$work/gateway.out" | head -n 1)" "$WINEPREFIX/dosdevices/$port"
  (cd "$work" && exec timeout $((idle_seconds + 60)) "$wine_run" "$win32_bin/ezohost.exe" \
    --run "$idle_seconds" --port "${port^^}" --gate 0021234 >"$work/host.out" 2>"$work/host.err") &
  local host=$!
  pids+=($host)
  await_line "$work/host.out" '^declare ' 600 || { echo "measure: ezohost.exe did not start the instance" >&2; cat "$work/host.out" "$work/host.err" >&2; exit 1; }
  local program server
  program=$(prefix_process 'ezohost\.exe')
  server=$(prefix_process 'wineserver(32|64)?')
  [ -n "$program" ] && [ -n "$server" ] || { echo "measure: cannot find ezohost.exe or the wine server of $WINEPREFIX" >&2; exit 1; }
  # A window inside the run: from just after the start to just before its end.
  sleep 1
  local t0 p0 s0 t1 p1 s1
  t0=$(date +%s.%N); p0=$(cpu_ticks "$program"); s0=$(cpu_ticks "$server")
  sleep $((idle_seconds - 3))
  t1=$(date +%s.%N); p1=$(cpu_ticks "$program"); s1=$(cpu_ticks "$server")
  wait "$host" || { echo "measure: ezohost.exe failed" >&2; cat "$work/host.out" "$work/host.err" >&2; exit 1; }
  grep -E '^(cold start|shutdown|CPU time)' "$work/host.out" | sed 's/^/  ezohost.exe: /'
  awk -v t0="$t0" -v t1="$t1" -v p="$((p1 - p0))" -v s="$((s1 - s0))" -v hz="$ticks_per_second" 'BEGIN {
    w = t1 - t0
    printf "  window %.1f s; as Linux counts: ezohost.exe %.2f s (%.3f%% of a core), wine server %.2f s (%.3f%%), together %.3f%%\n",
      w, p / hz, 100 * p / hz / w, s / hz, 100 * s / hz / w, 100 * (p + s) / hz / w
  }'
  kill "${pids[0]}" 2>/dev/null || true
  wait "${pids[0]}" 2>/dev/null || true
  pids=()
}

# The latency peer: plays the gateway's side of unsolicited telegrams on a pty
# and prints, per telegram, the wall time of its last byte and of the driver's
# ACK to it.
cat >"$work/peer.py" <<'EOF'
import os, select, sys, time, tty
count, go = int(sys.argv[1]), sys.argv[2]
master, slave = os.openpty()
tty.setraw(slave)
print("PTY " + os.ttyname(slave), flush=True)
deadline = time.time() + 120
while not os.path.exists(go):
    if time.time() > deadline: sys.exit("peer: never told to start")
    time.sleep(0.05)
def await_ack(what):
    end = time.time() + 5
    while time.time() < end:
        ready, _, _ = select.select([master], [], [], max(0.0, end - time.time()))
        if ready and b"\x06" in os.read(master, 64):
            return time.time_ns() // 1000
    sys.exit("peer: no ACK to the " + what)
def frame(text):
    body = b"T1\x02" + text.encode() + b"\x03"
    check = 0
    for byte in body: check ^= byte
    return b"\x01" + body + bytes([check])
texts = ["W0021234N0046", "W0021234M0001"]  # the sensor's state 2, then 4
for i in range(count):
    text = texts[i % 2]
    os.write(master, b"\x05"); await_ack("ENQ")
    os.write(master, frame(text)); last = time.time_ns() // 1000
    acked = await_ack("telegram")
    os.write(master, b"\x04"); await_ack("EOT")
    print("sent %s %d %d" % (text, last, acked), flush=True)
    time.sleep(0.3)
print("done", flush=True)
time.sleep(1)
EOF

measure_latency() {
  echo "== latency: $latency_count telegrams, last byte on the Linux side -> the host's gate put"
  command -v python3 >/dev/null || { echo "measure: the latency peer needs python3" >&2; exit 1; }
  write_init 1000  # no poll cycle while the telegrams come
  rm -f "$work/go"
  python3 "$work/peer.py" "$latency_count" "$work/go" >"$work/peer.out" 2>&1 &
  local peer=$!
  pids+=($peer)
  await_line "$work/peer.out" '^PTY /dev/' 100 || { echo "measure: the peer named no pty" >&2; exit 1; }
  ln -sfn "$(sed -n 's/^PTY //p' "$work/peer.out" | head -n 1)" "$WINEPREFIX/dosdevices/$port"
  local run=$((latency_count / 2 + 10))
  (cd "$work" && exec timeout $((run + 60)) "$wine_run" "$win32_bin/ezohost.exe" \
    --run "$run" --times --port "${port^^}" --gate 0021234 >"$work/host.out" 2>"$work/host.err") &
  local host=$!
  pids+=($host)
  await_line "$work/host.out" '^declare ' 600 || { echo "measure: ezohost.exe did not start the instance" >&2; cat "$work/host.out" "$work/host.err" >&2; exit 1; }
  touch "$work/go"
  wait "$host" || { echo "measure: ezohost.exe failed" >&2; cat "$work/host.out" "$work/host.err" >&2; exit 1; }
  grep -q '^done' "$work/peer.out" || { echo "measure: the peer did not finish:" >&2; cat "$work/peer.out" >&2; exit 1; }
  # The i-th telegram against the i-th put of the sensor gate.
  paste -d' ' <(grep '^sent ' "$work/peer.out") <(grep '^gate 0021234 <- ' "$work/host.out") | awk '
    NF == 10 {
      # The telegram and the put must agree on the state (2, then 4), or the
      # pairs are off by one.
      if (($2 == "W0021234N0046") != ($8 == 2)) { print "  telegram " NR " (" $2 ") met a put of " $8 ": pairs do not match"; bad = 1; exit 1 }
      last = $3; acked = $4; put = $10
      latency[++n] = (put - last) / 1000; ack[n] = (acked - last) / 1000
    }
    function sort(a, k,   i, j, t) { for (i = 2; i <= k; i++) for (j = i; j > 1 && a[j-1] > a[j]; j--) { t = a[j]; a[j] = a[j-1]; a[j-1] = t } }
    END {
      if (bad) exit 1
      if (n == 0) { print "  no telegram was matched with a gate put"; exit 1 }
      sort(latency, n); sort(ack, n)
      printf "  %d telegrams; last byte -> gate put: min %.2f ms, median %.2f ms, max %.2f ms\n", n, latency[1], latency[int((n + 1) / 2)], latency[n]
      printf "  last byte -> the driver'"'"'s ACK back at the peer: min %.2f ms, median %.2f ms, max %.2f ms\n", ack[1], ack[int((n + 1) / 2)], ack[n]
    }'
  local sent puts
  sent=$(grep -c '^sent ' "$work/peer.out" || true)
  puts=$(grep -c '^gate 0021234 <- ' "$work/host.out" || true)
  [ "$sent" = "$puts" ] || echo "  note: $sent telegrams sent, $puts gate puts seen"
}

[ "$only" = latency ] || measure_idle
[ "$only" = idle ] || measure_latency
