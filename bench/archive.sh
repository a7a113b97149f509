#!/usr/bin/env bash
# What the checksum trailer and decomprima -m cost, measured with the built
# tools as a user runs them: commands run in alternated rounds, each timed
# by wall clock and by CPU time (user + system of the command and all its
# children); the medians are printed.
#
#   bench/archive.sh check BUILD_DIR [ROUNDS]
#     The benchmark's large inputs (decomprima_bench decode --size 24
#     --keep), each encoded by decomprima-encode with its trailer and with
#     --no-check (the same codes), restored to a file: checked against bare.
#   bench/archive.sh many BUILD_DIR [FILES] [ROUNDS]
#     FILES small code files (about 2 KB each, default 1000) restored by one
#     decomprima -m against one decomprima process per file (the recipe in
#     bench/README.md, "Many files"), both pinned to one core (taskset -c 0).
#
# Say what else ran on the machine (uptime) beside the figures.
set -euo pipefail

mode=${1:?usage: archive.sh check|many BUILD_DIR ...}
build=$(cd "${2:?usage: archive.sh check|many BUILD_DIR ...}" && pwd)
tools=$build/tools
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# rounds ROUNDS AFTER name=command... : runs each command once per round,
# in turn, each followed by AFTER (not timed), and prints per name the
# median wall and CPU time in milliseconds.
rounds() {
  python3 - "$@" <<'EOF'
import os, resource, statistics, subprocess, sys, time
rounds, after = int(sys.argv[1]), sys.argv[2]
commands = [arg.split('=', 1) for arg in sys.argv[3:]]
wall = {name: [] for name, _ in commands}
cpu = {name: [] for name, _ in commands}
def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime
for _ in range(rounds):
    for name, command in commands:
        c0, w0 = children_cpu(), time.perf_counter()
        subprocess.run(['bash', '-c', command], check=True)
        w1, c1 = time.perf_counter(), children_cpu()
        wall[name].append((w1 - w0) * 1e3)
        cpu[name].append((c1 - c0) * 1e3)
        subprocess.run(['bash', '-c', after], check=True)
base = commands[0][0]
print(f'| {"command":<10} | wall ms | CPU ms | wall / {base} | CPU / {base} |')
print('|---|---|---|---|---|')
for name, _ in commands:
    w, c = statistics.median(wall[name]), statistics.median(cpu[name])
    wb, cb = statistics.median(wall[base]), statistics.median(cpu[base])
    print(f'| {name:<10} | {w:.1f} | {c:.1f} | {w / wb:.3f} | {c / cb:.3f} |')
EOF
}

case $mode in
check)
  count=${3:-11}
  kept=$("$build/bench/decomprima_bench" decode --size 24 --keep --rounds 1 \
    --only text,binary,image,runs,random | sed -n 's/^Files kept in //p')
  for input in text binary image runs random; do
    "$tools/decomprima" "$kept/$input.own.lzw" "$work/$input"
    "$tools/decomprima-encode" "$work/$input" "$work/$input.check.lzw"
    "$tools/decomprima-encode" --no-check "$work/$input" "$work/$input.bare.lzw"
    rm "$work/$input"
  done
  rm -rf "$kept"
  uptime
  for input in text binary image runs random; do
    echo "$input:"
    rounds "$count" "rm -f $work/out" \
      "bare=$tools/decomprima -f $work/$input.bare.lzw $work/out" \
      "checked=$tools/decomprima -f $work/$input.check.lzw $work/out"
  done
  uptime
  ;;
many)
  files=${3:-1000}
  count=${4:-5}
  mkdir "$work/tree"
  for ((i = 0; i < files; i++)); do
    seq "$i" $((i + 1000)) >"$work/tree/f$i"
    "$tools/decomprima-encode" "$work/tree/f$i" "$work/tree/f$i.lzw"
    rm "$work/tree/f$i"
  done
  # After each command the restored files go, so that the next restores
  # them again.
  clean="find $work/tree -type f ! -name '*.lzw' -delete"
  export PATH=$tools:$PATH
  uptime
  rounds "$count" "$clean" \
    "recipe=cd $work && find tree -name '*.lzw' -type f -print0 | taskset -c 0 xargs -0 -n 1 sh -c 'decomprima \"\$1\" \"\${1%.lzw}\"' sh" \
    "many=cd $work && find tree -name '*.lzw' -type f -exec taskset -c 0 decomprima -m {} +"
  uptime
  ;;
*)
  echo "archive.sh: unknown mode '$mode' (check or many)" >&2
  exit 64
  ;;
esac
