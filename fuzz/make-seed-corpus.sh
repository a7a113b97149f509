#!/usr/bin/env bash
# Writes the fuzzers' seed corpus beside the decoder's table of cases
# (tests/cases/make_cases.py, written into the build tree, which the
# decode target is fuzzed and replayed with as well): small valid streams
# at each code width made with the encoder.
# usage: fuzz/make-seed-corpus.sh PATH/TO/decomprima-encode
set -euo pipefail
encoder=${1:?usage: make-seed-corpus.sh PATH/TO/decomprima-encode}
here=$(cd "$(dirname "$0")" && pwd)
decode=$here/corpus/decode
roundtrip=$here/corpus/roundtrip
mkdir -p "$decode" "$roundtrip"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work" <<'PY'
import sys, os
work = sys.argv[1]

# Inputs for the encoder: no pair repeats, so one code per byte; sizes
# around the width changes and the full table.
seq = []
a = [0] * 3
def db(t, p):
    if len(seq) >= 8000: return
    if t > 2:
        if 2 % p == 0: seq.extend(a[1:p + 1])
    else:
        a[t] = a[t - p]; db(t + 1, p)
        for j in range(a[t - p] + 1, 256):
            a[t] = j; db(t + 1, t)
db(1, 1)
for n in (1, 2, 255, 256, 767, 1791, 3839, 3840):
    open(os.path.join(work, "literals-%d" % n), "wb").write(bytes(seq[:n]))
open(os.path.join(work, "run-a"), "wb").write(b"a" * 3000)
PY

for input in "$work"/*; do
  "$encoder" -f "$input" "$decode/$(basename "$input").lzw"
done
cp "$here/../examples/sample.txt" "$roundtrip/sample.txt"
printf '' > "$roundtrip/empty"
printf 'A' > "$roundtrip/one-byte"
head -c 3000 /dev/zero > "$roundtrip/zeros"
python3 -c "import sys; sys.stdout.buffer.write(bytes(range(256)) * 4)" > "$roundtrip/all-bytes"
