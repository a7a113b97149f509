#!/usr/bin/env bash
# Runs the README's salvage example exactly as printed there: the block
# after <!-- salvage-example --> holds commands after "$ " and what they
# print (stdout and stderr) on the lines below them.
#
#   salvage_example.sh README.md TOOLS_DIR
set -euo pipefail

readme=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
PATH=$(cd "$2" && pwd):$PATH
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

block=$(awk '/<!-- salvage-example -->/ {found=1; next} found && /^```console/ {inblock=1; next} inblock && /^```/ {exit} inblock {print}' "$readme")
[ -n "$block" ] || { echo "salvage_example: no example after <!-- salvage-example -->" >&2; exit 1; }

commands=$(printf '%s\n' "$block" | sed -n 's/^\$ //p')
expected=$(printf '%s\n' "$block" | grep -v '^\$ ' || true)
cd "$work"
actual=$(bash -c "$commands" 2>&1 || true)
if [ "$actual" != "$expected" ]; then
  echo "salvage_example: the README's example prints otherwise:" >&2
  diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") >&2 || true
  exit 1
fi
echo "salvage_example: $(printf '%s\n' "$commands" | wc -l) commands print as shown"
