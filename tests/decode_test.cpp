// What decomprima() makes of code files: the decoder's table of cases
// (tests/cases/make_cases.py: code file in; result or fatal stop, stderr
// bytes and restored bytes out), then properties over generated streams
// checked against the model decoder.
#include "support.h"

#include <gtest/gtest.h>

#include <random>

// GoogleTest names a failing case by this (found by argument lookup).
void PrintTo(const table_case &c, std::ostream *os) { *os << c.name; }

namespace {

class decode_table : public ::testing::TestWithParam<table_case> {};

TEST_P(decode_table, restores_expected_bytes)
{
    const table_case &c = GetParam();
    decode_result r = decode_bytes(table_code_file(c.name));
    bytes restored = table_restored_file(c.name);
    EXPECT_EQ(r.how, c.how);
    EXPECT_EQ(r.restored.size(), restored.size());
    EXPECT_TRUE(r.restored == restored);
}

// The model decoder that the fuzzers and the tests below trust restores
// every case of the table the same way.
TEST_P(decode_table, model_agrees)
{
    const table_case &c = GetParam();
    decode_result m = model_decode(table_code_file(c.name));
    EXPECT_EQ(m.how, c.how);
    EXPECT_TRUE(m.restored == table_restored_file(c.name));
}

INSTANTIATE_TEST_SUITE_P(cases, decode_table, ::testing::ValuesIn(table_cases()),
                         [](const ::testing::TestParamInfo<table_case> &info) {
                             return info.param.name;
                         });

TEST(code_writer, matches_known_layouts)
{
    EXPECT_EQ(pack_codes({256, 97, 258, 257}), (bytes{0x80, 0x18, 0x60, 0x50, 0x10}));
    // 255 literals: the 255th and the end code are 10 bits wide.
    std::vector<uint32_t> codes{256};
    codes.insert(codes.end(), 255, 65);
    codes.push_back(257);
    bytes packed = pack_codes(codes);
    ASSERT_EQ(packed.size(), 290u);
    EXPECT_EQ(bytes(packed.begin(), packed.begin() + 4), (bytes{0x80, 0x10, 0x48, 0x24}));
    EXPECT_EQ(bytes(packed.end() - 4, packed.end()), (bytes{0x82, 0x20, 0xA0, 0x20}));
}

// Random well-formed code lists: any code up to the next free one, resets
// now and then, full tables, at every width. literal_share of the codes
// after a generation's first are literals: 0.3 is mixed data; 0.97 is
// data like random bytes, decoded in batches of mostly literals, two at a
// time, where a string, the entry being made or a control code breaks a
// pair at either of its codes.
std::vector<uint32_t> random_stream(std::mt19937 &rng, size_t length, double reset_rate,
                                    double literal_share = 0.3)
{
    std::vector<uint32_t> codes{256};
    uint32_t next_free = 258;
    bool generation_empty = true;
    std::uniform_real_distribution<double> unit(0, 1);
    for (size_t i = 0; i < length; i++) {
        if (next_free == 4096 || unit(rng) < reset_rate) {
            codes.push_back(256);
            next_free = 258;
            generation_empty = true;
            continue;
        }
        uint32_t code;
        if (generation_empty || unit(rng) < literal_share) {
            code = rng() % 256;
        } else {
            code = 258 + rng() % (next_free - 258 + 1);
        }
        codes.push_back(code);
        if (generation_empty)
            generation_empty = false;
        else
            next_free++;
    }
    codes.push_back(257);
    return codes;
}

TEST(streams, random_well_formed_streams_restore_like_the_model)
{
    std::mt19937 rng(20261211);
    for (double literal_share : {0.3, 0.97}) {
        for (int round = 0; round < 40; round++) {
            SCOPED_TRACE("literal share " + std::to_string(literal_share) + ", round " +
                         std::to_string(round));
            auto codes =
                random_stream(rng, 1 + rng() % 12000, round % 4 == 0 ? 0.0 : 0.0005, literal_share);
            decode_result r = decode_bytes(pack_codes(codes));
            EXPECT_EQ(r.how, returned(0));
            EXPECT_TRUE(r.restored == model_decode(pack_codes(codes)).restored);
        }
    }
}

// A long string used again and again over megabytes of output, each time
// followed by a literal and by the entry that pair made: the decoder copies
// strings from what it wrote recently and must keep each one whole even
// after its earlier copies are long gone.
TEST(streams, long_string_reused_over_megabytes_of_output)
{
    for (uint32_t depth : {700u, 850u, 999u, 1500u, 2100u}) {
        SCOPED_TRACE("depth " + std::to_string(depth));
        std::vector<uint32_t> codes{256, 97};
        uint32_t next_free = 258;
        for (uint32_t i = 0; i < depth; i++)
            codes.push_back(next_free++);  // each entry extends the one before
        const uint32_t longest = next_free - 1;
        while (next_free + 3 <= 4096) {
            codes.push_back(longest);
            next_free++;
            codes.push_back('b');
            next_free++;
            codes.push_back(next_free - 1);  // longest's string and 'b'
            next_free++;
        }
        codes.push_back(257);
        decode_result r = decode_bytes(pack_codes(codes));
        EXPECT_EQ(r.how, returned(0));
        EXPECT_TRUE(r.restored == model_decode(pack_codes(codes)).restored);
    }
}

// Like the test above, but the long string has a different byte at nearly
// every place, so that a chain walk (once its bytes have left the window)
// that gets any node's character wrong shows. Each round of the build adds
// one byte: a literal, then the entry it made (previous long string +
// literal). The reuse then alternates the long string and the entry just
// made from it, each about a kilobyte, over a couple of megabytes.
TEST(streams, varied_string_walked_after_leaving_the_window)
{
    std::vector<uint32_t> codes{256, 97};
    uint32_t next_free = 258;
    uint32_t longest = 97;
    for (uint32_t i = 0; i < 1000; i++) {
        codes.push_back((i * 37 + 11) % 256);
        const uint32_t extended = next_free++;  // longest's string + that byte
        codes.push_back(extended);
        next_free++;
        longest = extended;
    }
    while (next_free + 2 <= 4096) {
        codes.push_back(longest);
        next_free++;
        codes.push_back(next_free - 1);  // the entry that longest just made
        next_free++;
    }
    codes.push_back(257);
    decode_result r = decode_bytes(pack_codes(codes));
    EXPECT_EQ(r.how, returned(0));
    ASSERT_GT(r.restored.size(), 1800000u);
    EXPECT_TRUE(r.restored == model_decode(pack_codes(codes)).restored);
}

// Every cut of a valid file: the codes inside the cut are decoded as
// written, the bits past its end read as 1s, and the decode stops exactly
// where the model stops, with the same status and bytes.
TEST(streams, truncated_file_keeps_what_was_decoded)
{
    std::mt19937 rng(7);
    bytes whole = pack_codes(random_stream(rng, 400, 0.01));
    for (size_t cut = 0; cut < whole.size(); cut++) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        bytes head(whole.begin(), whole.begin() + static_cast<long>(cut));
        decode_result r = decode_bytes(head), m = model_decode(head);
        EXPECT_EQ(r.how, m.how);
        EXPECT_EQ(r.restored.size(), m.restored.size());
        EXPECT_TRUE(r.restored == m.restored);
    }
}

// A code that stops the decode, at every place of a stream of mostly
// literals after its first batch, so at either code of a pair and at
// every place in a batch: an invalid code (the one above the next free
// one), the end code and an initialization code. The decoder stops or
// goes on exactly where the model does, with its status and bytes.
TEST(streams, stop_among_mostly_literals_keeps_what_was_decoded)
{
    std::mt19937 rng(18);
    const std::vector<uint32_t> codes = random_stream(rng, 400, 0.0, 0.97);
    constexpr uint32_t invalid = 0;
    for (uint32_t stop : {invalid, 257u, 256u}) {
        for (size_t at = 64; at < 160; at++) {
            SCOPED_TRACE("code " + std::to_string(stop) + " at " + std::to_string(at));
            std::vector<uint32_t> changed = codes;
            // No reset before it: code k after the initialization code is
            // read while entry 256 + k is the next free one.
            changed[at] = stop == invalid ? 257 + static_cast<uint32_t>(at) : stop;
            bytes file = pack_codes(changed);
            decode_result r = decode_bytes(file), m = model_decode(file);
            EXPECT_EQ(r.how, m.how);
            EXPECT_EQ(r.restored.size(), m.restored.size());
            EXPECT_TRUE(r.restored == m.restored);
        }
    }
}

TEST(streams, decodes_in_one_process_are_independent)
{
    decomprima_fn decode = load_decomprima();
    std::string first = temp_path("first.lzw"), second = temp_path("second.lzw");
    std::string out = temp_path("out.bin");
    // The first decodes leave bits behind their end code, a full table at
    // width 13, and a look-ahead byte; none of it may reach the next.
    const bytes firsts[] = {
        {0x80, 0x18, 0x60, 0x50, 0x10, 0xFF, 0xFF},
        pack_codes(deepest_codes()),
        {0x80, 0x40, 0x40},
        {},
    };
    write_file(second, {0x80, 0x10, 0x48, 0x50, 0x28, 0x24, 0x04});
    for (const bytes &f : firsts) {
        write_file(first, f);
        ASSERT_EQ(decode(const_cast<char *>(first.c_str()), const_cast<char *>(out.c_str())), 0);
        ASSERT_EQ(decode(const_cast<char *>(second.c_str()), const_cast<char *>(out.c_str())), 0);
        EXPECT_EQ(read_file(out), to_bytes("ABABABA"));
    }
}

}  // namespace
