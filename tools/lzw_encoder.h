/*
 * Streaming LZW encoder for the code files that decomprima() restores.
 *
 * Create an encoder with a sink, feed it input in pieces of any size and
 * finish it; it hands packed code bytes to the sink in blocks. Memory is
 * bounded whatever the input size (about 400 KiB for levels 1 to 3; 2.5 MiB
 * per parse for levels 4 to 9, which hold a generation's input, and keep,
 * for their first 256 KiB of input, the output of the parses they race).
 * Four levels write bytes of their own; the others are names for them:
 *   - 1 (2 and 3), the greedy parse (plain LZW's longest match): the
 *     fastest;
 *   - 6, the default (4 and 5), a look-ahead of two matches past the two
 *     longest prefixes, each generation falling back to plain LZW's codes
 *     where they are smaller, racing the greedy parse on inputs up to
 *     256 KiB;
 *   - 7, that and measured resets (a trial with a fresh table every 8 KiB);
 *   - 9 (and 8), -7's parse, racing the default's and the greedy one on
 *     inputs up to 256 KiB; on longer inputs it writes -7's bytes.
 * The look-ahead levels take three to five times the greedy parse's time.
 * The stream it writes:
 *   - starts with the initialization code and ends with the end code; an
 *     empty input gives an empty code file;
 *   - writes every code at the width the decoder reads it;
 *   - starts a fresh table when the table is full, and earlier when what
 *     it measured says a fresh one does better.
 */
#ifndef DECOMPRIMA_LZW_ENCODER_H
#define DECOMPRIMA_LZW_ENCODER_H

#include <cstddef>
#include <cstdint>

/* Receives packed bytes; returns false when they could not be written. */
typedef bool (*lzw_sink)(void *context, const uint8_t *data, size_t size);

struct lzw_encoder;

/* Compression levels, as gzip numbers them: 1 fastest, 9 smallest. */
constexpr int lzw_level_min = 1;
constexpr int lzw_level_default = 6;
constexpr int lzw_level_max = 9;

/* A level outside 1 to 9 is taken as the nearer end. Returns nullptr when
   memory runs out. */
lzw_encoder *lzw_encoder_create(lzw_sink sink, void *context, int level);
/* Returns false once the sink has failed. */
bool lzw_encoder_feed(lzw_encoder *encoder, const uint8_t *data, size_t size);
/* Ends the stream (end code, last partial byte) and flushes it; returns
   false if the sink failed at any point. Feed nothing after it. */
bool lzw_encoder_finish(lzw_encoder *encoder);
void lzw_encoder_free(lzw_encoder *encoder);

#endif
