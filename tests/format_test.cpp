// The width rule in its three forms (the width at a next free code, the
// step after an append, the bits of a generation's codes in closed form)
// against the rule as the format states it, and the code writer against
// bytes worked out by hand.
#include "code_format.h"
#include "code_stream.h"

#include <gtest/gtest.h>

namespace {

TEST(code_format, width_steps_at_511_1023_2047_4095)
{
    const struct {
        uint32_t next, width;
    } rows[] = {{258, 9},   {510, 9},   {511, 10},  {1022, 10}, {1023, 11},
                {2046, 11}, {2047, 12}, {4094, 12}, {4095, 13}, {4096, 13}};
    for (const auto &row : rows)
        EXPECT_EQ(code_width(row.next), row.width) << "next free code " << row.next;
}

TEST(code_format, stepwise_width_and_closed_form_agree_with_the_rule)
{
    uint32_t width = bit_counter_min_decoding;
    uint64_t bits = bit_counter_min_decoding;  // the opening code, read at 258
    for (uint32_t codes = 1; codes <= generation_codes_max; codes++) {
        const uint32_t next = generation_next(codes);
        ASSERT_EQ(generation_code_bits(codes), bits) << codes << " codes";
        ASSERT_EQ(width, code_width(next)) << "next free code " << next;
        // The next code is read at this width and makes entry next.
        bits += width;
        if (next < index_dic_max)
            width = code_width_after(next + 1, width);
    }
    EXPECT_EQ(generation_code_bits(0), 0u);
    EXPECT_EQ(generation_next(0), first_entry);
    EXPECT_EQ(generation_next(generation_codes_max), index_dic_max);
}

TEST(code_format, control_codes)
{
    EXPECT_TRUE(is_control_code(initialization_code));
    EXPECT_TRUE(is_control_code(end_information_code));
    for (uint32_t code : {0u, 255u, 258u, 4095u, 8191u})
        EXPECT_FALSE(is_control_code(code)) << code;
}

TEST(code_format, big_endian_load_and_store)
{
    uint8_t b[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    EXPECT_EQ(load_big_endian64(b), 0x0123456789ABCDEFull);
    uint8_t out[8];
    store_big_endian64(out, 0x0123456789ABCDEFull);
    EXPECT_EQ(bytes(out, out + 8), bytes(b, b + 8));
}

TEST(code_writer, packs_the_worked_example_and_reads_it_back)
{
    // 256, 65, 66, 258, 260, 257 at 9 bits, then two fill bits.
    const std::vector<uint32_t> codes{256, 65, 66, 258, 260, 257};
    const bytes packed{0x80, 0x10, 0x48, 0x50, 0x28, 0x24, 0x04};
    EXPECT_EQ(pack_codes(codes), packed);
    EXPECT_EQ(read_codes(packed), codes);
}

TEST(code_writer, widens_where_the_decoder_does)
{
    // A whole generation: its last codes at 13 bits, the end code too.
    std::vector<uint32_t> codes{256, 97};
    for (uint32_t c = first_entry; c < index_dic_max; c++)
        codes.push_back(c);
    codes.push_back(end_information_code);
    bytes packed = pack_codes(codes);
    EXPECT_EQ(packed.size(), (9 + generation_code_bits(generation_codes_max) + 13 + 7) / 8);
    EXPECT_EQ(read_codes(packed), codes);
}

}  // namespace
