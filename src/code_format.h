/*
 * The code file's format: the facts that every reader and writer of code
 * files shares (the decoder, its scan for generations, the encoder, the
 * tests' code writer and the benchmark), each said once.
 *
 * A code file is a bare stream of codes, most significant bit first,
 * running on across byte boundaries; the first code starts at bit 7 of
 * the first byte. Codes 0-255 stand for their byte; 256, the
 * initialization code, empties the table and opens a generation; 257, the
 * end code, ends the data, and nothing after it is read; 258 and up name
 * the table's entries. A generation is what lies between an
 * initialization code and the next control code: its first code is a
 * literal (it has no previous string to extend), and every later literal
 * or string code appends one entry, the previous code's string and the
 * first byte of its own. Only entries up to the one being made exist, so
 * a code above the next free code is invalid.
 *
 * The width of a code follows from the table alone: 9 bits while the next
 * free code is below 511, then one more at 511, 1023, 2047 and 4095. So the
 * width of every code of a generation follows from how many codes came
 * before it, which lets a reader find where a generation ends without
 * decoding it.
 */
#ifndef DECOMPRIMA_CODE_FORMAT_H
#define DECOMPRIMA_CODE_FORMAT_H

#if __has_include(<bit>)
#  include <bit>
#endif
#include <cstdint>
#include <cstring>

constexpr uint32_t index_dic_max = 4096;
constexpr uint32_t output_bit_counter = 8;
constexpr uint32_t bit_counter_min_decoding = output_bit_counter + 1;
constexpr uint32_t bit_counter_max_decoding = 13;
constexpr uint32_t initialization_code = 1u << output_bit_counter;
constexpr uint32_t end_information_code = initialization_code + 1;
/* The first entry of a generation. */
constexpr uint32_t first_entry = end_information_code + 1;
/* Entry e's string is at most e - 256 bytes long: each entry extends an
   older one by one byte, and entry 258 has two. So no string is longer
   than entry 4095's, 3839 bytes. */
constexpr uint32_t longest_string = index_dic_max - 1 - initialization_code;
/* A generation's literal and string codes: the opening literal and one
   for each of the table's 3838 entries. */
constexpr uint32_t generation_codes_max = 1 + (index_dic_max - first_entry);

/* One test for both control codes: the end code is the initialization
   code + 1, and every other code wraps around above them. */
constexpr bool is_control_code(uint32_t code) { return code - initialization_code <= 1; }

/* The width rule. The next free code at which codes of width bits become
   one bit wider: 511, 1023, 2047, 4095 (13-bit codes never widen: the
   table ends first). */
constexpr uint32_t widen_point(uint32_t width) { return (1u << width) - 1; }

/* The width of the code read while next is the next free code. */
constexpr uint32_t code_width(uint32_t next)
{
    uint32_t width = bit_counter_min_decoding;
    while (width < bit_counter_max_decoding && next >= widen_point(width))
        width++;
    return width;
}

/* The same, step by step: the width after an append that made next the
   next free code, width being the width before it. */
constexpr uint32_t code_width_after(uint32_t next, uint32_t width)
{
    return next == widen_point(width) ? width + 1 : width;
}

/* The next free code once a generation has had codes literal and string
   codes: the opening one makes no entry, each later one makes one. */
constexpr uint32_t generation_next(uint32_t codes)
{
    return codes == 0 ? first_entry : first_entry + codes - 1;
}

/* The bits of a generation's codes literal and string codes, the
   initialization code before them and the control code after them not
   counted: the sum over the codes of code_width() at the next free code
   each was read at, in closed form, one run per width. */
constexpr uint64_t generation_code_bits(uint32_t codes)
{
    if (codes == 0)
        return 0;
    /* The opening code is read, like the first entry's, at 258. */
    uint64_t bits = bit_counter_min_decoding;
    uint32_t next = first_entry;
    const uint32_t end = generation_next(codes);
    for (uint32_t width = bit_counter_min_decoding; next < end; width++) {
        uint32_t until = widen_point(width) < end ? widen_point(width) : end;
        bits += static_cast<uint64_t>(until - next) * width;
        next = until;
    }
    return bits;
}

/* The machine's byte order, known when compiling: std::endian where the
   library has it (C++20), else the compiler's __BYTE_ORDER__. An order
   neither names counts as not little-endian. */
#if defined(__cpp_lib_endian)
constexpr bool little_endian_machine = std::endian::native == std::endian::little;
#elif defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__)
constexpr bool little_endian_machine = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
#else
constexpr bool little_endian_machine = false;
#endif

/* Codes are packed most significant bit first, so readers and writers
   move them through 64-bit numbers whose first byte is the most
   significant. Little-endian machines load and store the bytes as they
   stand and swap them; any other machine goes byte by byte, which holds
   for every byte order and which compilers turn into one access on a
   big-endian machine. */
inline uint64_t load_big_endian64(const uint8_t *p)
{
#if defined(__GNUC__)
    if constexpr (little_endian_machine) {
        uint64_t v;
        std::memcpy(&v, p, sizeof v);
        return __builtin_bswap64(v);
    }
#endif
    return uint64_t{p[0]} << 56 | uint64_t{p[1]} << 48 | uint64_t{p[2]} << 40 |
           uint64_t{p[3]} << 32 | uint64_t{p[4]} << 24 | uint64_t{p[5]} << 16 |
           uint64_t{p[6]} << 8 | uint64_t{p[7]};
}

inline void store_big_endian64(uint8_t *p, uint64_t v)
{
#if defined(__GNUC__)
    if constexpr (little_endian_machine) {
        v = __builtin_bswap64(v);
        std::memcpy(p, &v, sizeof v);
        return;
    }
#endif
    for (int i = 7; i >= 0; i--) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

#endif /* DECOMPRIMA_CODE_FORMAT_H */
