// Code files in memory, for the tests, the fuzzers and the benchmark: one
// code writer (codes in, packed bytes out, at any width), the codes of a
// file read back at the widths the decoder reads them, and one way to
// encode bytes to memory.
#ifndef DECOMPRIMA_CODE_STREAM_H
#define DECOMPRIMA_CODE_STREAM_H

#include <cstddef>
#include <cstdint>
#include <vector>

using bytes = std::vector<uint8_t>;

// Packs codes most significant bit first, each at the width given.
class code_writer {
public:
    void put(uint32_t code, uint32_t width);
    // The last partial byte, its free bits 0 (or 1).
    bytes finish(bool fill_with_ones = false);

private:
    bytes out_;
    uint64_t acc_ = 0;
    uint32_t bits_ = 0;
};

// Packs codes at the widths the decoder reads them.
bytes pack_codes(const std::vector<uint32_t> &codes);

// The codes of a code file as the decoder reads them, up to and with the
// end code; past the file's end the bytes read as FF, as the decoder's do,
// and a file without an end code stops a few codes after its end.
std::vector<uint32_t> read_codes(const bytes &file);

// The deepest stream: generations of 256, 97, 258, 259, ..., 4095, each
// entry extending the one before, then 257. Each restores
// deepest_generation_bytes bytes of 'a', the longest strings there are.
std::vector<uint32_t> deepest_codes(size_t generations = 1);
extern const size_t deepest_generation_bytes;

// Encodes size bytes at data with the encoder at level, fed in pieces of
// piece bytes, as a stream would arrive.
bytes encode_to_memory(const uint8_t *data, size_t size, int level, size_t piece = 1 << 16);
bytes encode_to_memory(const bytes &input, int level, size_t piece = 1 << 16);

#endif
