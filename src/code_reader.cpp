/*
 * Code reader: takes variable-width codes out of the code file, most
 * significant bit first. It writes nothing but its own variables.
 */
#include "code_reader.h"

#include "build_hooks.h"

#if defined(_WIN32)
#  include <io.h>
#else
#  include <unistd.h>
#endif

FILE *source_file;
int32_t byte_stored_status;
int32_t byte_stored_val;

uint8_t input_block[input_block_size + input_slack];
uint32_t input_position;
uint32_t input_end;
uint64_t input_consumed;
bool input_at_end;
uint32_t input_bit;

#ifdef DECOMPRIMA_COUNT_EDGES
unsigned long edge_refills;
#endif

/* One read() of what the code file has ready, at most what the block can
   take. A pipe whose writer stays open gives what it holds instead of
   waiting for a full block, so the decode never waits for bytes it does
   not need. */
static int read_block(uint8_t *into, uint32_t size)
{
#if defined(_WIN32)
    return _read(_fileno(source_file), into, size);
#else
    return static_cast<int>(read(fileno(source_file), into, size));
#endif
}

void start_reading()
{
    byte_stored_status = 0;
    input_position = input_end = 1;
    input_consumed = 0;
    input_bit = 8;
    input_at_end = false;
}

bool look_ahead()
{
    /* The first block, whose first byte tells an empty file. */
    int n = read_block(input_block + 1, input_block_size - 1);
    if (n <= 0) {
        /* As with a stream's byte read, a failed read counts as the end. */
        byte_stored_val = EOF;
        byte_stored_status = 0;
        return false;
    }
    input_end += static_cast<uint32_t>(n);
    byte_stored_val = input_block[1];
    byte_stored_status = 1;
    return true;
}

/* Makes input_block[input_position] the next byte of the code file, from
   what the file gives. The end of the file, and a read error, give FF: a
   truncated code file goes on as 1 bits, and a code made only of them is
   always above index_dic. As with a stream's
   byte read, the end is final while a failed read is tried again for the
   next byte. */
static void fetch_input_byte()
{
    if (input_position < input_end)
        return;
    /* Block used up: start again, keeping the last byte taken in. */
    count_edge(edge_refills);
    input_consumed += input_end - 1;
    input_block[0] = input_block[input_end - 1];
    input_position = input_end = 1;
    if (!input_at_end) {
        int n = read_block(input_block + 1, input_block_size - 1);
        if (n > 0) {
            input_end += static_cast<uint32_t>(n);
            return;
        }
        input_at_end = n == 0;
    }
    input_block[input_end++] = 0xFF;
}

/* Codes of width W, four from each 8-byte load: shifted past the first
   code's bit offset (at most 7) the load holds at least 57 bits, and four
   codes take at most 52. With W fixed every other shift is a constant. */
template <uint32_t W>
static void unpack_codes_of_width(uint16_t *codes, const uint8_t *bytes, uint32_t bit,
                                  uint32_t count)
{
    constexpr uint64_t mask = (1u << W) - 1;
    for (uint32_t i = 0; i < count; i += 4) {
        uint64_t bits = load_big_endian64(bytes + (bit >> 3)) << (bit & 7);
        codes[i] = static_cast<uint16_t>(bits >> (64 - W));
        codes[i + 1] = static_cast<uint16_t>((bits >> (64 - 2 * W)) & mask);
        codes[i + 2] = static_cast<uint16_t>((bits >> (64 - 3 * W)) & mask);
        codes[i + 3] = static_cast<uint16_t>((bits >> (64 - 4 * W)) & mask);
        bit += 4 * W;
    }
}

void unpack_codes(uint16_t *codes, const uint8_t *bytes, uint32_t bit, uint32_t width,
                  uint32_t count)
{
    switch (width) {
    case 9:
        unpack_codes_of_width<9>(codes, bytes, bit, count);
        break;
    case 10:
        unpack_codes_of_width<10>(codes, bytes, bit, count);
        break;
    case 11:
        unpack_codes_of_width<11>(codes, bytes, bit, count);
        break;
    case 12:
        unpack_codes_of_width<12>(codes, bytes, bit, count);
        break;
    default:
        unpack_codes_of_width<13>(codes, bytes, bit, count);
        break;
    }
}

uint32_t read_code_lr(uint32_t width)
{
    if (codes_in_block(input_bit, width, 1) == 1) {
        uint16_t code[4];
        unpack_codes(code, input_block, input_bit, width, 1);
        input_bit += width;
        return code[0];
    }
    /* Byte by byte, taking in only the bytes the code needs: the
       look-ahead byte, the end of a block, past the end of the file. The
       bits not yet taken are the low ones of the last byte taken in. */
    input_position = (input_bit + 7) >> 3;
    uint32_t bit_counter_to_read = (0u - input_bit) & 7;
    uint32_t val_to_read = input_block[input_position - 1] & ((1u << bit_counter_to_read) - 1);
    while (bit_counter_to_read < width) {
        fetch_input_byte();
        val_to_read = (val_to_read << 8) | input_block[input_position++];
        bit_counter_to_read += 8;
    }
    bit_counter_to_read -= width;
    input_bit = input_position * 8 - bit_counter_to_read;
    return val_to_read >> bit_counter_to_read;
}

void skip_reader_to(uint64_t file_bit)
{
    uint64_t byte = file_bit >> 3;
    if (byte < input_consumed + input_end - 1) {
        input_bit = static_cast<uint32_t>(file_bit + 8 - input_consumed * 8);
        return;
    }
    /* Beyond the block: a new one starts at that byte, holding only the
       byte whose first bits the workers' generation took, if it took some.
       The rest is read when the loop needs it, which, while the workers
       restore the generations, it may never do. */
#if defined(_WIN32)
    _lseeki64(_fileno(source_file), static_cast<int64_t>(byte), SEEK_SET);
#else
    lseek(fileno(source_file), static_cast<off_t>(byte), SEEK_SET);
#endif
    input_consumed = byte;
    input_position = input_end = 1;
    input_bit = 8 + static_cast<uint32_t>(file_bit & 7);
    if ((file_bit & 7) != 0) {
        /* As anywhere, a byte that cannot be read counts as FF. */
        if (read_block(input_block + 1, 1) != 1)
            input_block[1] = 0xFF;
        input_end = 2;
    }
}
