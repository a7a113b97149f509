/*
 * Streaming LZW encoder for the code files that decomprima() restores.
 *
 * Feed it input in pieces of any size; it hands packed code bytes to a
 * sink in blocks. Memory is constant (the encoder struct, about 400 KiB),
 * whatever the input size. Levels 1 to 9 trade speed for size, as gzip's
 * do. The stream it writes:
 *   - starts with the initialization code 256 and ends with the end code
 *     257; an empty input gives an empty code file;
 *   - writes every code at the width the decoder reads it: 9 bits after
 *     each 256, one more as the decoder's next free entry reaches 511,
 *     1023, 2047 and 4095;
 *   - sends 256 when the table is full (all 3838 entries, 258-4095, the
 *     last codes 13 bits wide) before the next literal or string code, and
 *     earlier when watching the compression ratio (or, at levels 8 and 9,
 *     a trial parse) says a fresh dictionary will do better.
 */
#ifndef DECOMPRIMA_LZW_ENCODER_H
#define DECOMPRIMA_LZW_ENCODER_H

#include <cstddef>
#include <cstdint>

/* Receives packed bytes; returns false when they could not be written. */
typedef bool (*lzw_sink)(void *context, const uint8_t *data, size_t size);

constexpr uint32_t lzw_hash_bits = 14;
constexpr size_t lzw_output_block = 1 << 16;
/* The look-ahead parse holds input until the bytes its choices can see
   have arrived: three strings (a prefix and two matches beyond it), each
   at most 3839 bytes long. */
constexpr size_t lzw_lookahead = 3 * 3840;
constexpr size_t lzw_input_block = 1 << 16;
constexpr size_t lzw_memo_size = 1 << 13;

/* What changes with every code; lzw_encoder_feed() keeps a copy in
   registers while it runs. */
struct lzw_code_state {
    uint64_t bit_acc;         /* pending output bits, the newest lowest */
    unsigned bit_count;       /* how many: 0 to 31 between codes */
    size_t out_len;           /* bytes waiting in out */
    unsigned width;           /* width of the next code */
    uint32_t decoder_next;    /* the decoder's next free code as it reads our next code */
    bool generation_empty;    /* no literal or string code since the last 256 */
    uint32_t next_entry;      /* code of the next entry we add, 258..4096 */
    uint64_t generation_bits; /* bits written since the generation's 256 */
    uint32_t window_codes;    /* codes in the current ratio window */
};

struct lzw_encoder {
    lzw_sink sink;
    void *sink_context;
    bool sink_failed;
    bool started;
    bool have_prefix;
    int level;
    uint32_t prefix; /* code of the string matched so far */
    lzw_code_state state;

    /* Ratio watch. Positions count input bytes from the start. */
    uint64_t fed;               /* input bytes before the current piece */
    uint64_t generation_start;  /* where the generation began */
    uint64_t next_check;        /* next checkpoint, in bytes into the generation */
    uint64_t checked_ratio;     /* bytes per bit at the last checkpoint, 16.16 */
    uint64_t window_start;      /* where the current window began */
    uint64_t window_bits_start; /* generation_bits then */
    uint64_t first_window_cost; /* bits per byte of the generation's first window, 16.16 */
    size_t longest_string;      /* length of the generation's longest entry */
    uint64_t next_trial;        /* where the next reset trial is due */
    uint64_t generation_key;    /* a count of generations, above bit 48 */

    /* (prefix code << 8 | byte) << 12 | entry code, 0 for a free slot;
       keys fit in 20 bits since prefix codes are below 4096. */
    uint32_t hash[1u << lzw_hash_bits];
    /* The child each code was last extended to: byte << 12 | code. */
    uint32_t last_child[4096];
    /* The hash slot of each entry, to clear a generation's entries only. */
    uint16_t entry_slot[4096];
    /* Trial parses (the reset test of the highest levels): a dictionary
       that starts empty, and the slots a trial filled, to empty them. */
    uint32_t trial_hash[1u << lzw_hash_bits];
    uint16_t trial_slot[4096];
    /* The longest matches the look-ahead found, by input position (or'ed
       with generation_key). */
    uint64_t memo_key[lzw_memo_size];
    uint32_t memo_match[lzw_memo_size]; /* length << 12 | code */

    uint8_t out[lzw_output_block + 16];
    /* Input held for the look-ahead parse (levels above the greedy ones). */
    uint8_t held[lzw_input_block + lzw_lookahead];
    size_t held_len;
};

/* Compression levels, as gzip numbers them: 1 fastest, 9 smallest. */
constexpr int lzw_level_min = 1;
constexpr int lzw_level_default = 6;
constexpr int lzw_level_max = 9;

void lzw_encoder_start(lzw_encoder *encoder, lzw_sink sink, void *context, int level);
/* Returns false once the sink has failed. */
bool lzw_encoder_feed(lzw_encoder *encoder, const uint8_t *data, size_t size);
/* Ends the stream (end code, last partial byte) and flushes it; returns
   false if the sink failed at any point. */
bool lzw_encoder_finish(lzw_encoder *encoder);

#endif
