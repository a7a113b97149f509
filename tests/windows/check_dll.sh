#!/usr/bin/env bash
# Reads the built decomprima.dll as a Windows host would see it: its export
# table must hold exactly one name, the plain "decomprima"; it must import
# only the system's own DLLs; and every return of the exported code must
# remove the arguments the calling convention gives the callee: 8 bytes on
# 32-bit Windows (stdcall, `ret $0x8`), none on 64-bit Windows (`ret`).
#
# usage: check_dll.sh OBJDUMP NM DLL ARGUMENT_BYTES
set -euo pipefail

objdump=$1
nm=$2
dll=$3
argument_bytes=$4
failed=0

headers=$("$objdump" -p "$dll")

# Names from the "[Ordinal/Name Pointer] Table" block.
exports=$(awk '/^\[Ordinal\/Name Pointer\] Table/ {in_table=1; next}
       in_table && /^[[:space:]]*$/ {exit}
       in_table {print $NF}' <<< "$headers")
if [ "$exports" != decomprima ]; then
  echo "exports: expected exactly \"decomprima\", got:"
  printf '%s\n' "$exports"
  failed=1
fi

allowed='^(kernel32|msvcrt|ntdll|user32|advapi32)\.dll$'
while read -r name; do
  if ! printf '%s\n' "$name" | tr '[:upper:]' '[:lower:]' | grep -Eq "$allowed"; then
    echo "imports a DLL that is not the system's own: $name"
    failed=1
  fi
done < <(sed -n 's/^[[:space:]]*DLL Name: //p' <<< "$headers")

# The exported address, as ImageBase + the export's RVA, written as wide as
# nm writes addresses, and the symbol that sits there.
image_base=$(awk '$1 == "ImageBase" {print $2; exit}' <<< "$headers")
export_rva=$(awk '/^Export Address Table -- Ordinal Base/ {getline; print $(NF-2); exit}' <<< "$headers")
symbols=$("$nm" "$dll")
width=$(awk 'NF == 3 {print length($1); exit}' <<< "$symbols")
address=$(printf '%0*x' "$width" $((0x$image_base + 0x$export_rva)))
symbol=$(awk -v a="$address" 'tolower($1) == a && ($2 == "T" || $2 == "t") && $3 !~ /^\./ && !found {found = $3}
  END {print found}' <<< "$symbols")
if [ -z "$symbol" ]; then
  echo "no code symbol at the exported address 0x$address"
  exit 1
fi
rets=$("$objdump" -d --no-show-raw-insn "--disassemble=$symbol" "$dll" | grep -E '[[:space:]]ret[lwq]?([[:space:]]|$)' || true)
if [ "$argument_bytes" -eq 0 ]; then
  expected_ret='ret[q]?[[:space:]]*$'
else
  expected_ret=$(printf 'ret[l]?[[:space:]]+\\$0x%x$' "$argument_bytes")
fi
if [ -z "$rets" ]; then
  echo "no return found in $symbol"
  failed=1
elif grep -vqE "$expected_ret" <<< "$rets"; then
  echo "$symbol does not remove $argument_bytes bytes of arguments on every return:"
  printf '%s\n' "$rets"
  failed=1
fi

if [ "$failed" -eq 0 ]; then
  echo "export \"decomprima\" ($symbol at 0x$address), removes $argument_bytes bytes of arguments, system imports only"
fi
exit "$failed"
