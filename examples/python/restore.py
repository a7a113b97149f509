#!/usr/bin/env python3
"""A Python host of the decomprima library, through ctypes.

    python3 restore.py CODE_FILE RESTORED_FILE          # in this process
    python3 restore.py --isolated CODE_FILE RESTORED_FILE

decomprima() ends the whole calling process when the code file is invalid
(exit status 4 or 5) or memory runs out (3): Python cannot catch that. A
host that must survive an untrusted code file calls restore_isolated(),
which runs the call in a helper process, a fresh interpreter running this
file, and returns its status. Nothing of the caller is forked or imported
again, so it works from any script, threads or no threads, with or
without a main guard.

The library is loaded by its SONAME, libdecomprima.so.1, as the dynamic
linker finds it, else from this source tree's release build
(build/release/, as the README builds it); the DECOMPRIMA_LIBRARY
environment variable names another file instead. When none loads, main()
says so in one line and exits with 70.
"""
import ctypes
import os
import pathlib
import subprocess
import sys

LIBRARY = os.environ.get("DECOMPRIMA_LIBRARY")  # None: search as above
SOURCE_TREE = pathlib.Path(__file__).resolve().parent.parent.parent
BUILD_TREE_LIBRARY = SOURCE_TREE / "build" / "release" / "libdecomprima.so.1"
EXIT_NO_LIBRARY = 70

# What each status says, in the words of the command-line tool.
RESULTS = {
    0: "restored",
    1: "cannot read code file",
    2: "cannot create or write restored file",
    3: "out of memory for the dictionary",
    4: "invalid code file",
    5: "dictionary overflow",
}

_decomprima = None
_loaded_from = None


class LibraryNotFound(OSError):
    pass


def _load():
    """The library as LIBRARY names it, or found as the module doc says."""
    if LIBRARY is not None:
        candidates = [LIBRARY]
    else:
        candidates = ["libdecomprima.so.1", str(BUILD_TREE_LIBRARY)]
    for candidate in candidates:
        try:
            return candidate, ctypes.CDLL(candidate, use_errno=True)
        except OSError:
            pass
    if LIBRARY is not None:
        raise LibraryNotFound(f"cannot load {LIBRARY} (named by DECOMPRIMA_LIBRARY)")
    raise LibraryNotFound(
        "cannot load libdecomprima.so.1: it is not installed and there is no "
        f"{BUILD_TREE_LIBRARY}; build it as README.md shows, or set DECOMPRIMA_LIBRARY"
    )


def _function():
    global _decomprima, _loaded_from
    if _decomprima is None:
        _loaded_from, library = _load()
        function = library.decomprima
        function.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
        function.restype = ctypes.c_int
        _decomprima = function
    return _decomprima


def restore(code_path, restored_path):
    """Restores restored_path from code_path in this process.

    Returns 0, 1 or 2; after 1 or 2, ctypes.get_errno() tells why where the
    system said so. An invalid code file ends the process (3, 4, 5).
    Paths may be str, bytes or os.PathLike.
    """
    return _function()(os.fsencode(code_path), os.fsencode(restored_path))


def restore_isolated(code_path, restored_path):
    """Restores in a helper process, so that a fatal stop ends only that.

    Returns its status: 0, 1 or 2 as restore() returns them (after 1 or 2,
    ctypes.get_errno() tells why, as after restore()), 3, 4 or 5 for a
    fatal stop. The helper's stderr, where the library writes its message,
    is this process's stderr. Raises RuntimeError if a signal ended it.
    """
    _function()  # a missing library is reported here, not in the helper
    # A fresh interpreter, started by fork and exec at once (or spawned):
    # unlike multiprocessing's start methods, it neither inherits another
    # thread's lock nor imports the caller's __main__ again.
    run = subprocess.run(
        [sys.executable or "python3", os.fsencode(__file__), "--helper",
         os.fsencode(code_path), os.fsencode(restored_path)],
        env=dict(os.environ, DECOMPRIMA_LIBRARY=_loaded_from),
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
    )
    if run.returncode < 0:
        raise RuntimeError(f"restoring helper killed by signal {-run.returncode}")
    if run.returncode in (1, 2):
        ctypes.set_errno(int(run.stdout or 0))
    return run.returncode


def _helper(code_path, restored_path):
    """restore_isolated()'s helper: the result is its exit status, errno
    goes to standard output."""
    result = restore(code_path, restored_path)
    if result in (1, 2):
        sys.stdout.write(str(ctypes.get_errno()))
    return result


def describe(result, code_path, restored_path, error=0):
    """One line that says what a status means and which file it is about."""
    words = RESULTS.get(result, f"unknown status {result}")
    why = f": {os.strerror(error)}" if error else ""
    if result == 1:
        return f"{words} '{os.fsdecode(code_path)}'{why} (1)"
    if result == 2:
        return f"{words} '{os.fsdecode(restored_path)}'{why} (2)"
    return f"{os.fsdecode(code_path)}: {words} ({result})"


def _same_file(a, b):
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def main(argv):
    if len(argv) == 4 and argv[1] == "--helper":
        return _helper(os.fsencode(argv[2]), os.fsencode(argv[3]))
    isolated = len(argv) == 4 and argv[1] == "--isolated"
    if len(argv) != 3 and not isolated:
        sys.stderr.write("usage: restore.py [--isolated] CODE_FILE RESTORED_FILE\n")
        return 64
    code_path, restored_path = argv[-2:]
    # The library would empty the code file before reading it.
    if _same_file(code_path, restored_path):
        sys.stderr.write(f"restore.py: restored file '{restored_path}' is the code file itself (2)\n")
        return 2
    try:
        if isolated:
            result = restore_isolated(code_path, restored_path)
        else:
            result = restore(code_path, restored_path)  # returns only 0, 1 or 2
    except LibraryNotFound as error:
        sys.stderr.write(f"restore.py: {error}\n")
        return EXIT_NO_LIBRARY
    if result != 0:
        message = describe(result, code_path, restored_path, ctypes.get_errno())
        sys.stderr.write(f"restore.py: {message}\n")
    return result


if __name__ == "__main__":
    sys.exit(main(sys.argv))
