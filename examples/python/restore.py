#!/usr/bin/env python3
"""A Python host of the decomprima library, through ctypes.

    python3 restore.py CODE_FILE RESTORED_FILE          # in this process
    python3 restore.py --isolated CODE_FILE RESTORED_FILE

decomprima() ends the whole calling process when the code file is invalid
(exit status 4 or 5) or memory runs out (3): Python cannot catch that. A
host that must survive an untrusted code file calls restore_isolated(),
which runs the call in a child process and returns the child's status.

The library is loaded by its SONAME, libdecomprima.so.1, as the dynamic
linker finds it, else from this source tree's release build
(build/release/, as the README builds it); the DECOMPRIMA_LIBRARY
environment variable names another file instead. When none loads, main()
says so in one line and exits with 70.
"""
import ctypes
import os
import multiprocessing
import pathlib
import sys

LIBRARY = os.environ.get("DECOMPRIMA_LIBRARY")  # None: search as above
SOURCE_TREE = pathlib.Path(__file__).resolve().parent.parent.parent
BUILD_TREE_LIBRARY = SOURCE_TREE / "build" / "release" / "libdecomprima.so.1"
EXIT_NO_LIBRARY = 70

RESULTS = {
    0: "restored",
    1: "the code file could not be opened or read",
    2: "the restored file could not be created or written completely",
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


def _restore_in_child(library, code_path, restored_path):
    global LIBRARY
    LIBRARY = library
    sys.exit(restore(code_path, restored_path))


def restore_isolated(code_path, restored_path):
    """Restores in a child process, so that a fatal stop ends only the child.

    Returns the child's exit status: 0, 1 or 2 as restore() returns them,
    3, 4 or 5 for a fatal stop. The child's stderr, where the library
    writes its message, is this process's stderr.
    """
    _function()  # a missing library is reported here, not in the child
    # "spawn" starts a fresh interpreter: a forked child of a host with
    # threads could inherit a lock some other thread was holding.
    child = multiprocessing.get_context("spawn").Process(
        target=_restore_in_child,
        args=(_loaded_from, os.fsencode(code_path), os.fsencode(restored_path)),
    )
    child.start()
    child.join()
    if child.exitcode < 0:
        raise RuntimeError(f"restoring child killed by signal {-child.exitcode}")
    return child.exitcode


def main(argv):
    isolated = len(argv) == 4 and argv[1] == "--isolated"
    if len(argv) != 3 and not isolated:
        sys.stderr.write("usage: restore.py [--isolated] CODE_FILE RESTORED_FILE\n")
        return 64
    code_path, restored_path = argv[-2:]
    try:
        if isolated:
            result = restore_isolated(code_path, restored_path)
        else:
            result = restore(code_path, restored_path)  # returns only 0, 1 or 2
    except LibraryNotFound as error:
        sys.stderr.write(f"restore.py: {error}\n")
        return EXIT_NO_LIBRARY
    if result != 0:
        why = RESULTS.get(result, "unknown status")
        if not isolated and ctypes.get_errno() != 0:
            why += ": " + os.strerror(ctypes.get_errno())
        sys.stderr.write(f"restore.py: {why} ({result})\n")
    return result


if __name__ == "__main__":
    sys.exit(main(sys.argv))
