#!/usr/bin/env bash
# Start-up time of the README's run command against the program itself, on a tree that is
# already set up and built: each is timed from its start to the boot log's "webview built"
# (the window and its web view exist), on one shared Xvfb display, over several runs; the
# median of each is printed. The difference is what the command adds: the set-up check and
# the build check.
#   bash bench/start_time.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
[ -x build/app/plivon-chat ] || { echo "build first: bash scripts/build" >&2; exit 1; }

scratch=$(mktemp -d)
display=":$((200 + $$ % 500))"
Xvfb "$display" -screen 0 1024x900x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
cleanup() { kill "$xvfb_pid" 2>/dev/null || true; rm -rf "$scratch"; }
trap cleanup EXIT
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.05; done

# Seconds from start to "webview built" for the command in "$@".
time_to_window() {
  local out="$scratch/out.$RANDOM" start end pid
  start=$(date +%s%N)
  LOCALAPPDATA="$scratch/data" DISPLAY="$display" setsid "$@" >"$out" 2>&1 &
  pid=$!
  while ! grep -q '^\[qel\] webview built' "$out" 2>/dev/null; do
    if ! kill -0 "$pid" 2>/dev/null; then echo "did not start: $(cat "$out")" >&2; return 1; fi
    sleep 0.005
  done
  end=$(date +%s%N)
  kill -- -"$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", (b - a) / 1e9 }'
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }

bash scripts/setup --quick  # the command's own first-run work is not what is measured
time_to_window bash scripts/run >/dev/null  # warm the caches both share
program=$(for _ in $(seq "$runs"); do time_to_window build/app/plivon-chat; done | median)
command=$(for _ in $(seq "$runs"); do time_to_window bash scripts/run; done | median)
echo "program itself:         ${program} s to the window (median of $runs)"
echo "bash scripts/run:       ${command} s to the window (median of $runs)"
echo "added by the command:   $(awk -v a="$program" -v b="$command" 'BEGIN { printf "%.3f", b - a }') s"
