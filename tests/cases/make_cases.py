#!/usr/bin/env python3
"""The decoder's table of cases: each row is a code file and what
decomprima() makes of it (its result or the exit status of its fatal stop,
the exact bytes on stderr, the restored bytes).

Written out as files for every consumer (the GoogleTest table, the Windows
cases run under wine, the fuzzers' seeds and their replay test):

  OUT/index           one line per case: NAME returned|exit VALUE
  OUT/code/NAME       the code file
  OUT/restored/NAME   the restored file expected
  OUT/stderr/NAME     the bytes expected on stderr (LF line ends)

usage: make_cases.py SOURCE_DIR OUT_DIR
"""
import os
import shutil
import sys

INVALID = b"Fichier de codes invalide!\n"
OVERFLOW = b"Depassement de capacite du dictionary!\n"
MESSAGES = {4: INVALID, 5: OVERFLOW}


def pack(codes):
    """Codes most significant bit first, at the widths the decoder reads
    them: 9 after each initialization code, one more as the next free code
    reaches 511, 1023, 2047 and 4095. The last byte is filled with 0 bits."""
    out, acc, bits, width, next_free, empty = bytearray(), 0, 0, 9, 258, True
    for c in codes:
        acc, bits = (acc << width) | c, bits + width
        while bits >= 8:
            bits -= 8
            out.append((acc >> bits) & 0xFF)
        acc &= (1 << bits) - 1
        if c == 256:
            width, next_free, empty = 9, 258, True
        elif c == 257:
            pass
        elif empty:
            empty = False
        elif next_free < 4096:
            next_free += 1
            if (1 << width) == next_free + 1:
                width += 1
    if bits:
        out.append((acc << (8 - bits)) & 0xFF)
    return bytes(out)


def literal_bytes(n):
    """n byte values cycling so that a code read at the wrong width shows."""
    return bytes((i * 7 + 3) % 256 for i in range(n))


def literals(n):
    """The initialization code and n literal codes: a table that fills up
    without a string code, restoring literal_bytes(n)."""
    return [256] + list(literal_bytes(n))


def cases(source_dir):
    h = bytes.fromhex
    ok = ("returned", 0)
    invalid = ("exit", 4)
    overflow = ("exit", 5)
    rows = [
        # Hand-made streams, all codes 9 bits wide. 80 18 60 50 10 is
        #   100000000 001100001 100000010 100000001 0000
        #   256       97        258       257       fill
        ("empty_file", b"", ok, b""),
        ("init_then_end", h("804040"), ok, b""),
        ("init_init_end", h("80402020"), ok, b""),
        ("two_literals", h("8010485010"), ok, b"AB"),
        ("code_equal_to_next_free", h("8018605010"), ok, b"aaa"),
        ("worked_example", h("80104850282404"), ok, b"ABABABA"),
        # 256 97 98 256 99 258 257: the reset's entry 258 is "cc", not "ab".
        ("reset_reuses_entry_258", h("80184C50031C0A02"), ok, b"abccc"),
        ("bytes_after_end_code_ignored", h("8018605010FFFF"), ok, b"aaa"),
        ("garbage_after_end_code_ignored", h("801060201234"), ok, b"A"),
        # 256, 65..71, then the end code missing its lowest bit, which the
        # read past the end supplies as a 1.
        ("end_code_completed_past_end", h("801048443221148C4780"), ok, b"ABCDEFG"),
        ("end_code_missing", h("801048443221148C47"), invalid, b"ABCDEFG"),
        # Invalid first code.
        ("first_code_literal", h("000000"), invalid, b""),
        ("first_code_end", h("8080"), invalid, b""),
        ("single_byte_80", h("80"), invalid, b""),
        ("single_byte_41", h("41"), invalid, b""),
        ("single_byte_FF", h("FF"), invalid, b""),
        # Codes above the next free code, and reading past the end.
        ("code_above_next_free", h("8018607010"), invalid, b"a"),
        # 256, then 0010000 + two 1 bits past the end = 67, then 511.
        ("literal_from_bits_past_end", h("8010"), invalid, b"C"),
        ("string_code_from_bits_past_end", h("8040"), invalid, b""),
        ("too_high_code_from_bits_past_end", h("801060"), invalid, b"A"),
        # A string code cannot open a generation: it has no previous string
        # to extend, and entry 258 would become its own predecessor.
        ("string_code_opening_stream", pack([256, 258, 257]), invalid, b""),
        ("code_259_opening_stream", pack([256, 259, 257]), invalid, b""),
        ("string_code_after_reset", pack([256, 65, 66, 258, 256, 258, 257]), invalid, b"ABAB"),
        ("string_code_after_reset_of_full_table",
         pack(literals(3839) + [256, 258, 257]), invalid, literal_bytes(3839)),
        # A code above the next free one that names an entry of the
        # generation before, still standing in the window: invalid all the
        # same, whether among the first codes of the generation or among
        # those decoded after a batch of literals.
        ("code_of_generation_before",
         pack(literals(600) + [256] + list(literal_bytes(10)) + [450] + list(literal_bytes(60))
              + [257]), invalid, literal_bytes(600) + literal_bytes(10)),
        ("code_of_generation_before_after_literals",
         pack(literals(600) + [256] + list(literal_bytes(100)) + [450] + list(literal_bytes(60))
              + [257]), invalid, literal_bytes(600) + literal_bytes(100)),
        # The deepest chain: entry 4095 is 3839 bytes long.
        ("deepest_stream", pack([256, 97] + list(range(258, 4096)) + [257]), ok,
         b"a" * 7370880),
        # A text made by the encoder.
        ("sample",
         open(os.path.join(source_dir, "examples", "sample.lzw"), "rb").read(), ok,
         open(os.path.join(source_dir, "examples", "sample.txt"), "rb").read()),
    ]

    # A full table (3839 codes after the initialization code, the last at
    # 13 bits) followed by each kind of next code, read at 13 bits.
    full, full_out = literals(3839), literal_bytes(3839)
    for name, more, outcome, tail in [
        ("literal", [5, 257], overflow, b""),
        ("string_code", [300, 257], overflow, b""),
        ("4096", [4096, 257], overflow, b""),
        ("4097", [4097, 257], invalid, b""),
        ("end", [257], ok, b""),
        ("reset", [256, 65, 66, 258, 257], ok, b"ABAB"),
    ]:
        rows.append(("full_table_then_" + name, pack(full + more), outcome, full_out + tail))

    # Literal streams whose last codes and end code straddle each width
    # change (index_dic reaching 511, 1023, 2047, 4095).
    for n in (253, 254, 255, 256, 765, 766, 767, 1789, 1790, 1791, 3837, 3838, 3839):
        rows.append(("literals_%d" % n, pack(literals(n) + [257]), ok, literal_bytes(n)))
    return rows


def main():
    source_dir, out = sys.argv[1], sys.argv[2]
    if os.path.isdir(out):
        shutil.rmtree(out)
    for sub in ("code", "restored", "stderr"):
        os.makedirs(os.path.join(out, sub))
    index = []
    for name, code, (how, value), restored in cases(source_dir):
        for sub, content in (("code", code), ("restored", restored),
                             ("stderr", MESSAGES.get(value, b"") if how == "exit" else b"")):
            with open(os.path.join(out, sub, name), "wb") as f:
                f.write(content)
        index.append("%s %s %d\n" % (name, how, value))
    with open(os.path.join(out, "index"), "w") as f:
        f.writelines(index)


if __name__ == "__main__":
    main()
