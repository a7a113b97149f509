// A deliberately plain decoder used as the fuzzers' oracle: strings kept
// whole in a table, bits taken one at a time. It restores a code file with
// the same rules as the library, in memory, so that every byte and every
// outcome of the library can be compared with it.
#ifndef DECOMPRIMA_FUZZ_MODEL_DECODER_H
#define DECOMPRIMA_FUZZ_MODEL_DECODER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct model_result {
    int status;  // 0 restored, 4 invalid code file, 5 dictionary overflow
    std::string restored;
};

// Decodes into r, whose buffer is reused (the fuzzers call this for every
// input, and a restored file may take megabytes).
inline void model_decode_file(const uint8_t *data, size_t size, model_result &r)
{
    r.status = 0;
    r.restored.clear();
    if (size == 0)
        return;
    size_t bit = 0;
    unsigned width = 9;
    auto read_code = [&] {
        uint32_t code = 0;
        for (unsigned k = 0; k < width; k++, bit++) {
            size_t byte = bit / 8;
            unsigned value = byte < size ? data[byte] : 0xFF;  // past the end: 1 bits
            code = (code << 1) | ((value >> (7 - bit % 8)) & 1);
        }
        return code;
    };
    // Every code's string, whole: the literals' own, then each entry's as
    // it is made. Kept from call to call so that the strings keep their
    // memory; an entry is always made in this decode before it is read.
    static std::vector<std::string> table = [] {
        std::vector<std::string> t(4096);
        for (int c = 0; c < 256; c++)
            t[c] = std::string(1, static_cast<char>(c));
        return t;
    }();
    uint32_t next_free = 258;
    bool generation_empty = true;
    uint32_t previous = 0;  // the code before, whose string the next entry extends

    if (read_code() != 256) {
        r.status = 4;
        return;
    }
    for (;;) {
        uint32_t code = read_code();
        if (code == 257)
            return;
        if (code == 256) {
            width = 9;
            next_free = 258;
            generation_empty = true;
            continue;
        }
        if (generation_empty) {
            if (code > 257) {  // a generation opens with a literal
                r.status = 4;
                return;
            }
            r.restored += table[code];
            previous = code;
            generation_empty = false;
            continue;
        }
        if (code > next_free) {
            r.status = 4;
            return;
        }
        if (next_free == 4096) {
            r.status = 5;
            return;
        }
        // The entry made now is the previous string and the first byte of
        // this code's string; when the code names that very entry, its
        // first byte is the previous string's.
        const char first = code < next_free ? table[code][0] : table[previous][0];
        (table[next_free] = table[previous]) += first;
        next_free++;
        r.restored += table[code];
        if ((1u << width) == next_free + 1)
            width++;
        previous = code;
    }
}

#endif
