#!/usr/bin/python3
"""The Python package against the decomprima tool, on the benchmark's
corpus: decomprima.decompress() of a code file in memory, and
decomprima.open() read in 64 KiB reads, each against `decomprima CODE
RESTORED` restoring the same file to a file; and the same decompress() and
tool run on the bare stream (--no-check, as old code files are). Rounds
are alternated (tool, decompress, open, bare tool, bare decompress, tool,
...). Prints the median wall times and the speed of each against the
tool's on the same file (tool time / its time: above 1 is faster).

    /usr/bin/python3 bench/python_bench.py BUILD_DIR [--size MiB] [--rounds N]

BUILD_DIR is a release build with the Python package (build/release). The
inputs are decomprima_bench's corpus (--keep), each encoded by
decomprima-encode as a user would, with its checksum trailer.
"""
import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

INPUTS = ["text", "binary", "image", "random"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--size", type=int, default=24)
    parser.add_argument("--rounds", type=int, default=9)
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    sys.path.insert(0, str(build / "python" / "package"))
    import decomprima

    tool = build / "tools" / "decomprima"
    encode = build / "tools" / "decomprima-encode"
    made = subprocess.run(
        [str(build / "bench" / "decomprima_bench"), "decode", "--size", str(args.size), "--keep",
         "--rounds", "1", "--only", ",".join(INPUTS)],
        check=True, capture_output=True, text=True).stdout
    kept = pathlib.Path(made.rsplit("Files kept in ", 1)[1].strip())
    work = pathlib.Path(tempfile.mkdtemp(prefix="python-bench-"))
    try:
        for name in INPUTS:
            subprocess.run([str(tool), str(kept / f"{name}.own.lzw"), str(work / name)], check=True)
            subprocess.run([str(encode), str(work / name), str(work / f"{name}.lzw")], check=True)
            subprocess.run([str(encode), "--no-check", str(work / name),
                            str(work / f"{name}.bare.lzw")], check=True)
        shutil.rmtree(kept)
        print(f"{args.size} MiB per input, {args.rounds} rounds; "
              f"{os.cpu_count()} CPUs; load {os.getloadavg()[0]:.2f}")
        print("| input | tool ms | decompress ms | open, 64 KiB reads ms "
              "| decompress speed / tool | open speed / tool "
              "| bare: tool ms | bare: decompress ms | bare: decompress speed / tool |")
        print("|---|---|---|---|---|---|---|---|---|")
        for name in INPUTS:
            code = work / f"{name}.lzw"
            out = work / "out"
            expected = (work / name).read_bytes()
            bare = work / f"{name}.bare.lzw"
            codes, bare_codes = code.read_bytes(), bare.read_bytes()
            times = {"tool": [], "decompress": [], "open": [], "bare tool": [],
                     "bare decompress": []}

            def run_tool():
                subprocess.run([str(tool), "-f", str(code), str(out)], check=True)

            def run_decompress():
                assert len(decomprima.decompress(codes)) == len(expected)

            def run_bare_tool():
                subprocess.run([str(tool), "-f", str(bare), str(out)], check=True)

            def run_bare_decompress():
                assert len(decomprima.decompress(bare_codes)) == len(expected)

            def run_open():
                total = 0
                with decomprima.open(code) as f:
                    while chunk := f.read(65536):
                        total += len(chunk)
                assert total == len(expected)

            assert decomprima.decompress(codes) == expected
            assert decomprima.decompress(bare_codes) == expected
            for _ in range(args.rounds):
                for key, run in (("tool", run_tool), ("decompress", run_decompress),
                                 ("open", run_open), ("bare tool", run_bare_tool),
                                 ("bare decompress", run_bare_decompress)):
                    start = time.perf_counter()
                    run()
                    times[key].append((time.perf_counter() - start) * 1e3)
            assert out.read_bytes() == expected
            t, d, o, bt, bd = (statistics.median(times[k]) for k in times)
            print(f"| {name} | {t:.1f} | {d:.1f} | {o:.1f} | {t / d:.2f} | {t / o:.2f} "
                  f"| {bt:.1f} | {bd:.1f} | {bt / bd:.2f} |")
        print(f"load {os.getloadavg()[0]:.2f}")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
