#!/usr/bin/env python3
"""Every command shown in README.md and docs/*.md runs.

Each document's shell blocks run in order, in a scratch directory of its
own (so a block may use what an earlier one made), with the build under
test on PATH and as build/release, and the source tree's examples/:

- a ```sh block must exit with 0;
- a ```console block is a transcript: the commands after "$ " must print
  (stdout and stderr) the lines shown below them;
- a block right after <!-- illustration --> is not run: its first line
  must be a comment that tells the reader why;
- a block right after another marker, <!-- NAME -->, is run by the test
  or CI step that names that marker (tests/, .ci/run), and not here.

Every relative link of those documents, bench/README.md and CHANGELOG.md
must name a file that exists, and a heading of it where it names one.

The documents' build commands (scripts/install-deps.sh, cmake with the
release preset) stand for the build this test runs in: they do nothing
here. Any other cmake command needs the illustration marker.

    doc_blocks.py SOURCE_DIR BUILD_DIR
"""
import glob
import os
import re
import stat
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^```([a-z]*)\s*$")
MARKER = re.compile(r"^<!-- ([a-z0-9-]+)(?::.*)? -->$")

# What the build commands become: the build under test is already there.
CMAKE_STUB = """#!/bin/sh
case "$*" in
  "--preset release" | "--build --preset release" | "--build --preset release -j"* | \\
  "--workflow --preset release") exit 0 ;;
esac
echo "doc_blocks: 'cmake $*' is not the release build; mark the block <!-- illustration -->" >&2
exit 1
"""


def blocks(path):
    """(line number, marker or None, info string, text) of each fenced block."""
    lines = open(path).read().splitlines()
    found, i = [], 0
    while i < len(lines):
        fence = FENCE.match(lines[i])
        if not fence:
            i += 1
            continue
        before = [line for line in lines[:i] if line.strip()]
        marker = MARKER.match(before[-1]) if before else None
        end = i + 1
        while end < len(lines) and lines[end] != "```":
            end += 1
        found.append((i + 1, marker[1] if marker else None, fence[1],
                      "\n".join(lines[i + 1:end])))
        i = end + 1
    return found


def heading_anchors(path):
    """The anchors a Markdown renderer gives the headings of path."""
    anchors = set()
    for line in open(path):
        heading = re.match(r"#+\s+(.*)", line)
        if heading:
            anchors.add(re.sub(r"[^\w\- ]", "", heading[1].strip().lower()).replace(" ", "-"))
    return anchors


def broken_links(source_dir, path):
    """Relative links of path whose file or heading is not there."""
    broken = []
    for link in re.findall(r"\]\(([^)\s]+)\)", open(path).read()):
        if re.match(r"[a-z]+:", link):
            continue
        target, _, anchor = link.partition("#")
        target = os.path.normpath(os.path.join(os.path.dirname(path), target)) if target else path
        if not os.path.exists(target):
            broken.append(f"{link}: no such file")
        elif anchor and target.endswith(".md") and anchor not in heading_anchors(target):
            broken.append(f"{link}: no such heading")
    return broken


def scratch(source_dir, build_dir):
    work = tempfile.mkdtemp(prefix="doc_blocks.")
    os.symlink(os.path.join(source_dir, "examples"), os.path.join(work, "examples"))
    os.makedirs(os.path.join(work, "build"))
    os.symlink(build_dir, os.path.join(work, "build", "release"))
    stubs = os.path.join(work, ".stubs")
    os.makedirs(os.path.join(work, "scripts"))
    os.makedirs(stubs)
    for name, text in [(os.path.join(stubs, "cmake"), CMAKE_STUB),
                       (os.path.join(work, "scripts", "install-deps.sh"), "#!/bin/sh\nexit 0\n")]:
        with open(name, "w") as f:
            f.write(text)
        os.chmod(name, stat.S_IRWXU)
    return work, stubs


def run_shell(command, work, env):
    result = subprocess.run(["bash", "-c", "set -o pipefail\n" + command], cwd=work, env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, timeout=300)
    return result.returncode, result.stdout.decode(errors="replace")


def main():
    source_dir, build_dir = (os.path.abspath(p) for p in sys.argv[1:3])
    documents = [os.path.join(source_dir, "README.md")] + \
        sorted(glob.glob(os.path.join(source_dir, "docs", "*.md")))
    runners = "\n".join(open(p, errors="replace").read()
                        for p in glob.glob(os.path.join(source_dir, "tests", "*"))
                        + [os.path.join(source_dir, ".ci", "run")]
                        if os.path.isfile(p) and not p.endswith("doc_blocks.py"))
    failures, counts = [], {"run": 0, "illustration": 0, "elsewhere": 0}
    for document in documents + [os.path.join(source_dir, "bench", "README.md"),
                                 os.path.join(source_dir, "CHANGELOG.md")]:
        for link in broken_links(source_dir, document):
            failures.append(f"{os.path.relpath(document, source_dir)}: link {link}")
    for document in documents:
        name = os.path.relpath(document, source_dir)
        work, stubs = scratch(source_dir, build_dir)
        env = dict(os.environ)
        env["PATH"] = os.pathsep.join([stubs, os.path.join(build_dir, "tools"), env["PATH"]])
        env["DECOMPRIMA_LIBRARY"] = os.path.join(build_dir, "libdecomprima.so.1")
        for line, marker, info, text in blocks(document):
            where = f"{name}:{line}"
            if info not in ("sh", "console"):
                continue
            if marker == "illustration":
                counts["illustration"] += 1
                if not text.startswith("#"):
                    failures.append(f"{where}: an illustration's first line must say why")
                continue
            if marker is not None:
                counts["elsewhere"] += 1
                if not re.search(r"(?<![\w-])" + re.escape(marker) + r"(?![\w-])", runners):
                    failures.append(f"{where}: no test runs the block after <!-- {marker} -->")
                continue
            counts["run"] += 1
            if info == "sh":
                status, output = run_shell(text, work, env)
                if status != 0:
                    failures.append(f"{where}: exit status {status}:\n{text}\n--- printed:\n"
                                    f"{output}")
                continue
            commands = [l[2:] for l in text.splitlines() if l.startswith("$ ")]
            expected = "\n".join(l for l in text.splitlines() if not l.startswith("$ "))
            _, output = run_shell("\n".join(commands), work, env)
            if output.rstrip("\n") != expected.rstrip("\n"):
                failures.append(f"{where}: prints otherwise:\n--- shown:\n{expected}\n"
                                f"--- printed:\n{output}")
        subprocess.run(["rm", "-rf", work])
    for failure in failures:
        print("doc_blocks: " + failure, file=sys.stderr)
    if failures:
        return 1
    print(f"doc_blocks: {counts['run']} blocks ran as shown, {counts['elsewhere']} run by the "
          f"test that names their marker, {counts['illustration']} illustrations")
    return 0


if __name__ == "__main__":
    sys.exit(main())
