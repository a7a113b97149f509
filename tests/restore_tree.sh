#!/usr/bin/env bash
# Runs the README's command that restores a directory tree of code files
# on every core, exactly as printed there, on a tree with nested
# directories, awkward names and one damaged code file, which must be
# named and leave nothing; then, the file fixed, runs it again, which
# must restore that file alone, and once more, which must change nothing.
#
#   restore_tree.sh README.md TOOLS_DIR
set -euo pipefail

readme=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
PATH=$(cd "$2" && pwd):$PATH
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "restore_tree: $*" >&2
  exit 1
}

command=$(awk '/<!-- restore-tree -->/ {found=1; next} found && /^```sh/ {inblock=1; next} inblock && /^```/ {exit} inblock {print}' "$readme")
[ -n "$command" ] || fail "no command after <!-- restore-tree --> in $readme"

cd "$work"
mkdir -p originals/a/b "originals/with space" originals/-dash
printf 'top level\n' >originals/top.txt
head -c 100000 /dev/urandom >originals/a/b/random.bin
seq 1 20000 >"originals/with space/numbers.txt"
printf '' >originals/-dash/empty
printf 'line\nbreak\n' >"originals/a/new
line.txt"
cp -R originals codes
while IFS= read -r -d '' file; do
  decomprima-encode "$file" "$file.lzw"
  rm "$file"
done < <(find codes -type f -print0)

# One damaged code file: the first run restores the rest, names that file
# and leaves nothing for it.
printf 'damaged' >codes/a/bad.lzw
status=0
bash -c "$command" 2>"$work/stderr" || status=$?
[ "$status" -eq 123 ] || fail "a run with a damaged file gave $status, not xargs' 123"
grep -q "^decomprima: codes/a/bad.lzw: invalid code file (0 bytes restored before the fault, removed)\$" \
  "$work/stderr" || fail "the damaged file was not named: $(cat "$work/stderr")"
[ ! -e codes/a/bad ] || fail "the damaged file left codes/a/bad"
while IFS= read -r -d '' file; do
  restored=codes/${file#originals/}
  cmp -s "$file" "$restored" || fail "$restored differs from $file"
done < <(find originals -type f -print0)
[ "$(find codes -type f | wc -l)" -eq "$(($(find originals -type f | wc -l) * 2 + 1))" ] ||
  fail "the tree holds other files than the code files and the restored ones"

# Fixed, it is restored by the next run, which skips the rest; a run after
# that changes nothing.
printf 'fixed\n' | decomprima-encode -f - codes/a/bad.lzw
printf 'fixed\n' >originals/a/bad
for run in second third; do
  bash -c "$command" 2>"$work/stderr" || fail "the $run run failed: $(cat "$work/stderr")"
  [ ! -s "$work/stderr" ] || fail "the $run run said: $(cat "$work/stderr")"
  while IFS= read -r -d '' file; do
    cmp -s "$file" "codes/${file#originals/}" || fail "after the $run run codes/${file#originals/} differs"
  done < <(find originals -type f -print0)
done
echo "restore_tree: $(find originals -type f | wc -l) files restored in parallel"
