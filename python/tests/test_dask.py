"""The Dask example on a local cluster of two worker processes: a tree of
a few hundred code files with one bad file planted, every restored file
checked."""
import os
import pathlib
import subprocess
import sys

import decomprima
from conftest import noise, text

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "dask_restore.py"


def make_tree(root, count):
    originals = {}
    for i in range(count):
        data = text(200 + 37 * i, seed=i) + noise(i % 50, seed=i)
        if i % 50 == 0:
            data += text(3 << 20, seed=i)  # a few large enough for a task of their own
        relative = pathlib.Path(f"d{i % 7}") / f"sub{i % 3}" / f"file{i}.txt"
        code = root / "codes" / relative.with_name(relative.name + ".lzw")
        code.parent.mkdir(parents=True, exist_ok=True)
        code.write_bytes(decomprima.compress(data, level=1 + i % 9))
        originals[relative] = data
    return originals


def test_dask_example_restores_a_tree_and_names_the_bad_file(tmp_path):
    originals = make_tree(tmp_path, 300)
    bad = pathlib.Path("d3") / "sub1" / "planted.txt"
    (tmp_path / "codes" / "d3" / "sub1" / "planted.txt.lzw").write_bytes(b"\x80\x18\x60\x70\x10")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run(
        [sys.executable, str(EXAMPLE), "--workers", "2", "--batch-mib", "1",
         str(tmp_path / "codes"), str(tmp_path / "out")],
        capture_output=True, text=True, env=env, timeout=300)
    assert run.returncode == 4, run.stderr
    failures = [line for line in run.stderr.splitlines() if line.startswith("failed")]
    assert len(failures) == 1
    assert "planted.txt.lzw" in failures[0] and "invalid code file" in failures[0]
    assert "300 of 301 files restored" in run.stdout
    for relative, data in originals.items():
        assert (tmp_path / "out" / relative).read_bytes() == data, relative
    assert not (tmp_path / "out" / bad).exists()
    restored = sorted(p for p in (tmp_path / "out").rglob("*") if p.is_file())
    assert len(restored) == 300
    # Checking the same tree writes nothing and finds the same file.
    run = subprocess.run(
        [sys.executable, str(EXAMPLE), "--workers", "2", "--check", str(tmp_path / "codes")],
        capture_output=True, text=True, env=env, timeout=300)
    assert run.returncode == 4
    assert "300 of 301 files checked" in run.stdout
    assert not list((tmp_path / "codes").rglob("*.txt"))
