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

/* A code file in memory (read_from_memory): its bytes, else null, its
   size and where the next block starts. */
static const uint8_t *memory_bytes;
static size_t memory_size;
static size_t memory_position;

/* One read() of what the code file has ready, at most what the block can
   take. A pipe whose writer stays open gives what it holds instead of
   waiting for a full block, so the decode never waits for bytes it does
   not need. */
static int read_block(uint8_t *into, uint32_t size)
{
    if (memory_bytes != nullptr) {
        const size_t left = memory_size - memory_position;
        const uint32_t n = left < size ? static_cast<uint32_t>(left) : size;
        std::memcpy(into, memory_bytes + memory_position, n);
        memory_position += n;
        return static_cast<int>(n);
    }
#if defined(_WIN32)
    return _read(_fileno(source_file), into, size);
#else
    return static_cast<int>(read(fileno(source_file), into, size));
#endif
}

void read_from_memory(const uint8_t *bytes, size_t size)
{
    /* Not null, even for no bytes: null means source_file. */
    static const uint8_t none[1] = {0};
    memory_bytes = bytes != nullptr ? bytes : none;
    memory_size = size;
    memory_position = 0;
}

int64_t read_code_file_at(uint8_t *into, uint32_t size, uint64_t offset)
{
    if (memory_bytes != nullptr) {
        if (offset >= memory_size)
            return 0;
        const uint64_t left = memory_size - offset;
        const uint32_t n = left < size ? static_cast<uint32_t>(left) : size;
        std::memcpy(into, memory_bytes + offset, n);
        return n;
    }
#if defined(_WIN32)
    (void)into;
    (void)size;
    (void)offset;
    return -1; /* the Windows DLL has no threads to read for */
#else
    return pread(fileno(source_file), into, size, static_cast<off_t>(offset));
#endif
}

void start_reading()
{
    memory_bytes = nullptr;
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

/* Vectors of two 64-bit lanes where the machine has vector instructions
   (x86-64, and 32-bit x86 built for SSE2; Arm with NEON): elsewhere the
   compiler would make them of general registers, one lane at a time. */
#if defined(__GNUC__) && (defined(__SSE2__) || defined(__ARM_NEON))
#  define DECOMPRIMA_UNPACK_VECTORS 1
typedef uint64_t lanes __attribute__((vector_size(16)));

/* Code k of the four at the top of each lane, moved to 16-bit word k. */
template <uint32_t W, uint32_t k>
static inline lanes word_of_lanes(lanes v)
{
    constexpr uint64_t word = ((uint64_t{1} << W) - 1) << (16 * k);
    /* The code's lowest bit, and its word's. */
    constexpr uint32_t from = 64 - (k + 1) * W;
    constexpr uint32_t to = 16 * k;
    if constexpr (from >= to)
        return (v >> (from - to)) & word;
    else
        return (v << (to - from)) & word;
}
#endif

/* Codes of width W, four from each 8-byte load: shifted past the first
   code's bit offset (at most 7) the load holds at least 57 bits, and four
   codes take at most 52. With W fixed every other shift is a constant.
   Eight codes take W bytes exactly, so every group of eight starts at the
   same bit offset as the first, and its second four at one more fixed
   offset: per group the two loads advance by W bytes and shift by amounts
   set once. A group of eight goes wherever more than four codes are left
   (codes has room for count rounded up to 4, so eight stores fit); a last
   four take what remains. */
template <uint32_t W>
static void unpack_codes_of_width(uint16_t *codes, const uint8_t *bytes, uint32_t bit,
                                  uint32_t count)
{
    constexpr uint64_t mask = (1u << W) - 1;
    const uint8_t *p = bytes + (bit >> 3);
    const uint32_t first_shift = bit & 7;
    const uint32_t half_byte = (first_shift + 4 * W) >> 3;
    const uint32_t half_shift = (first_shift + 4 * W) & 7;
    uint16_t *end = codes + count;
#if defined(DECOMPRIMA_UNPACK_VECTORS)
    if constexpr (little_endian_machine) {
        /* Both halves in one vector of two 64-bit lanes, which lines up
           code k of each half at the same bits: each code moves to 16-bit
           word k of its lane with one shift and one mask for both, and
           the two lanes are the eight codes in order, one 16-byte store. */
        for (; end - codes > 4; codes += 8, p += W) {
            const lanes v = {load_big_endian64(p) << first_shift, load_big_endian64(p + half_byte)
                                                                      << half_shift};
            const lanes words = (v >> (64 - W)) | word_of_lanes<W, 1>(v) | word_of_lanes<W, 2>(v) |
                                word_of_lanes<W, 3>(v);
            std::memcpy(codes, &words, sizeof words);
        }
    }
#endif
    for (; end - codes > 4; codes += 8, p += W) {
        uint64_t a = load_big_endian64(p) << first_shift;
        uint64_t b = load_big_endian64(p + half_byte) << half_shift;
        codes[0] = static_cast<uint16_t>(a >> (64 - W));
        codes[1] = static_cast<uint16_t>((a >> (64 - 2 * W)) & mask);
        codes[2] = static_cast<uint16_t>((a >> (64 - 3 * W)) & mask);
        codes[3] = static_cast<uint16_t>((a >> (64 - 4 * W)) & mask);
        codes[4] = static_cast<uint16_t>(b >> (64 - W));
        codes[5] = static_cast<uint16_t>((b >> (64 - 2 * W)) & mask);
        codes[6] = static_cast<uint16_t>((b >> (64 - 3 * W)) & mask);
        codes[7] = static_cast<uint16_t>((b >> (64 - 4 * W)) & mask);
    }
    if (codes < end) {
        uint64_t a = load_big_endian64(p) << first_shift;
        codes[0] = static_cast<uint16_t>(a >> (64 - W));
        codes[1] = static_cast<uint16_t>((a >> (64 - 2 * W)) & mask);
        codes[2] = static_cast<uint16_t>((a >> (64 - 3 * W)) & mask);
        codes[3] = static_cast<uint16_t>((a >> (64 - 4 * W)) & mask);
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
    if (memory_bytes != nullptr)
        memory_position = byte < memory_size ? static_cast<size_t>(byte) : memory_size;
    else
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
