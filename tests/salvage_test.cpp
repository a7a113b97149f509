// decomprima --salvage, run as a user runs it: damaged code files made
// from streams of many generations, one row per kind of damage; what the
// tool restores is checked generation by generation against the model
// decoder.
#include "support.h"

#include "code_format.h"
#include "salvage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <random>

namespace {

// Text of many words: its code file has generations of a few thousand
// codes, each ending where the encoder starts a fresh table.
bytes word_text(size_t size, unsigned seed)
{
    static const char *words[] = {"salvage", "code", "file",   "generation", "table", "width",
                                  "bit",     "byte", "damage", "restore",    "entry", "string"};
    std::mt19937 random(seed);
    std::string text;
    while (text.size() < size) {
        text += words[random() % 12];
        text += std::to_string(random() % 1000);
        text += random() % 9 == 0 ? '\n' : ' ';
    }
    text.resize(size);
    return to_bytes(text);
}

// Random bytes: generations of 255 codes, since the encoder keeps random
// data at 9 bits.
bytes random_bytes(size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    bytes data(size);
    for (auto &b : data)
        b = static_cast<uint8_t>(random());
    return data;
}

// One generation of a code file: where its opening initialization code
// starts and where its closing control code ends, in bits, and its bytes.
struct generation {
    uint64_t from, to;
    bytes restored;
};

// The generations of a sound code file, and the width of every code.
struct code_layout {
    std::vector<uint32_t> codes, widths;
    std::vector<generation> generations;
};

code_layout layout_of(const bytes &file)
{
    code_layout layout;
    layout.codes = read_codes(file);
    uint64_t bit = 0;
    uint32_t in_generation = 0;
    std::vector<uint32_t> own;
    for (uint32_t code : layout.codes) {
        uint32_t width =
            bit == 0 ? bit_counter_min_decoding : code_width(generation_next(in_generation));
        layout.widths.push_back(width);
        if (is_control_code(code)) {
            if (bit > 0) {
                own.insert(own.begin(), initialization_code);
                own.push_back(end_information_code);
                layout.generations.back().to = bit + width;
                layout.generations.back().restored = model_decode(pack_codes(own)).restored;
            }
            if (code == initialization_code)
                layout.generations.push_back({bit, 0, {}});
            own.clear();
            in_generation = 0;
        } else {
            own.push_back(code);
            in_generation++;
        }
        bit += width;
    }
    return layout;
}

// The codes again, each at the width given: a damaged code keeps its
// place.
bytes repack(const std::vector<uint32_t> &codes, const std::vector<uint32_t> &widths)
{
    code_writer writer;
    for (size_t i = 0; i < codes.size(); i++)
        writer.put(codes[i], widths[i]);
    return writer.finish();
}

// The damage and the bits of the sound file it touched.
struct damaged {
    bytes file;
    uint64_t from, to;
};

struct damage_case {
    const char *name;
    bool random_data;
    std::function<damaged(const bytes &, const code_layout &)> damage;
    // Every generation the damage did not touch comes back whole (else
    // at least 99 % of them, for bytes lost or added).
    bool every_untouched;
};

std::ostream &operator<<(std::ostream &os, const damage_case &c) { return os << c.name; }

// The code index of generation g's closing control code.
size_t closing_index(const code_layout &layout, size_t g)
{
    size_t seen = 0;
    for (size_t i = 1; i < layout.codes.size(); i++)
        if (is_control_code(layout.codes[i]) && seen++ == g)
            return i;
    return layout.codes.size() - 1;
}

uint64_t bit_of(const code_layout &layout, size_t index)
{
    uint64_t bit = 0;
    for (size_t i = 0; i < index; i++)
        bit += layout.widths[i];
    return bit;
}

// Byte at and on set to value, until the library sees it: a change
// that leaves every code valid cannot be seen without a checksum.
damaged change_byte(const bytes &file, size_t at, uint8_t value)
{
    for (;; at++) {
        damaged d{file, at * 8, at * 8 + 8};
        d.file[at] = value;
        if (!(model_decode(d.file).how == returned(0)))
            return d;
    }
}

damaged replace_code(const code_layout &layout, size_t index, uint32_t code)
{
    std::vector<uint32_t> codes = layout.codes;
    codes[index] = code;
    uint64_t from = bit_of(layout, index);
    return {repack(codes, layout.widths), from, from + layout.widths[index]};
}

const damage_case damage_cases[] = {
    {"changed_byte", false,
     [](const bytes &f, const code_layout &) { return change_byte(f, f.size() * 2 / 5, 0xFF); },
     true},
    {"changed_bytes_in_random_data", true,
     [](const bytes &f, const code_layout &) { return change_byte(f, f.size() / 3, 0xF0); }, true},
    {"overwritten_run", false,
     [](const bytes &f, const code_layout &) {
         damaged d{f, f.size() / 2 * 8, (f.size() / 2 + 48) * 8};
         std::fill(d.file.begin() + f.size() / 2, d.file.begin() + f.size() / 2 + 48, 0xFF);
         return d;
     },
     true},
    {"overwritten_run_in_random_data", true,
     [](const bytes &f, const code_layout &) {
         damaged d{f, f.size() / 2 * 8, (f.size() / 2 + 200) * 8};
         std::fill(d.file.begin() + f.size() / 2, d.file.begin() + f.size() / 2 + 200, 0xFF);
         return d;
     },
     true},
    {"lost_bytes", false,
     [](const bytes &f, const code_layout &) {
         damaged d{f, f.size() / 3 * 8, (f.size() / 3 + 3) * 8};
         d.file.erase(d.file.begin() + f.size() / 3, d.file.begin() + f.size() / 3 + 3);
         return d;
     },
     false},
    {"lost_byte_in_random_data", true,
     [](const bytes &f, const code_layout &) {
         damaged d{f, f.size() / 3 * 8, (f.size() / 3 + 1) * 8};
         d.file.erase(d.file.begin() + f.size() / 3);
         return d;
     },
     false},
    {"inserted_bytes", false,
     [](const bytes &f, const code_layout &) {
         damaged d{f, f.size() / 4 * 8, f.size() / 4 * 8 + 8};
         d.file.insert(d.file.begin() + f.size() / 4, {0x12, 0x34});
         return d;
     },
     false},
    {"cut", false,
     [](const bytes &f, const code_layout &) {
         return damaged{bytes(f.begin(), f.begin() + f.size() * 3 / 5), f.size() * 3 / 5 * 8,
                        f.size() * 8};
     },
     true},
    {"clear_code_read_as_a_literal", false,
     [](const bytes &, const code_layout &l) { return replace_code(l, closing_index(l, 2), 'Q'); },
     true},
    {"clear_code_read_as_a_string_code", false,
     [](const bytes &, const code_layout &l) { return replace_code(l, closing_index(l, 2), 300); },
     true},
    {"clear_code_out_of_range", false,
     [](const bytes &, const code_layout &l) { return replace_code(l, closing_index(l, 2), 8000); },
     true},
    {"end_code_planted_early", false,
     [](const bytes &, const code_layout &l) {
         return replace_code(l, closing_index(l, 3) - 700, end_information_code);
     },
     true},
    {"clear_code_planted", false,
     [](const bytes &, const code_layout &l) {
         return replace_code(l, closing_index(l, 3) - 900, initialization_code);
     },
     true},
    {"first_code_damaged", false,
     [](const bytes &, const code_layout &l) { return replace_code(l, 0, 0x1FF); }, true},
    {"damage_in_the_first_generation", false,
     [](const bytes &f, const code_layout &) { return change_byte(f, 40, 0xFF); }, true},
    {"damage_in_the_last_generation", false,
     [](const bytes &f, const code_layout &) { return change_byte(f, f.size() - 30, 0xFF); }, true},
    {"end_code_damaged", false,
     [](const bytes &, const code_layout &l) {
         return replace_code(l, l.codes.size() - 1, 0x1FFF);
     },
     true},
};
// clang-format on

class salvage : public ::testing::TestWithParam<damage_case> {};

// The salvage's exit status, restored bytes and report.
struct salvage_run {
    int status;
    bytes restored;
    std::string report;
};

salvage_run run_salvage(const bytes &code_file)
{
    std::string code = temp_path("salvage.lzw"), out = temp_path("salvage.out");
    write_file(code, code_file);
    run_result r = run_program({DECOMPRIMA_CLI_PATH, "-f", "--salvage", code, out});
    return {r.status, read_file(out), r.stderr_bytes};
}

TEST_P(salvage, restores_every_generation_the_damage_did_not_touch)
{
    const damage_case &c = GetParam();
    const bytes sound = c.random_data ? encode_to_memory(random_bytes(150000, 7), 6)
                                      : encode_to_memory(word_text(400000, 11), 6);
    const code_layout layout = layout_of(sound);
    ASSERT_GT(layout.generations.size(), 8u);
    const damaged d = c.damage(sound, layout);
    // Where the library stops, or an end code stands early.
    size_t total = 0;
    for (const generation &g : layout.generations)
        total += g.restored.size();
    const decode_result plain = model_decode(d.file);
    ASSERT_TRUE(!(plain.how == returned(0)) || plain.restored.size() < total);

    salvage_run r = run_salvage(d.file);
    EXPECT_EQ(r.status, DECOMPRIMA_SALVAGE_SKIPPED) << r.report;

    // The untouched generations, in order; the touched ones may give
    // their bytes before the damage, but no more than their own.
    size_t untouched = 0, found = 0, allowed = 0, position = 0;
    for (const generation &g : layout.generations) {
        allowed += g.restored.size();
        if (g.to <= d.from || g.from >= d.to) {
            untouched++;
            auto at = std::search(r.restored.begin() + position, r.restored.end(),
                                  g.restored.begin(), g.restored.end());
            if (at != r.restored.end()) {
                found++;
                position = at - r.restored.begin() + g.restored.size();
            }
        }
    }
    if (c.every_untouched)
        EXPECT_EQ(found, untouched) << r.report;
    else
        EXPECT_GE(found * 100, untouched * 99) << r.report;
    EXPECT_LE(r.restored.size(), allowed);
    // One line per damaged stretch, then the summary.
    EXPECT_NE(r.report.find("skipped"), std::string::npos) << r.report;
    EXPECT_NE(r.report.find("damaged stretch"), std::string::npos) << r.report;
}

// What the report names: the restored bytes it calls suspect, as ranges
// [from, to), and the offsets where bytes are missing.
struct report_map {
    std::vector<std::pair<size_t, size_t>> suspect;
    std::vector<size_t> missing;
};

report_map map_of(const std::string &report)
{
    report_map m;
    for (size_t p = report.find("restored bytes "); p != std::string::npos;
         p = report.find("restored bytes ", p + 1)) {
        unsigned long long from, to;
        if (std::sscanf(report.c_str() + p, "restored bytes %llu to %llu suspect", &from, &to) == 2)
            m.suspect.push_back({from, to + 1});
    }
    for (const char *what : {"missing at offset ", "end at offset "}) {
        for (size_t p = report.find(what); p != std::string::npos; p = report.find(what, p + 1))
            m.missing.push_back(std::stoull(report.substr(p + std::strlen(what))));
    }
    return m;
}

// Every restored byte outside the stretches the report names suspect is
// right: the runs between them (and between the places where bytes are
// missing) each stand in the input whole, one after the other. Returns
// what is wrong, or an empty string.
std::string unnamed_wrong_bytes(const bytes &input, const bytes &restored,
                                const std::string &report)
{
    const report_map m = map_of(report);
    std::vector<size_t> cuts{0, restored.size()};
    for (const auto &s : m.suspect) {
        if (s.second > restored.size())
            return "a stretch past the restored bytes";
        cuts.push_back(s.first);
        cuts.push_back(s.second);
    }
    for (size_t at : m.missing)
        cuts.push_back(std::min(at, restored.size()));
    std::sort(cuts.begin(), cuts.end());
    size_t position = 0;
    for (size_t i = 0; i + 1 < cuts.size(); i++) {
        const size_t from = cuts[i], to = cuts[i + 1];
        bool named = false;
        for (const auto &s : m.suspect)
            named = named || (from >= s.first && from < s.second);
        if (named || from == to)
            continue;
        auto at = std::search(input.begin() + position, input.end(), restored.begin() + from,
                              restored.begin() + to);
        if (at == input.end())
            return "restored bytes " + std::to_string(from) + " to " + std::to_string(to - 1) +
                   " are named nowhere and are not the input's";
        position = at - input.begin() + (to - from);
    }
    return "";
}

// The summary, the report's last line, agrees with the exit status: 0
// only when it found no damage, 7 when it skipped some, 6 when the
// checksum refused what it restored, and then the tool says so last.
void expect_summary_agrees(int status, const std::string &report)
{
    const bool clean = report.find("; no damage found\n") != std::string::npos;
    const bool damage = report.find(" of them suspect; ") != std::string::npos;
    const bool checksum =
        report.find(": damaged code file (checksum mismatch") != std::string::npos;
    if (status == 0)
        EXPECT_TRUE(clean && !damage && !checksum) << report;
    else if (status == DECOMPRIMA_SALVAGE_SKIPPED)
        EXPECT_TRUE(damage && !clean && !checksum) << report;
    else if (status == DECOMPRIMA_DAMAGED)
        EXPECT_TRUE(damage && !clean && checksum) << report;
    else
        ADD_FAILURE() << "status " << status << "\n" << report;
}

// The report is a map of what to distrust: no wrong byte outside the
// stretches it names.
TEST_P(salvage, names_every_wrong_byte)
{
    const damage_case &c = GetParam();
    const bytes input = c.random_data ? random_bytes(150000, 7) : word_text(400000, 11);
    const bytes sound = encode_to_memory(input, 6);
    const damaged d = c.damage(sound, layout_of(sound));
    salvage_run r = run_salvage(d.file);
    EXPECT_EQ(unnamed_wrong_bytes(input, r.restored, r.report), "") << r.report;
    expect_summary_agrees(r.status, r.report);
}

INSTANTIATE_TEST_SUITE_P(damage, salvage, ::testing::ValuesIn(damage_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A sound file: what the library restores, exit 0, from a file, a pipe
// and to standard output alike; an empty file restores to an empty file.
TEST(salvage_sound, restores_what_the_library_restores)
{
    const bytes text = word_text(300000, 5);
    const bytes code_file = encode_to_memory(text, 9);
    salvage_run r = run_salvage(code_file);
    EXPECT_EQ(r.status, 0) << r.report;
    EXPECT_TRUE(r.restored == text);
    EXPECT_EQ(r.report.find("skipped"), std::string::npos);

    std::string code = temp_path("sound.lzw"), out = temp_path("sound.out");
    write_file(code, code_file);
    run_result piped = run_program(
        {"/bin/sh", "-c",
         "cat '" + code + "' | '" DECOMPRIMA_CLI_PATH "' --salvage -f - '" + out + "'"});
    EXPECT_EQ(piped.status, 0) << piped.stderr_bytes;
    EXPECT_TRUE(read_file(out) == text);
    run_result to_stdout = run_program({DECOMPRIMA_CLI_PATH, "--salvage", code, "-"});
    EXPECT_EQ(to_stdout.status, 0);
    EXPECT_TRUE(to_bytes(to_stdout.stdout_bytes) == text);

    salvage_run empty = run_salvage({});
    EXPECT_EQ(empty.status, 0);
    EXPECT_TRUE(empty.restored.empty());
}

// The table of the decoder's cases: on every sound case salvage gives the
// library's bytes and exit 0; on every faulty one it keeps at least the
// bytes the library restored before its fault.
TEST(salvage_sound, agrees_with_the_table_of_cases)
{
    for (const table_case &t : table_cases()) {
        bytes code_file = table_code_file(t.name), expected = table_restored_file(t.name);
        salvage_run r = run_salvage(code_file);
        if (t.how == returned(0)) {
            EXPECT_EQ(r.status, 0) << t.name << "\n" << r.report;
            EXPECT_TRUE(r.restored == expected) << t.name;
        } else {
            EXPECT_TRUE(r.status == DECOMPRIMA_SALVAGE_SKIPPED || r.status == 0) << t.name;
            ASSERT_GE(r.restored.size(), expected.size()) << t.name;
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), r.restored.begin())) << t.name;
        }
    }
}

// A file of one generation whose codes break: the bytes before the fault,
// and the report byte for byte.
TEST(salvage_report, one_generation_cut_by_an_invalid_code)
{
    // "ab" then a code above the next free code, then "cd" and the end.
    bytes file = pack_codes({256, 'a', 'b', 400, 'c', 'd', 257});
    salvage_run r = run_salvage(file);
    EXPECT_EQ(r.status, DECOMPRIMA_SALVAGE_SKIPPED);
    EXPECT_TRUE(r.restored == to_bytes("ab"));
    std::string name = temp_path("salvage.lzw");
    EXPECT_EQ(r.report, "decomprima: " + name +
                            ": code file bytes 3 to 6 skipped; restored bytes 0 to 1 suspect, "
                            "bytes missing at offset 2\n"
                            "decomprima: " +
                            name +
                            ": salvage restored 2 bytes, 2 of them suspect; 1 damaged stretch, 4 "
                            "code file bytes skipped\n");
}

// Far into a large file, past many slides of the decoder's window (which
// write up to a boundary of the restored file and keep the rest), the
// report still gives the restored file's own offset.
TEST(salvage_report, offsets_past_the_window_count_every_byte_restored)
{
    const bytes sound = encode_to_memory(word_text(3 << 20, 5), 6);
    const code_layout layout = layout_of(sound);
    size_t before = 0, g = 0;
    while (before < (3u << 19) || g < 2)
        before += layout.generations[g++].restored.size();
    // The first code of generation g, which follows the code that closes
    // the one before, above every code its fresh table knows.
    const damaged d = replace_code(layout, closing_index(layout, g - 1) + 1, 0x1FF);
    salvage_run r = run_salvage(d.file);
    EXPECT_EQ(r.status, DECOMPRIMA_SALVAGE_SKIPPED);
    EXPECT_NE(r.report.find("; restored bytes missing at offset " + std::to_string(before) + "\n"),
              std::string::npos)
        << r.report;
    size_t total = 0;
    for (const generation &each : layout.generations)
        total += each.restored.size();
    EXPECT_EQ(r.restored.size(), total - layout.generations[g].restored.size()) << r.report;
}

// Code files with decomprima-encode's checksum trailer, damaged: where
// salvage finds the damage it names it, and where the checksum alone
// sees it, nothing locates it and every restored byte is suspect; the
// summary never calls sound what the checksum refuses.
TEST(salvage_checksum, the_report_names_what_the_checksum_refuses)
{
    const bytes input = word_text(200000, 3);
    const std::string plain = temp_path("checked.txt"), code = temp_path("checked.lzw");
    write_file(plain, input);
    ASSERT_EQ(run_program({DECOMPRIMA_ENCODE_PATH, "-f", plain, code}).status, 0);
    const bytes sound = read_file(code);
    const size_t codes_size = sound.size() - 24;

    // A bit whose flip leaves every code valid, and one whose flip the
    // decode sees.
    auto flip = [&](bool silent) {
        for (size_t bit = codes_size * 4;; bit += 13) {
            bytes file = sound;
            file[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
            bytes bare(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(codes_size));
            const decode_result r = model_decode(bare);
            if ((r.how == returned(0)) == silent && r.restored != input)
                return file;
        }
    };
    const struct {
        const char *name;
        bytes file;
        int status;
        bool all_suspect;
    } rows[] = {
        {"silent_bit_flip", flip(true), DECOMPRIMA_DAMAGED, true},
        {"bit_flip_the_decode_sees", flip(false), DECOMPRIMA_SALVAGE_SKIPPED, false},
        {"zeroed_block",
         [&] {
             bytes file = sound;
             std::fill(file.begin() + static_cast<std::ptrdiff_t>(codes_size / 2),
                       file.begin() + static_cast<std::ptrdiff_t>(codes_size / 2 + 4096), 0);
             return file;
         }(),
         DECOMPRIMA_SALVAGE_SKIPPED, false},
        {"trailer_magic_flipped",
         [&] {
             bytes file = sound;
             file[codes_size] ^= 0x01;
             return file;
         }(),
         DECOMPRIMA_DAMAGED, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        salvage_run r = run_salvage(row.file);
        EXPECT_EQ(r.status, row.status) << r.report;
        EXPECT_EQ(unnamed_wrong_bytes(input, r.restored, r.report), "") << r.report;
        expect_summary_agrees(r.status, r.report);
        if (row.all_suspect) {
            EXPECT_NE(
                r.report.find(": checksum mismatch, damage not located; restored bytes 0 to " +
                              std::to_string(r.restored.size() - 1) + " suspect\n"),
                std::string::npos)
                << r.report;
        } else {
            EXPECT_NE(r.report.find("; the checksum cannot confirm the other bytes\n"),
                      std::string::npos)
                << r.report;
        }
    }
}

}  // namespace

namespace {

// The tool's copy of the decoder's parts stays inside it: the tool
// exports none of their names, and it needs nothing of the library.
TEST(salvage_build, the_tool_exports_no_decoder_name)
{
    run_result r = run_program(
        {NM_PATH, "-D", "--defined-only", "--format=just-symbols", DECOMPRIMA_CLI_PATH});
    ASSERT_EQ(r.status, 0) << r.stderr_bytes;
    for (const char *name : {"output_window", "source_file", "dest_file", "dictionary",
                             "decomprima_salvage", "decode_generation", "unpack_codes"})
        EXPECT_EQ(r.stdout_bytes.find(name), std::string::npos) << name;
    // The decoder is built in: the tool takes nothing from the library.
    run_result undefined = run_program(
        {NM_PATH, "-D", "--undefined-only", "--format=just-symbols", DECOMPRIMA_CLI_PATH});
    EXPECT_EQ(undefined.stdout_bytes.find("decomprima"), std::string::npos)
        << undefined.stdout_bytes;
}

}  // namespace
