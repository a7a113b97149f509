#!/usr/bin/env bash
# No program or library of this project searches the current directory or
# a relative path for shared libraries. The dynamic loader reads an empty
# entry of a run path (RPATH or RUNPATH) as the current directory, and a
# relative entry from it: a tool run among a user's files would load a
# file named like a system library from there, and run its code.
#
# Checked twice: every ELF file's run path in the given trees (a build
# tree, an installed or unpacked prefix) holds only absolute or
# $ORIGIN-based entries; and each tool named runs its --version, a restore
# and an encode in a folder that holds planted libc.so.6 and libstdc++.so.6.
#
#   run_paths.sh [--tree DIR]... [--tools DIR]...
#   run_paths.sh --install BUILD_DIR     installs BUILD_DIR into a scratch
#                                        prefix and checks it as both
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
sample=$here/../examples/sample.txt
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "run_paths: $*" >&2
  exit 1
}

trees=()
tool_dirs=()
while [ $# -gt 0 ]; do
  case $1 in
  --tree) trees+=("$2") ;;
  --tools) tool_dirs+=("$2") ;;
  --install)
    # The build tree itself, and what it installs.
    cmake --install "$2" --prefix "$work/prefix" >/dev/null
    trees+=("$2" "$work/prefix")
    tool_dirs+=("$work/prefix/bin")
    ;;
  *) fail "unknown argument '$1'" ;;
  esac
  shift 2
done

# Each entry of one run path, checked; an empty entry shows as an empty
# line, which is why the split keeps them.
check_run_path() {
  local file=$1 path=$2 entry
  while IFS= read -r entry; do
    case $entry in
    /* | '$ORIGIN' | '$ORIGIN/'* | '${ORIGIN}' | '${ORIGIN}/'*) ;;
    '') fail "$file: run path '$path' has an empty entry (the current directory)" ;;
    *) fail "$file: run path '$path' has the relative entry '$entry'" ;;
    esac
  done < <(printf '%s\n' "$path" | tr ':' '\n')
}

elf_files=0
for tree in "${trees[@]}"; do
  while IFS= read -r -d '' file; do
    [ "$(head -c 4 "$file" | od -An -tx1 | tr -d ' \n')" = 7f454c46 ] || continue
    elf_files=$((elf_files + 1))
    while IFS= read -r path; do
      check_run_path "$file" "$path"
    done < <(readelf -d "$file" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]$/\2/p')
  done < <(find "$tree" -path '*/CMakeFiles' -prune -o -type f -print0)
done
[ "${#trees[@]}" -eq 0 ] || [ "$elf_files" -gt 0 ] || fail "no ELF files found in ${trees[*]}"

# The planted libraries are not ELF files: a loader that opened one would
# stop with "file too short", and the tool would fail.
planted=$work/planted
mkdir "$planted"
for lib in libc.so.6 libstdc++.so.6 libm.so.6 libgcc_s.so.1 libdecomprima.so.1; do
  printf 'not a library\n' >"$planted/$lib"
done
for dir in "${tool_dirs[@]}"; do
  for tool in decomprima decomprima-encode; do
    out=$(cd "$planted" && "$dir/$tool" --version 2>&1) ||
      fail "$dir/$tool --version in a folder with planted libraries: $out"
  done
  rm -f "$planted/sample.lzw" "$planted/sample.txt"
  (cd "$planted" && "$dir/decomprima-encode" "$sample" sample.lzw && "$dir/decomprima" sample.lzw sample.txt) ||
    fail "$dir: encoding and restoring in a folder with planted libraries failed"
  cmp -s "$planted/sample.txt" "$sample" || fail "$dir: the sample came back changed"
done
echo "run_paths: $elf_files ELF files with safe run paths; tools in ${#tool_dirs[@]} folders ignore planted libraries"
