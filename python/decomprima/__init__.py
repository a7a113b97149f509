"""Restore files from headerless LZW code files, and write them.

The same restores, checks and bytes as the command-line tools
``decomprima`` and ``decomprima-encode``, in the interpreter, in the
manner of the standard library's ``gzip``, ``bz2`` and ``lzma``::

    import decomprima

    data = decomprima.decompress(codes)           # bytes -> bytes
    codes = decomprima.compress(data, level=9)    # with the checksum trailer
    decomprima.restore("report.lzw", "report.txt")
    with decomprima.open("huge.lzw", "rb") as f:
        for line in f:
            ...

A fault of a code file raises a subclass of :class:`Error` carrying the
status and the bytes restored before the fault; it never ends or crashes
the interpreter. A file that cannot be read or written raises
:class:`OSError` naming it.

The decoder's state is process-wide: restores from several threads run
one at a time (each releases the GIL while it decodes, so other Python
threads run meanwhile). :func:`compress` runs beside them. Several files
can be open with :func:`open` at once; each is restored on a thread of its
own, one restore at a time, into a temporary file that its reader reads
as it grows.
"""

import io
import os
import re
import tempfile
from typing import NamedTuple

from . import _decomprima

__all__ = [
    "Error",
    "InvalidCodeFile",
    "DictionaryOverflow",
    "DamagedCodeFile",
    "OutOfMemory",
    "DecomprimaFile",
    "Skipped",
    "compress",
    "decompress",
    "restore",
    "salvage",
    "test",
    "open",
    "LEVEL_MIN",
    "LEVEL_DEFAULT",
    "LEVEL_MAX",
]

LEVEL_MIN = _decomprima.LEVEL_MIN
LEVEL_DEFAULT = _decomprima.LEVEL_DEFAULT
LEVEL_MAX = _decomprima.LEVEL_MAX

# The statuses of the library and the tools (src/statuses.h).
_RESTORED = 0
_CODE_FILE_ERROR = 1
_WRITE_ERROR = 2
_OUT_OF_MEMORY = 3
_INVALID_CODE_FILE = 4
_DICTIONARY_OVERFLOW = 5
_DAMAGED = 6
_SALVAGE_SKIPPED = 7


class Error(Exception):
    """A fault of a code file.

    Attributes:
        status: the tools' exit status for it (4 invalid code file,
            5 dictionary overflow, 6 damaged code file, 3 out of memory).
        partial: what was restored before the fault: the bytes
            (:func:`decompress`), the path they were kept under
            (:func:`restore` with ``keep_partial``), else ``None`` (the
            bytes were removed, or :func:`open` returned them already).
        restored: how many bytes were restored before the fault, where
            known, else ``None``.
        filename: the code file, where there is one, else ``None``.
    """

    status = 0

    def __init__(self, message, *, partial=None, restored=None, filename=None):
        super().__init__(message)
        self.partial = partial
        self.restored = restored
        self.filename = filename


class InvalidCodeFile(Error):
    """The code file holds a code the decoder cannot take (status 4)."""

    status = _INVALID_CODE_FILE


class DictionaryOverflow(Error):
    """The code file fills the dictionary past its last entry (status 5)."""

    status = _DICTIONARY_OVERFLOW


class DamagedCodeFile(Error):
    """The code file's checksum trailer does not match it (status 6)."""

    status = _DAMAGED


class OutOfMemory(Error, MemoryError):
    """No memory for the dictionary (status 3)."""

    status = _OUT_OF_MEMORY


_FAULTS = {
    _OUT_OF_MEMORY: OutOfMemory,
    _INVALID_CODE_FILE: InvalidCodeFile,
    _DICTIONARY_OVERFLOW: DictionaryOverflow,
    _DAMAGED: DamagedCodeFile,
}


def _fault_text(status, filename, restored):
    what = "damaged code file (checksum mismatch)" if status == _DAMAGED else (
        _decomprima.stop_message(status))
    where = f"{os.fsdecode(filename)}: " if filename is not None else ""
    if restored is None or status == _DAMAGED:
        return where + what
    return f"{where}{what} ({restored} byte{'' if restored == 1 else 's'} restored before the fault)"


def _raise_status(status, error, *, code_path=None, restored_path=None, partial=None,
                  restored=None, message=None):
    if status in _FAULTS:
        raise _FAULTS[status](message or _fault_text(status, code_path, restored),
                              partial=partial, restored=restored, filename=code_path)
    if status in (_CODE_FILE_ERROR, _WRITE_ERROR):
        error = error or 5  # EIO: the decoder said no more
        filename = code_path if status == _CODE_FILE_ERROR else restored_path
        raise OSError(error, os.strerror(error), filename)
    raise Error(message or f"status {status}")


def _path(path, what):
    """A path as the C side takes it: bytes, for str, bytes or PathLike."""
    try:
        raw = os.fsencode(os.fspath(path))
    except TypeError:
        raise TypeError(f"{what} must be str, bytes or os.PathLike, not "
                        f"{type(path).__name__}") from None
    if b"\0" in raw:
        raise ValueError(f"{what} contains a NUL byte")
    if raw == b"":
        raise FileNotFoundError(2, os.strerror(2), path)
    # The tools read '-' as standard input or output; a file of that name
    # is meant here.
    return b"./-" if raw == b"-" else raw


def _level(level):
    if isinstance(level, bool) or not isinstance(level, int):
        raise TypeError(f"level must be an int, not {type(level).__name__}")
    if not LEVEL_MIN <= level <= LEVEL_MAX:
        raise ValueError(f"level must be between {LEVEL_MIN} and {LEVEL_MAX}, not {level}")
    return level


def compress(data, level=LEVEL_DEFAULT, check=True):
    """Return the code file that restores to ``data``.

    The same bytes as ``decomprima-encode -LEVEL`` writes for the same
    input: with ``check`` (the default) the code stream is followed by the
    checksum trailer, without it (``--no-check``) the bare stream.
    ``level`` is 1 (fastest; 1 to 6 give the same bytes) to 9 (smallest).
    """
    return _decomprima.compress(memoryview(data).cast("B"), _level(level), bool(check))


def decompress(data):
    """Return the bytes that the code file ``data`` restores to.

    A checksum trailer, where the code file carries one, is checked as
    the tool checks it. Raises :class:`InvalidCodeFile`,
    :class:`DictionaryOverflow` or :class:`DamagedCodeFile` with
    ``partial`` holding the bytes restored before the fault.
    """
    view = memoryview(data)
    if not view.c_contiguous:
        raise BufferError("decompress() takes a contiguous buffer")
    status, error, restored = _decomprima.decompress(view.cast("B"))
    if status != _RESTORED:
        _raise_status(status, error, partial=restored, restored=len(restored))
    return restored


def test(path):
    """Check the code file at ``path`` as ``decomprima -t`` does.

    Restores it into nothing, with its checksum trailer checked where it
    carries one; returns the number of bytes it restores to. Raises the
    fault's :class:`Error` (``partial`` None, ``restored`` the count
    before the fault), or :class:`OSError` when it cannot be read.
    """
    raw = _path(path, "path")
    status, error, restored = _decomprima.test(raw)
    if status != _RESTORED:
        _raise_status(status, error, code_path=path, restored=restored)
    return restored


# The tools' report lines, as restore_file() writes them.
_EXISTS = re.compile(rb"restored file '.*' exists; use -f to overwrite")
_KEPT = re.compile(rb"kept in '")
_SKIPPED = re.compile(rb": code file bytes (\d+) to (\d+) skipped; restored bytes "
                      rb"(?:(\d+) to (\d+) suspect, bytes )?missing at offset (\d+)$")
_CUT_SHORT = re.compile(rb": code file cut short at byte (\d+); restored bytes "
                        rb"(?:(\d+) to (\d+) suspect, )?end at offset (\d+)$")
_BEFORE = re.compile(rb"\((\d+) bytes? restored before the fault")


def _run_restore(code_path, restored_path, force, keep_partial, salvage):
    code = _path(code_path, "code_path")
    restored = _path(restored_path, "restored_path")
    status, error, report = _decomprima.restore(code, restored, bool(force), bool(keep_partial),
                                                salvage)
    lines = [line for line in report.split(b"\n") if line]
    if status in (_RESTORED, _SALVAGE_SKIPPED):
        return lines
    tool_lines = [line for line in lines if line.startswith(b"decomprima: ")]
    last = tool_lines[-1] if tool_lines else b""
    message = os.fsdecode(last[len(b"decomprima: "):]) if last else None
    if status == _WRITE_ERROR and _EXISTS.search(last):
        raise FileExistsError(17, os.strerror(17), restored_path)
    if status in (_CODE_FILE_ERROR, _WRITE_ERROR):
        error = error or 5
        filename = code_path if status == _CODE_FILE_ERROR else restored_path
        raise OSError(error, message or os.strerror(error), filename)
    before = _BEFORE.search(last)
    partial = restored_path if _KEPT.search(last) else None
    count = int(before.group(1)) if before else None
    if count is None and partial is not None:
        # A damaged code file's line names no count: the kept file holds
        # every byte restored.
        count = os.path.getsize(restored_path)
    _raise_status(status, error, code_path=code_path, restored_path=restored_path,
                  partial=partial, restored=count, message=message)
    return lines


def restore(code_path, restored_path, *, force=False, keep_partial=False):
    """Restore ``restored_path`` from the code file ``code_path``.

    The tool's restore (``decomprima CODE_FILE RESTORED_FILE``), with its
    rules: an existing ``restored_path`` is replaced only with ``force``
    (else :class:`FileExistsError`); the file is written under a
    temporary name beside it and takes its name only once complete; a
    fault removes it, or with ``keep_partial`` keeps what was restored
    before the fault under ``restored_path`` (the exception's
    ``partial``); a code file that fails its checksum restores nothing
    (:class:`DamagedCodeFile`), but with ``keep_partial``.
    """
    _run_restore(code_path, restored_path, force, keep_partial, False)


class Skipped(NamedTuple):
    """A damaged stretch that :func:`salvage` skipped.

    ``first`` and ``last`` are the code file's bytes skipped (``last``
    None where the code file ends early, cut short at ``first``);
    ``offset`` is where in the restored file the bytes are missing;
    ``suspect``, where not None, the first and last restored bytes that
    the damage may have made wrong (``offset`` may lie inside: damage can
    reach into the part found after it).
    """

    first: int
    last: "int | None"
    offset: int
    suspect: "tuple[int, int] | None" = None


def _suspect(first, last):
    return (int(first), int(last)) if first is not None else None


def salvage(code_path, restored_path, *, force=False):
    """Restore every part of a damaged code file that the damage left.

    As ``decomprima --salvage``: where the code file is sound, the same
    bytes as :func:`restore`; past damage, the restore goes on at the next
    part that checks out. Returns the damaged stretches skipped, as
    :class:`Skipped` tuples (an empty list for a sound code file).
    """
    lines = _run_restore(code_path, restored_path, force, False, True)
    skipped = []
    for line in lines:
        match = _SKIPPED.search(line)
        if match:
            skipped.append(Skipped(int(match[1]), int(match[2]), int(match[5]),
                                   _suspect(match[3], match[4])))
            continue
        match = _CUT_SHORT.search(line)
        if match:
            skipped.append(Skipped(int(match[1]), None, int(match[4]), _suspect(match[2],
                                                                                 match[3])))
    return skipped


class DecomprimaFile(io.BufferedIOBase):
    """A code file's restored bytes, read as a binary file.

    Made by :func:`open`. Reads, iterates by lines and works as a context
    manager, as :class:`gzip.GzipFile` does in reading mode. It is not
    seekable; :meth:`seek` moves forward only, by reading. A fault of the
    code file raises its :class:`Error` where the reading reaches it: a
    read that has bytes from before the fault returns them, and the next
    read raises (a checksum that fails, at the end of the bytes).
    """

    _chunk = 1 << 16

    def __init__(self, path, *, temp_dir=None):
        self.name = path
        self.mode = "rb"
        self._pending = b""  # read ahead by readline() and peek()
        self._fault = None  # raised by the next read
        self._position = 0
        raw = _path(path, "path")
        temp_dir = tempfile.gettempdir() if temp_dir is None else temp_dir
        try:
            self._reader = _decomprima.Reader(raw, os.fsencode(temp_dir))
        except OSError as error:
            named = os.fsencode(error.filename or b"") == raw
            raise OSError(error.errno, error.strerror, path if named else temp_dir) from None

    def _check(self):
        if self.closed:
            raise ValueError("I/O operation on closed file.")

    def _raw_into(self, view):
        """Restored bytes into view, as many as are ready (at least one
        but at the end); raises the fault at the end."""
        if self._fault is not None:
            fault, self._fault = self._fault, None
            raise fault
        n = self._reader.readinto(view)
        if n == 0 and len(view) > 0:
            status, error, restored = self._reader.outcome()
            if status != _RESTORED:
                _raise_status(status, error, code_path=self.name, restored=restored)
        return n

    def _fill(self, into, got=0, *, whole=True):
        """Fills bytearray or memoryview into from got on; returns the
        count. A fault after some bytes waits for the next read."""
        with memoryview(into) as view, view.cast("B") as target:
            size = len(target)
            if self._pending:
                n = min(size, len(self._pending))
                target[:n] = self._pending[:n]
                self._pending = self._pending[n:]
                got = n
                if not whole:
                    return got
            try:
                while got < size:
                    n = self._raw_into(target[got:])
                    if n == 0:
                        break
                    got += n
                    if not whole:
                        break
            except Error as fault:
                if got == 0:
                    raise
                self._fault = fault.with_traceback(None)
            return got

    def _read(self, size, whole):
        self._check()
        if size is None or size < 0:
            chunks = []
            while chunk := self._read(1 << 20, True):
                chunks.append(chunk)
            return b"".join(chunks)
        out = bytearray(size)
        got = self._fill(out, whole=whole)
        self._position += got
        del out[got:]
        return bytes(out)

    def readable(self):
        self._check()
        return True

    def seekable(self):
        return False

    def read(self, size=-1):
        return self._read(size, True)

    def read1(self, size=-1):
        return self._read(self._chunk if size is None or size < 0 else size, False)

    def readinto(self, buffer):
        self._check()
        got = self._fill(buffer)
        self._position += got
        return got

    def readinto1(self, buffer):
        self._check()
        got = self._fill(buffer, whole=False)
        self._position += got
        return got

    def peek(self, size=0):
        self._check()
        if not self._pending:
            out = bytearray(self._chunk)
            got = self._fill(out, whole=False)
            self._pending = bytes(out[:got])
        return self._pending

    def readline(self, size=-1):
        self._check()
        limit = size if size is not None and size >= 0 else None
        parts, length = [], 0
        while limit is None or length < limit:
            chunk = self.peek()
            if not chunk:
                break
            end = chunk.find(b"\n") + 1 or len(chunk)
            if limit is not None:
                end = min(end, limit - length)
            parts.append(chunk[:end])
            self._pending = chunk[end:]
            length += end
            if parts[-1].endswith(b"\n"):
                break
        self._position += length
        return b"".join(parts)

    def tell(self):
        self._check()
        return self._position

    def seek(self, offset, whence=io.SEEK_SET):
        self._check()
        if whence == io.SEEK_CUR:
            offset += self._position
        elif whence != io.SEEK_SET:
            raise io.UnsupportedOperation("seek from the end: the restored size is not known")
        if offset < self._position:
            raise io.UnsupportedOperation("seek backwards: the restored bytes are read once")
        while self._position < offset:
            if not self.read(min(offset - self._position, 1 << 20)):
                break
        return self._position

    def close(self):
        if not self.closed:
            self._reader.close()
        super().close()

    def fileno(self):
        raise io.UnsupportedOperation("no file descriptor: the bytes are restored as read")

    def __repr__(self):
        return f"<decomprima.DecomprimaFile name={self.name!r}>"


def open(path, mode="rb", *, temp_dir=None):  # noqa: A001 - as gzip.open
    """Open the code file ``path`` for reading its restored bytes.

    Only ``"rb"`` (or ``"r"``) is taken: writing code files goes through
    :func:`compress`. The restore runs on a thread of its own into an
    unnamed temporary file in ``temp_dir`` (default
    :func:`tempfile.gettempdir`, which follows ``TMPDIR``) that the file
    object reads as it grows; what has been read is given back to the file
    system, so memory stays bounded and disk use is what the reader lags
    behind the restore. Several files may be open at once: their restores
    run one after another, never waiting for a reader.
    """
    if mode not in ("rb", "r"):
        raise ValueError(f"mode must be 'rb', not {mode!r}")
    return DecomprimaFile(path, temp_dir=temp_dir)
