#!/usr/bin/env bash
# Writes the fuzzers' seed corpus beside the decoder's table of cases
# (tests/cases/make_cases.py, written into the build tree, which the
# decode target is fuzzed and replayed with as well): small valid streams
# at each code width made with the encoder, and small streams that make
# the fuzz build (its block, window and history of a few KiB) refill,
# slide its window and walk strings that left it.
# usage: fuzz/make-seed-corpus.sh PATH/TO/decomprima-encode
set -euo pipefail
encoder=${1:?usage: make-seed-corpus.sh PATH/TO/decomprima-encode}
here=$(cd "$(dirname "$0")" && pwd)
decode=$here/corpus/decode
roundtrip=$here/corpus/roundtrip
mkdir -p "$decode" "$roundtrip"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work" "$decode" "$here/../tests/cases" <<'PY'
import sys, os
work, decode = sys.argv[1], sys.argv[2]
sys.path.insert(0, sys.argv[3])
from make_cases import pack

# A string of varied bytes grown one byte per round, then it and the entry
# it just made used in turn: the output runs past the window many times,
# and each use of the string after a slide walks its nodes.
def walked(rounds, reuses):
    codes, next_free, longest = [256, 97], 258, 97
    for i in range(rounds):
        codes += [(i * 37 + 11) % 256, next_free]
        longest = next_free
        next_free += 2
    for i in range(reuses):
        if next_free + 2 > 4096:
            break
        codes += [longest, next_free]
        next_free += 2
    return pack(codes + [257])

for name, stream in [("walk-after-slide-40", walked(40, 500)),
                     ("walk-after-slide-120", walked(120, 1700))]:
    open(os.path.join(decode, name), "wb").write(stream)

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
# Level 6 in pieces of 26 bytes (the first byte), then 12 KiB of noise and
# a block of 700 bytes of it repeated: the first table is kept until full
# and shows that it did not pay, fresh tables follow, a review finds that
# they still pay, and the next one, in the repeated block, that keeping
# pays again.
python3 - > "$roundtrip/noise-then-repeated" <<'PY'
import sys
x, noise = 12345, bytearray()
for _ in range(12288 + 700):
    x = (x * 1103515245 + 12345) % 2**31
    noise.append(x >> 16 & 0xFF)
sys.stdout.buffer.write(bytes([230]) + noise[:12288] + noise[12288:] * 70)
PY
