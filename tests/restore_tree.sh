#!/usr/bin/env bash
# Runs the README's command that restores a directory tree of code files
# on every core, exactly as printed there, on a tree with nested
# directories and awkward names; then runs it again, which must refuse
# every file and change nothing.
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

bash -c "$command" || fail "the command failed: $command"
while IFS= read -r -d '' file; do
  restored=codes/${file#originals/}
  cmp -s "$file" "$restored" || fail "$restored differs from $file"
done < <(find originals -type f -print0)
[ "$(find codes -type f | wc -l)" -eq "$(($(find originals -type f | wc -l) * 2))" ] ||
  fail "the tree holds other files than the code files and the restored ones"

# A second run refuses every restored file, which stays as it was.
status=0
bash -c "$command" 2>"$work/stderr" || status=$?
[ "$status" -eq 123 ] || fail "a second run gave $status, not xargs' 123 for failed commands"
grep -q "exists; use -f to overwrite" "$work/stderr" || fail "a second run did not say why"
while IFS= read -r -d '' file; do
  cmp -s "$file" "codes/${file#originals/}" || fail "a second run changed codes/${file#originals/}"
done < <(find originals -type f -print0)
echo "restore_tree: $(find originals -type f | wc -l) files restored in parallel"
