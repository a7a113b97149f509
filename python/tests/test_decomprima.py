"""The decomprima package as a Python user meets it: its results, its
exceptions and the files it leaves, against the tools' own bytes."""
import concurrent.futures
import errno
import io
import os
import pathlib
import signal
import subprocess

import pytest

import decomprima
from conftest import no_leftovers, noise, text

FAULTS = {4: decomprima.InvalidCodeFile, 5: decomprima.DictionaryOverflow,
          6: decomprima.DamagedCodeFile}
# Codes after the end code that are no trailer: the library ignores them;
# the module judges them as decomprima does, damage.
AFTER_END_CODE = {"bytes_after_end_code_ignored", "garbage_after_end_code_ignored"}


def read_cases(cases_dir):
    rows = []
    for line in (cases_dir / "index").read_text().splitlines():
        name, kind, value = line.split()
        rows.append((name, 0 if kind == "returned" else int(value),
                     (cases_dir / "code" / name).read_bytes(),
                     (cases_dir / "restored" / name).read_bytes()))
    return rows


@pytest.fixture(scope="session")
def cases(cases_dir):
    rows = read_cases(cases_dir)
    assert len(rows) > 40 and any(status for _, status, _, _ in rows)
    return rows


# ---- round trips, and the encoder's bytes ----

@pytest.mark.parametrize("level", range(1, 10))
def test_round_trip_every_level_gives_the_tools_bytes(level, inputs, encode_tool, tmp_path):
    for name, data in inputs.items():
        source = tmp_path / name
        source.write_bytes(data)
        for check, flags in ((True, []), (False, ["--no-check"])):
            codes = decomprima.compress(data, level, check=check)
            made = tmp_path / f"{name}.{level}.{check}.lzw"
            subprocess.run([encode_tool, f"-{level}", *flags, str(source), str(made)], check=True)
            assert codes == made.read_bytes(), (name, level, check)
            assert decomprima.decompress(codes) == data, (name, level, check)


def test_compress_takes_any_buffer(inputs):
    data = inputs["mixed"]
    expected = decomprima.compress(data)
    assert decomprima.compress(bytearray(data)) == expected
    assert decomprima.compress(memoryview(data)) == expected
    assert decomprima.decompress(bytearray(expected)) == data
    assert decomprima.decompress(memoryview(expected)) == data


# ---- the decoder's table of cases, as exceptions ----

def test_every_case_restores_or_raises_with_the_bytes_before_the_fault(cases, tmp_path):
    for name, status, codes, restored in cases:
        if name in AFTER_END_CODE:
            status = 6
        path = tmp_path / name
        path.write_bytes(codes)
        if status == 0:
            assert decomprima.decompress(codes) == restored, name
            assert decomprima.test(path) == len(restored), name
            continue
        with pytest.raises(FAULTS[status]) as caught:
            decomprima.decompress(codes)
        assert caught.value.status == status, name
        assert caught.value.partial == restored, name
        assert caught.value.restored == len(restored), name
        assert isinstance(caught.value, decomprima.Error)
        with pytest.raises(FAULTS[status]) as caught:
            decomprima.test(path)
        assert caught.value.restored == len(restored), name


def test_cases_through_open_give_the_bytes_then_the_fault(cases, tmp_path):
    for name, status, codes, restored in cases:
        if name in AFTER_END_CODE:
            status = 6
        path = tmp_path / name
        path.write_bytes(codes)
        got = bytearray()
        with decomprima.open(path) as f:
            if status == 0:
                got += f.read()
            else:
                with pytest.raises(FAULTS[status]) as caught:
                    while chunk := f.read(1000):
                        got += chunk
                assert caught.value.restored == len(restored), name
                assert caught.value.filename == path
        assert bytes(got) == restored, name



def test_cases_through_restore_keep_or_remove_the_partial_file(cases, clean_dir):
    for name, status, codes, restored in cases:
        code = clean_dir / (name + ".lzw")
        code.write_bytes(codes)
        out = clean_dir / name
        if name in AFTER_END_CODE:
            status = 6
        if status == 0:
            decomprima.restore(code, out)
            assert out.read_bytes() == restored, name
            continue
        with pytest.raises(FAULTS[status]) as caught:
            decomprima.restore(code, out)
        assert caught.value.partial is None
        assert not out.exists(), name
        kept = clean_dir / (name + ".kept")
        with pytest.raises(FAULTS[status]) as caught:
            decomprima.restore(code, kept, keep_partial=True)
        assert caught.value.partial == kept
        assert caught.value.restored == len(restored), name
        assert kept.read_bytes() == restored, name


def test_a_fault_leaves_the_next_call_sound(cases, inputs):
    bad = next(codes for _, status, codes, _ in cases if status == 5)
    good = decomprima.compress(inputs["text"])
    for _ in range(3):
        with pytest.raises(decomprima.DictionaryOverflow):
            decomprima.decompress(bad)
        assert decomprima.decompress(good) == inputs["text"]


def test_faults_write_nothing_on_stderr(cases, tmp_path, capfd):
    bad = next(codes for _, status, codes, _ in cases if status == 4)
    code = tmp_path / "bad.lzw"
    code.write_bytes(bad)
    with pytest.raises(decomprima.InvalidCodeFile) as caught:
        decomprima.restore(code, tmp_path / "out")
    with pytest.raises(decomprima.InvalidCodeFile):
        decomprima.decompress(bad)
    captured = capfd.readouterr()
    assert captured.err == "" and captured.out == ""
    # The tool's own words, as the message.
    assert str(caught.value).startswith(f"{code}: invalid code file (")


# ---- the checksum ----

def test_a_code_file_that_fails_its_checksum_is_damaged(inputs, clean_dir):
    data = inputs["text"]
    codes = bytearray(decomprima.compress(data))
    codes[-10] ^= 0x01  # the restored bytes' hash in the trailer
    with pytest.raises(decomprima.DamagedCodeFile) as caught:
        decomprima.decompress(bytes(codes))
    assert caught.value.status == 6
    assert caught.value.partial == data  # decoded whole; the trailer disowns it
    path = clean_dir / "damaged.lzw"
    path.write_bytes(codes)
    with pytest.raises(decomprima.DamagedCodeFile):
        decomprima.test(path)
    with pytest.raises(decomprima.DamagedCodeFile):
        decomprima.restore(path, clean_dir / "out")
    assert not (clean_dir / "out").exists()
    with pytest.raises(decomprima.DamagedCodeFile), decomprima.open(path) as f:
        f.read()


def test_a_large_code_file_whose_trailer_names_another_length(large):
    # Checked while it restores: the length the trailer names is used
    # before the check has judged it.
    codes = bytearray(decomprima.compress(large))
    assert len(codes) > 2 << 20
    for named in (len(large) - 1000, len(large) + 1000, len(large) << 20):
        damaged = bytearray(codes)
        damaged[-20:-12] = named.to_bytes(8, "little")  # the restored length
        with pytest.raises(decomprima.DamagedCodeFile) as caught:
            decomprima.decompress(bytes(damaged))
        assert caught.value.partial == large


def test_a_length_the_trailer_does_not_name_is_damaged(inputs):
    # A second trailer-carrying stream's codes spliced in: the trailer
    # still matches its own bytes, but the restored length is another.
    one = decomprima.compress(inputs["text"])
    other = decomprima.compress(inputs["run"], check=False)
    with pytest.raises(decomprima.DamagedCodeFile):
        decomprima.decompress(other + one[-24:])


# ---- salvage ----

def test_salvage_restores_around_damage_and_says_what_it_skipped(clean_dir, tool):
    data = text(400_000, seed=7) + noise(20_000) + text(400_000, seed=8)
    codes = bytearray(decomprima.compress(data, check=False))
    middle = len(codes) // 2
    codes[middle:middle + 64] = b"\xff" * 64
    code = clean_dir / "damaged.lzw"
    code.write_bytes(codes)
    with pytest.raises(decomprima.InvalidCodeFile):
        decomprima.restore(code, clean_dir / "plain")
    skipped = decomprima.salvage(code, clean_dir / "salvaged")
    assert skipped and all(isinstance(s, decomprima.Skipped) for s in skipped)
    first = skipped[0]
    assert first.first <= middle <= first.last
    # The bytes to distrust start before the place where bytes go missing.
    assert first.suspect is not None and first.suspect[0] <= first.offset
    got = (clean_dir / "salvaged").read_bytes()
    # Sound before the damaged generation and after it.
    assert got[:len(data) // 4] == data[:len(data) // 4]
    assert got[-1000:] == data[-1000:]
    assert len(got) < len(data)
    # The same bytes as the tool's salvage.
    subprocess.run([tool, "--salvage", str(code), str(clean_dir / "by-tool")],
                   stderr=subprocess.DEVNULL)
    assert (clean_dir / "by-tool").read_bytes() == got
    assert decomprima.salvage(code, clean_dir / "again", force=True) == skipped


def test_salvage_of_a_sound_file_skips_nothing(inputs, clean_dir):
    code = clean_dir / "sound.lzw"
    code.write_bytes(decomprima.compress(inputs["mixed"]))
    assert decomprima.salvage(code, clean_dir / "out") == []
    assert (clean_dir / "out").read_bytes() == inputs["mixed"]


# ---- the tool's rules for files ----

def test_restore_follows_the_tools_rules_for_existing_files(inputs, clean_dir):
    code = clean_dir / "t.lzw"
    code.write_bytes(decomprima.compress(inputs["text"]))
    out = clean_dir / "t"
    out.write_bytes(b"precious")
    with pytest.raises(FileExistsError) as caught:
        decomprima.restore(code, out)
    assert caught.value.filename == out
    assert out.read_bytes() == b"precious"
    decomprima.restore(code, out, force=True)
    assert out.read_bytes() == inputs["text"]
    with pytest.raises(OSError) as caught:
        decomprima.restore(code, code, force=True)
    assert code.read_bytes()[:3] != b""  # the code file survives


def test_paths_as_str_bytes_and_pathlike(inputs, clean_dir):
    code = clean_dir / "p.lzw"
    code.write_bytes(decomprima.compress(inputs["run"]))
    for i, (c, o) in enumerate([(str(code), str(clean_dir / "a")),
                                (os.fsencode(code), os.fsencode(clean_dir / "b")),
                                (code, clean_dir / "c")]):
        decomprima.restore(c, o)
        assert decomprima.test(c) == len(inputs["run"])
        with decomprima.open(c) as f:
            assert f.read() == inputs["run"]
    for name in "abc":
        assert (clean_dir / name).read_bytes() == inputs["run"]


def test_a_file_named_dash_is_a_file(inputs, clean_dir, monkeypatch):
    monkeypatch.chdir(clean_dir)
    pathlib.Path("-").write_bytes(decomprima.compress(inputs["one"]))
    assert decomprima.test("-") == 1
    decomprima.restore("-", "out")
    assert pathlib.Path("out").read_bytes() == inputs["one"]


# ---- bad arguments and I/O failures ----

def test_bad_arguments(tmp_path):
    with pytest.raises(ValueError):
        decomprima.compress(b"x", 0)
    with pytest.raises(ValueError):
        decomprima.compress(b"x", 10)
    with pytest.raises(TypeError):
        decomprima.compress(b"x", "6")
    with pytest.raises(TypeError):
        decomprima.compress(b"x", True)
    with pytest.raises(TypeError):
        decomprima.compress("text")
    with pytest.raises(TypeError):
        decomprima.decompress("text")
    with pytest.raises(TypeError):
        decomprima.decompress(None)
    with pytest.raises(TypeError):
        decomprima.test(42)
    with pytest.raises(TypeError):
        decomprima.restore(b"a", None)
    with pytest.raises(ValueError):
        decomprima.test("a\0b")
    with pytest.raises(ValueError):
        decomprima.open(tmp_path / "x", "wb")
    with pytest.raises(TypeError):
        decomprima.restore("a", "b", True)  # force is keyword-only


def test_io_failures_are_oserrors_naming_the_file(tmp_path, inputs):
    missing = tmp_path / "missing.lzw"
    for call in (lambda: decomprima.test(missing), lambda: decomprima.open(missing),
                 lambda: decomprima.restore(missing, tmp_path / "out")):
        with pytest.raises(FileNotFoundError) as caught:
            call()
        assert caught.value.filename == missing
        assert caught.value.errno == errno.ENOENT
    with pytest.raises(IsADirectoryError):
        decomprima.test(tmp_path)
    with pytest.raises(IsADirectoryError):
        decomprima.open(tmp_path)
    code = tmp_path / "c.lzw"
    code.write_bytes(decomprima.compress(inputs["run"]))
    with pytest.raises(OSError) as caught:
        decomprima.restore(code, tmp_path / "no" / "such" / "dir")
    assert caught.value.errno == errno.ENOENT
    assert caught.value.filename == tmp_path / "no" / "such" / "dir"
    assert not isinstance(caught.value, decomprima.Error)


# ---- open ----

def test_open_reads_a_file_larger_than_the_window_as_a_binary_file(large, tmp_path):
    code = tmp_path / "large.lzw"
    code.write_bytes(decomprima.compress(large))
    got = bytearray()
    with decomprima.open(code, "rb") as f:
        assert isinstance(f, io.BufferedIOBase)
        assert f.readable() and not f.seekable()
        while chunk := f.read(65536):
            got += chunk
        assert f.read() == b""
        assert f.tell() == len(large)
    assert f.closed
    assert bytes(got) == large
    # Lines, readinto, peek and a forward seek.
    with decomprima.open(code) as f:
        first = f.readline()
        assert first == large[:large.index(b"\n") + 1]
        buffer = bytearray(1000)
        assert f.readinto(buffer) == 1000
        assert buffer == large[len(first):len(first) + 1000]
        assert f.peek(1)[:1] == large[len(first) + 1000:len(first) + 1001]
        f.seek(5 << 20)
        assert f.read(10) == large[5 << 20:(5 << 20) + 10]
        with pytest.raises(io.UnsupportedOperation):
            f.seek(0)
    with decomprima.open(code) as f:
        lines = list(f)
    assert b"".join(lines) == large and lines[0] == first
    with pytest.raises(ValueError):
        f.read()


def test_two_files_open_at_once_in_one_thread(large, inputs, tmp_path):
    a, b = tmp_path / "a.lzw", tmp_path / "b.lzw"
    a.write_bytes(decomprima.compress(large))
    b.write_bytes(decomprima.compress(inputs["mixed"]))
    with decomprima.open(a) as fa, decomprima.open(b) as fb:
        head = fa.read(1000)
        # b's restore waits for a's restore, never for a's reader.
        assert fb.read() == inputs["mixed"]
        assert head + fa.read() == large


def test_closing_a_reader_early_ends_its_restore(large, inputs, tmp_path):
    code = tmp_path / "large.lzw"
    code.write_bytes(decomprima.compress(large))
    for _ in range(3):
        with decomprima.open(code) as f:
            assert f.read(10) == large[:10]
        f = decomprima.open(code)
        f.close()
    assert decomprima.decompress(decomprima.compress(inputs["text"])) == inputs["text"]


def test_open_puts_its_temporary_file_where_told(inputs, tmp_path):
    code = tmp_path / "t.lzw"
    code.write_bytes(decomprima.compress(inputs["text"]))
    temp = tmp_path / "temp"
    temp.mkdir()
    with decomprima.open(code, temp_dir=temp) as f:
        assert f.read() == inputs["text"]
    assert list(temp.iterdir()) == []  # unnamed, and gone
    with pytest.raises(FileNotFoundError):
        decomprima.open(code, temp_dir=tmp_path / "missing")


# ---- threads, the GIL and signals ----

def test_threads_calling_at_once(inputs, large, tmp_path):
    items = list(inputs.items()) + [("large", large)]
    codes = {name: decomprima.compress(data, level=1 + i % 9) for i, (name, data) in
             enumerate(items)}
    for name, c in codes.items():
        (tmp_path / name).write_bytes(c)

    def work(i):
        name, data = items[i % len(items)]
        kind = i % 4
        if kind == 0:
            return decomprima.decompress(codes[name]) == data
        if kind == 1:
            return decomprima.test(tmp_path / name) == len(data)
        if kind == 2:
            with decomprima.open(tmp_path / name) as f:
                return f.read() == data
        out = tmp_path / f"out-{i}"
        decomprima.restore(tmp_path / name, out)
        return out.read_bytes() == data

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        assert all(pool.map(work, range(40)))


def test_sigint_stays_the_interpreters(inputs, tmp_path):
    code = tmp_path / "t.lzw"
    code.write_bytes(decomprima.compress(inputs["text"]))
    decomprima.restore(code, tmp_path / "t")
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    with pytest.raises(KeyboardInterrupt):
        os.kill(os.getpid(), signal.SIGINT)
        for _ in range(1000):
            pass


def test_what_follows_the_end_code_is_judged_as_the_tool_judges_it(tmp_path, tool):
    first, second = text(70_000, seed=3), noise(5_000)
    joined = decomprima.compress(first) + decomprima.compress(second)
    # Code files one after another restore as their contents one after another.
    assert decomprima.decompress(joined) == first + second
    path = tmp_path / "joined.lzw"
    path.write_bytes(joined)
    assert decomprima.test(path) == len(first) + len(second)
    with decomprima.open(path) as f:
        assert f.read() == first + second
    # A byte appended to a sound file is damage, as it is to the tool.
    appended = decomprima.compress(first) + b"\0"
    with pytest.raises(decomprima.DamagedCodeFile) as caught:
        decomprima.decompress(appended)
    assert caught.value.partial == first
    path.write_bytes(appended)
    assert subprocess.run([tool, "-t", str(path)], stderr=subprocess.DEVNULL).returncode == 6
