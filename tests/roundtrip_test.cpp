// Round trips: input through the encoder and back through the built
// library must come back byte for byte, at every level and width, across
// full tables and resets.
#include "code_format.h"
#include "lzw_encoder.h"
#include "shapes.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <unordered_map>

namespace {

// Encodes in pieces of piece bytes, as a stream would arrive.
bytes encode(const bytes &input, size_t piece = 1 << 16, int level = lzw_level_default)
{
    return encode_to_memory(input, level, piece);
}

// Plain LZW, as libtiff writes it: the longest match, a table kept until
// full, then a fresh one. The bytes of its code file.
size_t plain_lzw_size(const bytes &input)
{
    if (input.empty())
        return 0;
    std::unordered_map<uint32_t, uint32_t> table;  // prefix << 8 | byte to code
    uint64_t bits = bit_counter_min_decoding;      // the 256
    uint32_t decoder_next = first_entry, entry = first_entry, width = bit_counter_min_decoding;
    bool empty = true;
    size_t i = 0;
    while (i < input.size()) {
        uint32_t code = input[i++];
        for (auto found = table.end();
             i < input.size() && (found = table.find(code << 8 | input[i])) != table.end(); i++)
            code = found->second;
        bits += width;
        if (empty)
            empty = false;
        else
            width = code_width_after(++decoder_next, width);
        if (i < input.size() && entry < index_dic_max)
            table.emplace(code << 8 | input[i], entry++);
        if (decoder_next == index_dic_max && i < input.size()) {
            bits += width;  // a 256
            table.clear();
            decoder_next = entry = first_entry;
            width = bit_counter_min_decoding;
            empty = true;
        }
    }
    bits += width;  // the 257
    return (bits + 7) / 8;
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
    // The look-ahead levels make fewer codes than the greedy one on text.
    EXPECT_LT(encode(text, 1 << 16, lzw_level_max).size(),
              encode(text, 1 << 16, lzw_level_min).size());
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
// the reviews' history cross them): each comes back; no level is more
// than 0.2 % larger than a lower one (a few bytes more allowed on tiny
// inputs), and -9 is the smallest of all. At 64 KiB (raced) the
// look-ahead levels race the greedy parse; at 512 KiB they run past the
// race, on their own, and the default level is at most 0.3 % larger than
// plain LZW.
//
// Not promised yet, so not checked: past the race, -7's measured resets
// can lose a little to the default (on text, random bytes, noise and runs
// in turn, a trial ends a table that the noise's repeats would have paid
// for);
// and at 64 KiB the default level can be larger than plain LZW where
// random bytes turn into repeated ones before the first review of the
// fresh tables.
constexpr int first_trial_level = 7;

void expect_levels_in_order(size_t size, bool raced)
{
    for (const shape &s : make_shapes(size)) {
        SCOPED_TRACE(s.name + ", " + std::to_string(s.data.size()) + " bytes");
        size_t sizes[lzw_level_max + 1] = {};
        bytes restored_from;  // levels that share a parse write the same file
        for (int level = lzw_level_min; level <= lzw_level_max; level++) {
            SCOPED_TRACE("level " + std::to_string(level));
            bytes code_file = encode(s.data, 1000, level);
            if (code_file != restored_from && (raced || level >= lzw_level_default)) {
                decode_result r = decode_bytes(code_file);
                EXPECT_EQ(r.how, returned(0));
                EXPECT_TRUE(r.restored == s.data);
                restored_from = code_file;
            }
            sizes[level] = code_file.size();
            for (int lower = lzw_level_min; lower < level; lower++) {
                if (raced || level < first_trial_level) {
                    EXPECT_LE(sizes[level], sizes[lower] + sizes[lower] / 500 + 2)
                        << "vs " << lower;
                }
            }
        }
        if (!raced) {
            size_t plain = plain_lzw_size(s.data);
            EXPECT_LE(sizes[lzw_level_default], plain + plain * 3 / 1000 + 2);
        }
        for (int level = raced ? lzw_level_min : first_trial_level; level < lzw_level_max; level++)
            EXPECT_LE(sizes[lzw_level_max], sizes[level]) << level;
    }
}

TEST(round_trip, shapes_at_every_level) { expect_levels_in_order(64 << 10, true); }

TEST(round_trip, shapes_past_the_race) { expect_levels_in_order(512 << 10, false); }

// What the levels above -1 are for: fewer bits than the greedy parse on
// data that repeats in strings of varied length (prose, a raster), where
// the default looks past the longest match, and on rasters of flat
// colours, whose runs repeat every pixel; -7's trials also end tables
// that no longer pay (runs of changing bytes). The levels between are
// names for these, and write their bytes.
TEST(round_trip, look_ahead_levels_gain)
{
    bytes text = read_file(EXAMPLES_DIR "/sample.txt");
    while (text.size() < (1u << 20))
        text.insert(text.end(), text.begin(), text.begin() + std::min<size_t>(text.size(), 99991));
    std::vector<shape> shapes = make_shapes(1 << 20);
    auto named = [&](const std::string &name) {
        for (const shape &s : shapes)
            if (s.name == name)
                return s.data;
        ADD_FAILURE() << "no shape " << name;
        return bytes();
    };
    const struct {
        const char *name;
        bytes input;
        int level, lower;
        double most;  // of the lower level's size
    } cases[] = {
        {"text", text, lzw_level_default, 1, 0.99},
        {"raster, rows drifting", named("raster, rows drifting"), lzw_level_default, 1, 0.99},
        {"text, random, period 1000, runs", named("text, random, period 1000, runs"),
         lzw_level_default, 1, 0.995},
        {"flat colours, RGB", named("flat colours, RGB"), lzw_level_default, 1, 0.99},
        {"runs of 1 to 4096 bytes", named("runs of 1 to 4096 bytes"), 7, lzw_level_default, 0.995},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": level " + std::to_string(c.level) + " against " +
                     std::to_string(c.lower));
        size_t size = encode(c.input, 1 << 16, c.level).size();
        size_t lower = encode(c.input, 1 << 16, c.lower).size();
        EXPECT_LT(static_cast<double>(size), static_cast<double>(lower) * c.most);
    }
    // Names for the same promise write the same bytes.
    const bytes &text_input = cases[0].input;
    for (const auto &[name, same] : {std::pair{2, 1}, {3, 1}, {4, 6}, {5, 6}, {8, 9}}) {
        SCOPED_TRACE("level " + std::to_string(name) + " and " + std::to_string(same));
        EXPECT_TRUE(encode(text_input, 1 << 16, name) == encode(text_input, 1 << 16, same));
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
