"""Fixtures: the decoder's table of cases, the tools, and inputs.

Under ctest the build names them (DECOMPRIMA_CASES_DIR, DECOMPRIMA_TOOL,
DECOMPRIMA_ENCODE); run by hand, the cases are written from the checkout's
table and the tools are looked for in build/release.
"""
import os
import pathlib
import random
import shutil
import subprocess
import sys

import pytest

CHECKOUT = pathlib.Path(__file__).resolve().parents[2]


def _tool(variable, name):
    path = os.environ.get(variable) or str(CHECKOUT / "build" / "release" / "tools" / name)
    return path if os.access(path, os.X_OK) else None


@pytest.fixture(scope="session")
def cases_dir(tmp_path_factory):
    given = os.environ.get("DECOMPRIMA_CASES_DIR")
    if given:
        return pathlib.Path(given)
    out = tmp_path_factory.mktemp("decode-cases")
    subprocess.run([sys.executable, str(CHECKOUT / "tests" / "cases" / "make_cases.py"),
                    str(CHECKOUT), str(out)], check=True)
    return out


@pytest.fixture(scope="session")
def tool():
    path = _tool("DECOMPRIMA_TOOL", "decomprima")
    if path is None:
        pytest.skip("the decomprima tool is not built")
    return path


@pytest.fixture(scope="session")
def encode_tool():
    path = _tool("DECOMPRIMA_ENCODE", "decomprima-encode")
    if path is None:
        pytest.skip("decomprima-encode is not built")
    return path


def text(size, seed=1):
    """English-like words: strings the dictionary repeats."""
    rng = random.Random(seed)
    words = [bytes(rng.choice(b"etaoinshrdlucmfwyp") for _ in range(rng.randint(1, 9)))
             for _ in range(400)]
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words) + (b"\n" if rng.random() < 0.08 else b" ")
    return bytes(out[:size])


def noise(size, seed=2):
    return random.Random(seed).randbytes(size)


@pytest.fixture(scope="session")
def inputs():
    """Small inputs with the edges: empty, one byte, runs, text, noise."""
    return {
        "empty": b"",
        "one": b"x",
        "run": b"a" * 70000,
        "text": text(200_000),
        "noise": noise(50_000),
        "mixed": text(30_000) + noise(30_000) + bytes(5000) + text(30_000, seed=3),
    }


@pytest.fixture(scope="session")
def large():
    """Larger than the output window many times over, and a code file
    large enough to be decoded on several threads."""
    return text(6 << 20, seed=4) + noise(3 << 20, seed=5) + b"z" * (1 << 20)


def no_leftovers(directory):
    """The names in directory that a restore may have left behind."""
    return sorted(p.name for p in pathlib.Path(directory).iterdir()
                  if p.name.startswith(".decomprima-"))


@pytest.fixture
def clean_dir(tmp_path):
    yield tmp_path
    assert no_leftovers(tmp_path) == []


def copy(src, dst):
    shutil.copyfile(src, dst)
    return dst
