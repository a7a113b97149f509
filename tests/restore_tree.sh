#!/usr/bin/env bash
# Runs the README's commands that encode a directory tree, check its code
# files and restore them, exactly as printed there, on a tree with nested
# directories, awkward names and one invalid code file, which must be named
# and leave nothing; then, the file fixed, restores again, which must
# restore that file and refuse, unchanged, every other; and checks a tree
# with a changed bit, which must name that file.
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

# The shell block after the marker <!-- NAME --> in the README.
block() {
  local found
  found=$(awk -v marker="<!-- $1 -->" '$0 == marker {found=1; next} found && /^```sh/ {inblock=1; next} inblock && /^```/ {exit} inblock {print}' "$readme")
  [ -n "$found" ] || fail "no command after <!-- $1 --> in $readme"
  printf '%s\n' "$found"
}
# Files under a directory, counted as names, one of which holds a newline.
count() { find "$@" -printf x | wc -c; }
encode=$(block encode-tree)
check=$(block check-tree)
restore=$(block restore-tree)

cd "$work"
mkdir -p originals/a/b "originals/with space" originals/-dash
printf 'top level\n' >originals/top.txt
head -c 100000 /dev/urandom >originals/a/b/random.bin
seq 1 20000 >"originals/with space/numbers.txt"
printf '' >originals/-dash/empty
printf 'line\nbreak\n' >"originals/a/new
line.txt"
cp -R originals tree

bash -c "$encode" || fail "encoding failed: $encode"
[ "$(count tree -type f ! -name '*.lzw')" -eq 0 ] || fail "the encoding left other files than code files"
[ "$(count tree -type f)" -eq "$(count originals -type f)" ] || fail "not every file was encoded"
bash -c "$check" || fail "checking failed: $check"

# One invalid code file: the check and the restore name it, the restore
# leaves nothing for it and restores the rest.
printf 'damaged' >tree/a/bad.lzw
status=0
bash -c "$check" 2>"$work/stderr" || status=$?
[ "$status" -ne 0 ] || fail "the check passed an invalid file"
[ "$(cat "$work/stderr")" = "decomprima: tree/a/bad.lzw: invalid code file (0 bytes restored before the fault)" ] ||
  fail "the check said: $(cat "$work/stderr")"
status=0
bash -c "$restore" 2>"$work/stderr" || status=$?
[ "$status" -ne 0 ] || fail "a restore with an invalid file succeeded"
grep -q "^decomprima: tree/a/bad.lzw: invalid code file (0 bytes restored before the fault, removed)\$" \
  "$work/stderr" || fail "the invalid file was not named: $(cat "$work/stderr")"
[ ! -e tree/a/bad ] || fail "the invalid file left tree/a/bad"
printf 'fixed\n' | decomprima-encode -f - tree/a/bad.lzw
printf 'fixed\n' >originals/a/bad

# Fixed, it is restored by the next run, which refuses every other file.
status=0
bash -c "$restore" 2>"$work/stderr" || status=$?
[ "$status" -ne 0 ] || fail "a second run succeeded"
[ "$(grep -c "exists; use -f to overwrite" "$work/stderr")" -eq "$(($(count originals -type f) - 1))" ] ||
  fail "a second run did not refuse every file restored before: $(cat "$work/stderr")"
while IFS= read -r -d '' file; do
  restored=tree/${file#originals/}
  cmp -s "$file" "$restored" || fail "$restored differs from $file"
done < <(find originals -type f -print0)
[ "$(count tree -type f)" -eq "$(($(count originals -type f) * 2))" ] ||
  fail "the tree holds other files than the code files and the restored ones"

# One changed bit in one code file: the check names it, and only it.
damaged="tree/with space/numbers.txt.lzw"
byte=$(od -An -tu1 -j1000 -N1 "$damaged")
printf "\\$(printf %o $((byte ^ 4)))" | dd of="$damaged" bs=1 seek=1000 conv=notrunc status=none
status=0
bash -c "$check" 2>"$work/stderr" || status=$?
[ "$status" -ne 0 ] || fail "the check passed a damaged file"
[ "$(cat "$work/stderr")" = "decomprima: tree/with space/numbers.txt.lzw: damaged code file (checksum mismatch)" ] ||
  fail "the check said: $(cat "$work/stderr")"
echo "restore_tree: $(count originals -type f) files encoded, checked and restored"
