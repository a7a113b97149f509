#!/usr/bin/env bash
# One host-level case of the Windows build, run under wine: writes a code
# file, runs win_host.exe on it in its own process (a fatal stop ends that
# process), and compares the exit status, the exact bytes on stderr (the
# CRT writes CR LF there) and the restored file with what is expected.
#
# usage: run_case.sh BUILD_DIR CASES_DIR CASE [--expect-wrong]
# CASE is a row of the decoder's table of cases (CASES_DIR, written by
# tests/cases/make_cases.py) or one of the host's own cases below.
# --expect-wrong flips the expected exit status of the case; CTest runs the
# case that way expecting failure, so a wine that reports every exit as 0
# cannot pass the suite.
set -euo pipefail
: "${WINE:?WINE must name the wine loader of the build}"

build=$1
cases=$2
case_name=$3
flip=${4:-}

# The program and the arguments before the two paths.
host=("$build/tests/windows/win_host.exe" "$build/decomprima.dll")
work="$build/tests/windows/cases/$case_name"
rm -rf "$work"
mkdir -p "$work"
code="$work/code"
restored="$work/restored"
expected_stderr="$work/expected-stderr"
expected_restored="$work/expected-restored"

restored_path="$restored"
fail_node=()
code_path="$code"
expected_status=0
restored_must_exist=yes
: > "$expected_stderr"
: > "$expected_restored"
if [ -f "$cases/code/$case_name" ]; then
  cp "$cases/code/$case_name" "$code"
  cp "$cases/restored/$case_name" "$expected_restored"
  sed 's/$/\r/' "$cases/stderr/$case_name" > "$expected_stderr"
  # The index line: NAME returned|exit VALUE; both end as the exit status.
  expected_status=$(awk -v n="$case_name" '$1 == n {print $3}' "$cases/index")
else
  case "$case_name" in
    existing-restored-emptied)
      cp "$cases/code/init_then_end" "$code"
      printf 'old content' > "$restored" ;;
    code-missing)
      code_path="$work/no-such-code-file"
      expected_status=1
      restored_must_exist=no ;;
    restored-uncreatable)
      cp "$cases/code/worked_example" "$code"
      restored_path="$work/no-such-dir/restored"
      expected_status=2
      restored_must_exist=no ;;
    code-directory)
      mkdir "$work/directory"
      code_path="$work/directory"
      expected_status=1
      restored_must_exist=no ;;
    restored-is-code)
      # Opening the restored file would empty the code file before it is read.
      cp "$cases/code/worked_example" "$code"
      cp "$code" "$expected_restored"
      restored_path="$code"
      expected_status=2 ;;
    code-null)
      code_path=-
      expected_status=1
      restored_must_exist=no ;;
    host-example)
      # The README's host, which loads decomprima.dll by name from its own
      # directory.
      host=("$build/host_example.exe")
      cp "$cases/code/sample" "$code"
      cp "$cases/restored/sample" "$expected_restored" ;;
    out-of-memory)
      cp "$cases/code/worked_example" "$code"
      fail_node=(100)
      expected_status=3 ;;
    *)
      echo "run_case: unknown case $case_name" >&2
      exit 2 ;;
  esac
fi

if [ "$flip" = --expect-wrong ]; then
  expected_status=$(( expected_status == 0 ? 4 : 0 ))
fi

status=0
"$WINE" "${host[@]}" "$code_path" "$restored_path" "${fail_node[@]}" \
  < /dev/null > "$work/stdout" 2> "$work/stderr" || status=$?

failed=0
if [ "$status" -ne "$expected_status" ]; then
  echo "exit status $status, expected $expected_status"
  failed=1
fi
if ! cmp -s "$work/stderr" "$expected_stderr"; then
  echo "stderr bytes differ; got:"
  od -c "$work/stderr" | head -n 20
  echo "expected:"
  od -c "$expected_stderr"
  failed=1
fi
if [ "$restored_must_exist" = yes ]; then
  if ! cmp -s "$restored_path" "$expected_restored"; then
    echo "restored file differs from $expected_restored"
    failed=1
  fi
elif [ -e "$restored_path" ]; then
  echo "restored file was created"
  failed=1
fi
if [ "$failed" -eq 0 ]; then
  echo "$case_name: ok (exit $status)"
fi
exit "$failed"
