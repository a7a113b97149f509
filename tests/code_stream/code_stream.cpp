/*
 * Packs LZW codes into bytes most significant bit first and reads them back, with table_count
 * following the decoder's next free code so that packing and reading pick the same width for each
 * code. deepest_codes builds streams that fill the dictionary with ever longer strings, and
 * encode_to_memory runs the encoder over a buffer in slices and collects its output.
 */
#include "code_stream.h"

#include "code_format.h"
#include "lzw_encoder.h"

#include <algorithm>
#include <memory>
#include <new>

void code_writer::put(uint32_t code, uint32_t width)
{
    // Only the bits_ leftover bits (fewer than 8) stay in acc_ between calls, so a 9-bit code on
    // an empty accumulator sends out its top 8 bits and keeps 1.
    acc_ = (acc_ << width) | (code & ((1u << width) - 1));
    bits_ += width;
    while (bits_ >= 8) {
        bits_ -= 8;
        out_.push_back(static_cast<uint8_t>(acc_ >> bits_));
    }
    acc_ &= (uint64_t{1} << bits_) - 1;
}

bytes code_writer::finish(bool fill_with_ones)
{
    if (bits_ > 0) {
        // Pads the partial last byte on its low side, e.g. 3 leftover bits get 5 fill bits, 0x1F
        // when filling with ones.
        uint8_t fill = fill_with_ones ? static_cast<uint8_t>((1u << (8 - bits_)) - 1) : 0;
        out_.push_back(static_cast<uint8_t>((acc_ << (8 - bits_)) | fill));
    }
    bits_ = 0;
    acc_ = 0;
    return std::move(out_);
}

namespace {

// The decoder's next free code, as the codes go by.
struct table_count {
    uint32_t next = first_entry;
    bool opening = true;

    void after(uint32_t code)
    {
        // The first code after a reset adds no entry, the end code adds none, and growth stops at
        // index_dic_max.
        if (code == initialization_code) {
            next = first_entry;
            opening = true;
        } else if (code == end_information_code) {
        } else if (opening) {
            opening = false;
        } else if (next < index_dic_max) {
            next++;
        }
    }
};

}  // namespace

bytes pack_codes(const std::vector<uint32_t> &codes)
{
    code_writer w;
    table_count table;
    for (uint32_t code : codes) {
        w.put(code, code_width(table.next));
        table.after(code);
    }
    return w.finish();
}

std::vector<uint32_t> read_codes(const bytes &file)
{
    std::vector<uint32_t> codes;
    table_count table;
    uint64_t acc = 0;
    uint32_t bits = 0;
    size_t at = 0;
    for (;;) {
        uint32_t width = code_width(table.next);
        while (bits < width) {
            // Reading past the end yields 0xFF bytes, and the stop below ends a truncated stream
            // that has no end code.
            acc = (acc << 8) | (at < file.size() ? file[at] : 0xFF);
            at++;
            bits += 8;
        }
        bits -= width;
        uint32_t code = static_cast<uint32_t>(acc >> bits) & ((1u << width) - 1);
        codes.push_back(code);
        if (code == end_information_code || at > file.size() + 2)
            return codes;
        table.after(code);
    }
}

std::vector<uint32_t> deepest_codes(size_t generations)
{
    std::vector<uint32_t> codes;
    for (size_t g = 0; g < generations; g++) {
        codes.push_back(initialization_code);
        codes.push_back('a');
        // After 'a', each code is the entry being defined at that moment, so each decoded string
        // is one byte longer than the one before.
        for (uint32_t c = first_entry; c < index_dic_max; c++)
            codes.push_back(c);
    }
    codes.push_back(end_information_code);
    return codes;
}

// 1 + 2 + ... + the longest string.
const size_t deepest_generation_bytes = size_t{longest_string} * (longest_string + 1) / 2;

namespace {

bool append_to(void *context, const uint8_t *data, size_t size)
{
    auto *out = static_cast<bytes *>(context);
    out->insert(out->end(), data, data + size);
    return true;
}

}  // namespace

bytes encode_to_memory(const uint8_t *data, size_t size, int level, size_t piece)
{
    bytes out;
    std::unique_ptr<lzw_encoder, void (*)(lzw_encoder *)> encoder(
        lzw_encoder_create(append_to, &out, level), lzw_encoder_free);
    // The unique_ptr frees the encoder even if a feed throws.
    if (encoder == nullptr)
        throw std::bad_alloc();
    for (size_t at = 0; at < size; at += piece)
        lzw_encoder_feed(encoder.get(), data + at, std::min(piece, size - at));
    lzw_encoder_finish(encoder.get());
    return out;
}

bytes encode_to_memory(const bytes &input, int level, size_t piece)
{
    return encode_to_memory(input.data(), input.size(), level, piece);
}
