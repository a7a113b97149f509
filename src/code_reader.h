/*
 * Code reader: codes out of the code file, most significant bit first.
 * It owns the look-ahead byte, the input block and the bounds of what the
 * block holds, and reads source_file, which decomprima() opens and closes.
 *
 * The code file may also be bytes in memory, for a host built from the
 * parts that holds them already (restore.h's restore_code_bytes; the
 * fuzzers): two calls make the whole of it.
 *
 *   read_from_memory(bytes, size)  after start_reading(), the decode
 *       reads its code file from bytes[0, size) instead of source_file,
 *       which it then never touches: the look-ahead, every block, every
 *       jump (skip_reader_to) and the threads' reads. The bytes read as
 *       a regular file of that size would: the same codes, the same FF
 *       past the end. They must stay until the decode ends; the next
 *       start_reading() goes back to source_file.
 *   read_code_file_at(into, size, offset)  up to size bytes of the code
 *       file from offset on, from any thread, wherever the reader stands:
 *       what the threads scan ahead of the loop.
 */
#ifndef DECOMPRIMA_CODE_READER_H
#define DECOMPRIMA_CODE_READER_H

#include "code_format.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

/* The fuzz build shrinks the block so that inputs of a few KiB cross
   refills. */
#ifndef DECOMPRIMA_INPUT_BLOCK_SIZE
#  define DECOMPRIMA_INPUT_BLOCK_SIZE (1u << 17)
#endif

/* The open code file of the current decode. */
extern FILE *source_file;

/* What the look-ahead found: byte_stored_status is 1 when the code file
   has a first byte, which byte_stored_val holds (else EOF). The look-ahead
   is the first block's read, so that byte stands at input_block[1] with
   the rest of that block. */
extern int32_t byte_stored_status;
extern int32_t byte_stored_val;

/* The code file is read in blocks of whatever one read() gives, never
   more than a code needs. input_block[input_position, input_end) has been
   read and not yet taken in; input_block[0] keeps the last byte taken in
   when a new block starts, and the data begin at 1. Every byte taken in
   passes through the block, the FF bytes past the end too. input_at_end
   is set once the file has reported its end. The stream itself is
   unbuffered, so no byte hides in it. input_consumed
   bytes of the file come before input_block[1]. input_bit is the next
   unread bit, counted from bit 7 of input_block[0]; between codes the
   bytes from (input_bit >> 3) on are the ones not wholly taken. */
constexpr uint32_t input_block_size = DECOMPRIMA_INPUT_BLOCK_SIZE;
/* Room for an 8-byte load at any byte of the block. */
constexpr uint32_t input_slack = 8;
static_assert(input_block_size >= 16, "a block holds a code and the byte before it");
extern uint8_t input_block[input_block_size + input_slack];
extern uint32_t input_position;
extern uint32_t input_end;
extern uint64_t input_consumed;
extern bool input_at_end;
extern uint32_t input_bit;

/* Clears the reader for a new decode, from source_file. */
void start_reading();
/* The code file is bytes[0, size) in memory (see the top). */
void read_from_memory(const uint8_t *bytes, size_t size);
/* Reads up to size bytes of the code file at offset into into, without
   moving the reader: how many it read, 0 past the end, negative on an
   error. */
int64_t read_code_file_at(uint8_t *into, uint32_t size, uint64_t offset);
/* The look-ahead: reads the first block; false for an empty code file. */
bool look_ahead();
/* How many of count codes of width bits, the first at bit, stand whole in
   the block, so that unpack_codes() may take them. */
inline uint32_t codes_in_block(uint32_t bit, uint32_t width, uint32_t count)
{
    /* A code needs at most two bytes beyond the one its first bit is in. */
    if (count == 0 || ((bit + (count - 1) * width) >> 3) + 3 <= input_end)
        return count;
    int64_t room = (static_cast<int64_t>(input_end) - 3) * 8 + 7 - bit;
    return room < 0 ? 0 : static_cast<uint32_t>(room / width) + 1;
}
/* The count codes of width bits from bit of bytes on (all there, see
   codes_in_block, and 8 bytes readable past the last) into codes, which
   has room for count rounded up to a multiple of 4 (what lands past count
   is garbage). */
void unpack_codes(uint16_t *codes, const uint8_t *bytes, uint32_t bit, uint32_t width,
                  uint32_t count);
/* The next code at width bits, from input_bit, which it moves on; takes
   in new bytes of the code file as it needs them. */
uint32_t read_code_lr(uint32_t width);
/* Where in the code file the loop's bit of the block is, in bits. */
inline uint64_t reader_file_bit(uint32_t bit) { return input_consumed * 8 + bit - 8; }
/* Goes on reading at file bit file_bit, ahead of input_bit. */
void skip_reader_to(uint64_t file_bit);

#endif /* DECOMPRIMA_CODE_READER_H */
