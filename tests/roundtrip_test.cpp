// Round trips: input through the encoder and back through the built
// library must come back byte for byte, at every level and width, across
// full tables and resets.
#include "lzw_encoder.h"
#include "shapes.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace {

// Encodes in pieces of piece bytes, as a stream would arrive.
bytes encode(const bytes &input, size_t piece = 1 << 16, int level = lzw_level_default)
{
    return encode_to_memory(input, level, piece);
}

void expect_round_trip(const bytes &input, size_t piece = 1 << 16, int level = lzw_level_default)
{
    bytes code_file = encode(input, piece, level);
    decode_result r = decode_bytes(code_file);
    EXPECT_EQ(r.how, returned(0));
    ASSERT_EQ(r.restored.size(), input.size());
    EXPECT_TRUE(r.restored == input);
}

TEST(round_trip, sizes_at_every_width_change_and_full_table)
{
    // A run of n(n+1)/2 equal bytes is n codes of 1, 2, ..., n bytes: the
    // sizes put the last codes and the end code on each width change, and
    // 3839 codes fill the table (the last code and the end code at 13
    // bits). Beyond that the encoder must send 256 before going on.
    for (size_t n : {1, 2, 253, 254, 255, 256, 765, 766, 767, 1789, 1790, 1791, 3837, 3838, 3839,
                     3840, 3841, 5000}) {
        SCOPED_TRACE("codes " + std::to_string(n));
        bytes input(n * (n + 1) / 2, 'a');
        std::vector<uint32_t> codes = read_codes(encode(input));
        if (n <= 3839) {
            EXPECT_EQ(codes.size(), n + 2);  // 256, n codes, 257
        } else {
            EXPECT_EQ(std::count(codes.begin(), codes.end(), 256u), 2);
        }
        expect_round_trip(input);
    }
    for (size_t n : {0, 1, 2, 3})
        expect_round_trip(bytes(n, 'z'));
}

TEST(round_trip, typical_contents)
{
    std::mt19937 rng(42);
    bytes all_values(256 * 4);
    for (size_t i = 0; i < all_values.size(); i++)
        all_values[i] = static_cast<uint8_t>(i * 97);
    bytes random(1 << 20);
    for (auto &b : random)
        b = static_cast<uint8_t>(rng());
    bytes text;
    bytes sample = read_file(EXAMPLES_DIR "/sample.txt");
    while (text.size() < (1 << 20))
        text.insert(text.end(), sample.begin(), sample.end());

    const std::pair<const char *, bytes> inputs[] = {
        {"all byte values", all_values},
        {"run of one byte", bytes(1 << 20, 'x')},
        {"run of zeros", bytes(100000, 0)},
        {"random", random},
        {"text", text},
    };
    for (int level = lzw_level_min; level <= lzw_level_max; level++) {
        for (const auto &[name, input] : inputs) {
            SCOPED_TRACE(std::string(name) + " at level " + std::to_string(level));
            expect_round_trip(input, 1 << 16, level);
            expect_round_trip(input, 1, level);  // the match carries across pieces
        }
    }
    // Incompressible data stays at 9-bit codes (a fresh dictionary before
    // each widening, once the first table has shown that it did not pay):
    // about 1.13 times the input, where codes growing to 12 and 13 bits
    // would give about 1.37.
    for (int level = lzw_level_min; level <= lzw_level_max; level++)
        EXPECT_LT(encode(random, 1 << 16, level).size(), random.size() * 1135 / 1000) << level;
    // The look-ahead levels make fewer codes than the greedy ones on text.
    EXPECT_LT(encode(text, 1 << 16, lzw_level_max).size(), encode(text).size());
}

// Text, then random bytes, then text again: full tables and the ratio
// watch both reset the dictionary, several times.
TEST(round_trip, changing_data_resets_several_times)
{
    std::mt19937 rng(3);
    bytes sample = read_file(EXAMPLES_DIR "/sample.txt");
    bytes input;
    for (int part = 0; part < 3; part++) {
        for (int k = 0; k < 20; k++)
            input.insert(input.end(), sample.begin(), sample.end());
        for (int k = 0; k < 60000; k++)
            input.push_back(static_cast<uint8_t>(rng()));
    }
    for (int level = lzw_level_min; level <= lzw_level_max; level++) {
        SCOPED_TRACE("level " + std::to_string(level));
        bytes code_file = encode(input, 1 << 16, level);
        std::vector<uint32_t> codes = read_codes(code_file);
        EXPECT_GE(std::count(codes.begin(), codes.end(), 256u), 10);
        EXPECT_LT(code_file.size(), input.size());
        expect_round_trip(input, 1 << 16, level);
    }
}

// The shapes that decide when a fresh table pays, at every level and fed
// in pieces that are not a power of two (so that matches, look-aheads and
// the reviews' history cross them): each comes back, the levels keep their
// order, and data that repeats keeps its table.
TEST(round_trip, shapes_at_every_level)
{
    for (const shape &s : make_shapes(64 << 10)) {
        SCOPED_TRACE(s.name);
        size_t sizes[lzw_level_max + 1] = {};
        bytes restored_from;  // levels that share a parse write the same file
        for (int level = lzw_level_min; level <= lzw_level_max; level++) {
            SCOPED_TRACE("level " + std::to_string(level));
            bytes code_file = encode(s.data, 1000, level);
            if (code_file != restored_from) {
                decode_result r = decode_bytes(code_file);
                EXPECT_EQ(r.how, returned(0));
                EXPECT_TRUE(r.restored == s.data);
                restored_from = code_file;
            }
            sizes[level] = code_file.size();
            // No level is larger than the one two below it, and -9 is the
            // smallest of all.
            if (level >= lzw_level_min + 2) {
                EXPECT_LE(sizes[level], sizes[level - 2]);
            }
        }
        for (int level = lzw_level_min; level < lzw_level_max; level++)
            EXPECT_LE(sizes[lzw_level_max], sizes[level]) << level;
    }
}

// Noise that repeats after more bytes than a 9-bit table covers looks
// random until it has repeated; a table kept through it pays, as plain
// LZW shows, and a fresh table before each widening never sees a period.
TEST(round_trip, repeated_noise_keeps_its_table)
{
    std::mt19937 rng(5);
    for (size_t period : {300, 1000, 2000}) {
        SCOPED_TRACE("period " + std::to_string(period));
        bytes block(period), input;
        for (auto &b : block)
            b = static_cast<uint8_t>(rng());
        while (input.size() < (256u << 10))
            input.insert(input.end(), block.begin(), block.end());
        // Plain LZW, a table kept until full: 0.2, 0.58 and 0.94 times
        // the input.
        double most = period == 300 ? 0.21 : period == 1000 ? 0.58 : 0.95;
        for (int level : {lzw_level_min, lzw_level_default, lzw_level_max})
            EXPECT_LT(encode(input, 1 << 16, level).size(), input.size() * most) << level;
    }
}

}  // namespace
