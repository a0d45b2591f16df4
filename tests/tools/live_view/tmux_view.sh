#!/usr/bin/env bash
# The live view as a person sees it: runs COMMAND in a detached tmux session of
# a fixed size on a tmux server of its own, reads the screen with capture-pane
# and types with send-keys.
#   tmux_view.sh --table REGEX [--change REGEX] [--lit TEXT]
#                [(--send LINE | --type TEXT | --send-key KEY) --expect REGEX
#                 | --resize COLSxLINES]...
#                [--stop quit|C-c] [--stopped REGEX] [--size COLSxLINES] -- COMMAND [ARG]...
# --table: the screen once the table shows; --change: a gate change to wait
# for; --lit: the row holding TEXT is highlighted and, some seconds later, no
# longer; --send, --type, --send-key: a line typed and Enter, text typed, or
# one key (tmux's name: Escape, BSpace, NPage), then --expect: the screen it
# must bring (and which must not be there before); --resize: the window takes
# a new size and the view fills it again; --stop: how the program is ended
# (`quit` typed, or Ctrl-C); --stopped: what it prints after it has left the
# screen. Afterwards the program must have exited with status 0 and left the
# terminal in its usual mode (echo, canonical input) and on its usual screen.
# Exit status 77 (CTest: skipped) when tmux is missing.
set -euo pipefail
if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then
  sed -n '2,18s/^# \{0,1\}//p' "$0"
  exit 0
fi

table='' change='' lit='' stop='quit' stopped='' size='100x30'
actions=()
while [ $# -gt 0 ]; do
  case "$1" in
    --table) table=$2; shift 2 ;;
    --change) change=$2; shift 2 ;;
    --lit) lit=$2; shift 2 ;;
    --send) actions+=("line" "$2"); shift 2 ;;
    --type) actions+=("text" "$2"); shift 2 ;;
    --send-key) actions+=("key" "$2"); shift 2 ;;
    --resize) actions+=("resize" "$2"); shift 2 ;;
    --expect) actions+=("expect" "$2"); shift 2 ;;
    --stop) stop=$2; shift 2 ;;
    --stopped) stopped=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "tmux_view: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
[ $# -gt 0 ] && [ -n "$table" ] || { echo "tmux_view: --table and a command are needed (see --help)" >&2; exit 2; }

if ! command -v tmux >/dev/null 2>&1; then
  echo "tmux_view: SKIPPED: tmux is not installed (scripts/setup installs it)"
  exit 77
fi

work=$(mktemp -d)
socket="tarvo-live-view-$$"
unset TMUX
tm() { tmux -L "$socket" -f "$work/tmux.conf" "$@"; }
cleanup() {
  tm kill-server >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# The pane keeps its last screen when the program ends; the wrapper then
# tells its exit status and the terminal's mode. Ctrl-C reaches the program
# (the trap keeps only the wrapper alive, programs start with SIGINT's default).
printf 'set -g remain-on-exit on\nset -g history-limit 100\n' >"$work/tmux.conf"
{
  echo '#!/usr/bin/env bash'
  echo "trap ':' INT"
  printf '%q ' "$@"
  echo
  echo 'status=$?'
  echo 'mode=" $(stty -a | tr "\n;" "  ") "'
  echo 'case "$mode" in *" -icanon "*|*" -echo "*) terminal=raw ;; *) terminal=usual ;; esac'
  echo 'echo "exit status $status, terminal $terminal"'
} >"$work/run.sh"

# The screen with what scrolled off it: the pane's last lines may move up
# when tmux notes that the program has ended.
screen() { tm capture-pane -p -S - -t view 2>/dev/null || true; }
fail() {
  echo "tmux_view: FAILED: $*" >&2
  echo "---- the screen ----" >&2
  screen >&2
  echo "--------------------" >&2
  exit 1
}
# Polls the screen every 0.1 s for at most $2 seconds until it matches $1.
wait_for() {
  local pattern=$1 tries=$(($2 * 10))
  for ((i = 0; i < tries; i++)); do
    if screen | grep -Eq -- "$pattern"; then return 0; fi
    sleep 0.1
  done
  return 1
}
# Whether the view fills a screen of $1 lines: the table's header on top,
# the prompt at the bottom.
redrawn() {
  local visible
  visible=$(tm capture-pane -p -t view 2>/dev/null) || return 1
  [ "$(printf '%s\n' "$visible" | wc -l)" -eq "$1" ] &&
    printf '%s\n' "$visible" | head -n 1 | grep -q '^in  address' &&
    printf '%s\n' "$visible" | tail -n 1 | grep -Eq '^>( |$)'
}
# Whether the screen line holding $1 is drawn in reverse video.
row_lit() {
  tm capture-pane -p -e -t view 2>/dev/null | grep -F -- "$1" | grep -q $'\e\\[[0-9;]*7m'
}

cols=${size%x*} lines=${size#*x}
tm new-session -d -s view -x "$cols" -y "$lines" "bash $work/run.sh"
wait_for "$table" 20 || fail "the table did not show ($table)"
if [ -n "$change" ]; then
  wait_for "$change" 20 || fail "the gate change did not show ($change)"
fi
if [ -n "$lit" ]; then
  row_lit "$lit" || fail "the changed row ($lit) is not highlighted"
  for ((i = 0; i < 60; i++)); do
    row_lit "$lit" || break
    sleep 0.1
  done
  ! row_lit "$lit" || fail "the changed row ($lit) is still highlighted after 6 s"
fi

for ((a = 0; a < ${#actions[@]}; a += 2)); do
  kind=${actions[a]} what=${actions[a + 1]}
  case "$kind" in
    line | text | key)
      [ "${actions[a + 2]:-}" = expect ] || { echo "tmux_view: --send/--type/--send-key needs an --expect after it" >&2; exit 2; }
      expected=${actions[a + 3]}
      ! screen | grep -Eq -- "$expected" || fail "'$expected' shows before '$what' was sent"
      if [ "$kind" != key ]; then
        tm send-keys -t view -l -- "$what"
        if [ "$kind" = line ]; then tm send-keys -t view Enter; fi
      else
        tm send-keys -t view "$what"
      fi
      wait_for "$expected" 10 || fail "'$what' did not bring '$expected'"
      a=$((a + 2))
      ;;
    resize)
      tm resize-window -t view -x "${what%x*}" -y "${what#*x}"
      for ((i = 0; i < 100; i++)); do
        if redrawn "${what#*x}"; then break; fi
        sleep 0.1
      done
      redrawn "${what#*x}" || fail "the view was not drawn again for the size $what"
      ;;
    *) echo "tmux_view: --expect without a --send or --send-key before it" >&2; exit 2 ;;
  esac
done

case "$stop" in
  quit) tm send-keys -t view -l quit; tm send-keys -t view Enter ;;
  C-c) tm send-keys -t view C-c ;;
  *) echo "tmux_view: --stop takes quit or C-c" >&2; exit 2 ;;
esac
wait_for 'exit status [0-9]+, terminal' 10 || fail "the program did not end after '$stop'"
screen | grep -q '^exit status 0, terminal usual$' ||
  fail "the program failed, or left the terminal in raw mode or on its own screen"
if [ -n "$stopped" ]; then
  screen | grep -Eq -- "$stopped" || fail "'$stopped' is not on the screen after the program ended"
fi
echo "tmux_view: passed"
