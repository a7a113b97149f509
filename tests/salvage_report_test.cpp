// decomprima --salvage on small code files written code by code, where
// what it must restore and report is known to the byte: a stretch that
// ends on a byte boundary, the place after a full table as the next
// generation's start, and a damaged generation cut back to the codes
// before the generation found after it.
#include "code_format.h"
#include "salvage.h"
#include "support.h"

#include <gtest/gtest.h>

namespace {

struct salvage_run {
    int status;
    bytes restored;
    std::string report;
};

salvage_run run_salvage(const bytes &code_file, std::string &code)
{
    code = temp_path("salvage.lzw");
    std::string out = temp_path("salvage.out");
    write_file(code, code_file);
    run_result r = run_program({DECOMPRIMA_CLI_PATH, "-f", "--salvage", code, out});
    return {r.status, read_file(out), r.stderr_bytes};
}

// The codes packed at the widths the decoder reads them, but for the
// code at index, which is replaced by value at the width of the code it
// replaces: damage that moves nothing.
bytes pack_replacing(const std::vector<uint32_t> &codes, size_t index, uint32_t value)
{
    code_writer writer;
    uint32_t next = first_entry;
    bool opening = true;
    for (size_t i = 0; i < codes.size(); i++) {
        writer.put(i == index ? value : codes[i], code_width(next));
        if (codes[i] == initialization_code) {
            next = first_entry;
            opening = true;
        } else if (opening) {
            opening = false;
        } else if (codes[i] != end_information_code && next < index_dic_max) {
            next++;
        }
    }
    return writer.finish();
}

// The bit at which the code at index starts, packed as above.
uint64_t bit_of(const std::vector<uint32_t> &codes, size_t index)
{
    std::vector<uint32_t> before(codes.begin(), codes.begin() + index);
    uint64_t bits = 0;
    uint32_t next = first_entry;
    bool opening = true;
    for (uint32_t code : before) {
        bits += code_width(next);
        if (code == initialization_code) {
            next = first_entry;
            opening = true;
        } else if (opening) {
            opening = false;
        } else if (code != end_information_code && next < index_dic_max) {
            next++;
        }
    }
    return bits;
}

// A generation of count literals, odd letters in turn: their bits hold no
// 1 followed by eight 0s, which a search would read as an initialization
// code.
void add_literals(std::vector<uint32_t> &codes, uint32_t count, uint32_t first = 'a')
{
    for (uint32_t i = 0; i < count; i++)
        codes.push_back(first + (i % 13) * 2);
}

// A stretch's line: the code file bytes skipped, the restored bytes
// named suspect (from to to, inclusive) and where bytes are missing.
std::string stretch(const std::string &code, uint64_t first, uint64_t last, uint64_t from,
                    uint64_t to, uint64_t offset)
{
    return "decomprima: " + code + ": code file bytes " + std::to_string(first) + " to " +
           std::to_string(last) + " skipped; restored bytes " + std::to_string(from) + " to " +
           std::to_string(to) + " suspect, bytes missing at offset " + std::to_string(offset) +
           "\n";
}

// The summary of one damaged stretch; a bare stream has no checksum to
// vouch for the bytes outside it.
std::string summary(const std::string &code, size_t restored, size_t suspect, uint64_t skipped)
{
    return "decomprima: " + code + ": salvage restored " + std::to_string(restored) + " bytes, " +
           std::to_string(suspect) + " of them suspect; 1 damaged stretch, " +
           std::to_string(skipped) + " code file bytes skipped" +
           (suspect < restored ? "; no checksum confirms the other bytes" : "") + "\n";
}

// A generation broken by a code above the next free one, the next found
// at its count's place: the stretch skipped runs from the broken code to
// the control code before the next generation, whose last bit ends byte 8
// (or lies inside byte 7), and names exactly the bytes it touches; the
// broken generation's bytes before the fault are suspect, and so are the
// next generation's: two codes before the end vouch for little.
TEST(salvage_stretch, its_last_byte_is_the_one_holding_its_last_bit)
{
    const struct {
        const char *name;
        std::vector<uint32_t> codes;
        uint64_t last_byte;
    } rows[] = {
        // 9 + 7 * 9 = 72 bits before the second initialization code.
        {"ending_on_a_byte_boundary",
         {256, 'a', 'b', 400, 'c', 'd', 'e', 'f', 256, 'x', 'y', 257},
         8},
        // 9 + 6 * 9 = 63.
        {"ending_inside_a_byte", {256, 'a', 'b', 400, 'c', 'd', 'e', 256, 'x', 'y', 257}, 7},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::string code;
        salvage_run r = run_salvage(pack_codes(row.codes), code);
        EXPECT_EQ(r.status, DECOMPRIMA_SALVAGE_SKIPPED);
        EXPECT_TRUE(r.restored == to_bytes("abxy"));
        // The code 400 starts at bit 27, in byte 3.
        EXPECT_EQ(r.report, stretch(code, 3, row.last_byte, 0, 3, 2) +
                                summary(code, 4, 4, row.last_byte - 3 + 1));
    }
}

// A first generation that fills the table, whose closing initialization
// code is damaged into a literal (a dictionary overflow): the next
// generation starts where a full table ends, and comes back whole. Both
// are suspect: damage that hit the closing code may have hit codes on
// either side of it without a fault.
TEST(salvage_resync, the_place_after_a_full_table_starts_the_next_generation)
{
    std::vector<uint32_t> codes{256};
    add_literals(codes, generation_codes_max);
    const size_t closing = codes.size();
    codes.push_back(256);
    add_literals(codes, 100, 'A');
    codes.push_back(257);
    const bytes sound = pack_codes(codes);
    const bytes expected = model_decode(sound).restored;
    ASSERT_EQ(expected.size(), generation_codes_max + 100);

    std::string code;
    salvage_run r = run_salvage(pack_replacing(codes, closing, 'Q'), code);
    EXPECT_EQ(r.status, DECOMPRIMA_SALVAGE_SKIPPED);
    EXPECT_TRUE(r.restored == expected)
        << r.restored.size() << " bytes restored, " << expected.size() << " expected";
    const uint64_t at = bit_of(codes, closing) / 8;
    EXPECT_EQ(r.report, stretch(code, at, at, 0, expected.size() - 1, generation_codes_max) +
                            summary(code, expected.size(), expected.size(), 1));
}

// Two generations of 300 codes, the second one's closing initialization
// code damaged into a literal: the decode runs on into the third
// generation, read at the wrong widths, until a code breaks. The third
// generation is found where the last one's count puts it, and the second
// is cut back to its own codes: every one of them, and nothing read past
// them. All three are suspect: the first closed short (a chance code in
// codes read out of phase could have closed it), and the third opened at
// the damaged code.
TEST(salvage_resync, a_generation_cut_back_keeps_every_code_before_the_next)
{
    std::vector<uint32_t> codes{256};
    add_literals(codes, 300);
    codes.push_back(256);
    add_literals(codes, 300, 'B');
    const size_t closing = codes.size();
    codes.push_back(256);
    add_literals(codes, 100, 'A');
    codes.push_back(257);
    const bytes sound = pack_codes(codes);
    const bytes expected = model_decode(sound).restored;
    ASSERT_EQ(expected.size(), 700u);

    std::string code;
    salvage_run r = run_salvage(pack_replacing(codes, closing, 'Q'), code);
    EXPECT_EQ(r.status, DECOMPRIMA_SALVAGE_SKIPPED);
    EXPECT_TRUE(r.restored == expected)
        << r.restored.size() << " bytes restored, " << expected.size() << " expected";
    const uint64_t at = bit_of(codes, closing) / 8;
    EXPECT_EQ(r.report, stretch(code, at, at, 0, expected.size() - 1, 600) +
                            summary(code, expected.size(), expected.size(), 1));
}

}  // namespace
