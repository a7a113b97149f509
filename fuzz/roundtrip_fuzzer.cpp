// Arbitrary bytes through the encoder, at a level and fed in pieces whose
// size the first byte chooses, and back through the decoder: they must
// come back equal.
#include "code_stream.h"
#include "fuzz_support.h"
#include "lzw_encoder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    size_t piece = 1 << 16;
    int level = lzw_level_default;
    if (size > 0) {
        level = lzw_level_min + data[0] % (lzw_level_max - lzw_level_min + 1);
        piece = 1 + data[0] / 9;
        data++;
        size--;
    }
    bytes code_file = encode_to_memory(data, size, level, piece);

    const decode_outcome &got = decode_in_memory(code_file.data(), code_file.size());
    if (got.status != 0 || got.restored.size() != size ||
        !std::equal(got.restored.begin(), got.restored.end(),
                    reinterpret_cast<const char *>(data))) {
        std::fprintf(stderr, "round trip failed: status %d, %zu bytes back of %zu\n", got.status,
                     got.restored.size(), size);
        std::abort();
    }
    return 0;
}
