import io
import os
from typing import NamedTuple, Optional, Union


_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
_Bytes = Union[bytes, bytearray, memoryview]

LEVEL_MIN: int
LEVEL_DEFAULT: int
LEVEL_MAX: int

class Error(Exception):
    status: int
    partial: Union[bytes, _Path, None]
    restored: Optional[int]
    filename: Optional[_Path]
    def __init__(
        self,
        message: str,
        *,
        partial: Union[bytes, _Path, None] = ...,
        restored: Optional[int] = ...,
        filename: Optional[_Path] = ...,
    ) -> None: ...

class InvalidCodeFile(Error): ...
class DictionaryOverflow(Error): ...
class DamagedCodeFile(Error): ...
class OutOfMemory(Error, MemoryError): ...

class Skipped(NamedTuple):
    first: int
    last: Optional[int]
    offset: int
    suspect: Optional[tuple[int, int]] = ...

def compress(data: _Bytes, level: int = ..., check: bool = ...) -> bytes: ...
def decompress(data: _Bytes) -> bytes: ...
def test(path: _Path) -> int: ...
def restore(
    code_path: _Path, restored_path: _Path, *, force: bool = ..., keep_partial: bool = ...
) -> None: ...
def salvage(code_path: _Path, restored_path: _Path, *, force: bool = ...) -> list[Skipped]: ...

class DecomprimaFile(io.BufferedIOBase):
    name: _Path
    mode: str
    def __init__(self, path: _Path, *, temp_dir: Optional[_Path] = ...) -> None: ...
    def peek(self, size: int = ...) -> bytes: ...

def open(path: _Path, mode: str = ..., *, temp_dir: Optional[_Path] = ...) -> DecomprimaFile: ...
