// Salvage on arbitrary and on damaged code files. Its input's first byte
// chooses how the rest is used:
//  - even: the rest is a code file as it stands;
//  - odd: the rest is encoded, salvaged sound, then damaged (bytes
//    changed, lost, added or cut, where and how the first byte says) and
//    salvaged again.
// Salvage must end without a crash every time (the sanitizers and
// libFuzzer's timeout watch it), and restore exactly what a plain restore
// gives, with result 0, whenever it reports no damage; a stream the
// encoder made comes back exactly, with result 0.
#include "code_stream.h"
#include "model_decoder.h"
#include "salvage.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The replay driver prints the decoder's edge counters; salvage has no
// workers, so none restores a chunk.
unsigned long edge_chunks;

// Salvage's nodes come from a pool of one decode's worth, as in the other
// targets' harness: 4096 heap calls per salvage would be most of a run.
// A salvage takes all 4096 and gives all back before the next.
void *decomprima_node_alloc_hook(size_t size)
{
    struct alignas(std::max_align_t) slot {
        unsigned char bytes[32];
    };
    static slot pool[4096];
    static size_t next;
    if (size > sizeof(slot))
        std::abort();
    return &pool[next++ % 4096];
}
void decomprima_node_free_hook(void *) {}

namespace {

struct salvaged {
    int status;
    std::string restored;
};

// Salvages size bytes at data in memory; the report goes nowhere.
salvaged salvage_in_memory(const uint8_t *data, size_t size)
{
    static FILE *report = std::fopen("/dev/null", "w");
    char *buffer = nullptr;
    size_t length = 0;
    FILE *dest = open_memstream(&buffer, &length);
    if (dest == nullptr || report == nullptr)
        std::abort();
    salvaged s;
    s.status = salvage_code_bytes(data, size, 0, dest, "fuzz", report);
    std::fclose(dest);
    s.restored.assign(buffer, length);
    std::free(buffer);
    return s;
}

[[noreturn]] void fail(const char *what, const salvaged &s, size_t expected)
{
    std::fprintf(stderr, "salvage: %s (status %d, %zu bytes restored, %zu expected)\n", what,
                 s.status, s.restored.size(), expected);
    std::abort();
}

// Salvage of a file that it finds sound is the plain restore.
void check_against_plain_restore(const uint8_t *data, size_t size)
{
    salvaged s = salvage_in_memory(data, size);
    if (s.status != 0 && s.status != DECOMPRIMA_SALVAGE_SKIPPED)
        fail("unexpected status", s, 0);
    if (s.status != 0)
        return;
    static model_result plain;
    model_decode_file(data, size, plain);
    if (plain.status != 0 || s.restored != plain.restored)
        fail("no damage reported, yet not the plain restore", s, plain.restored.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t how = data[0];
    data++;
    size--;
    if (how % 2 == 0) {
        check_against_plain_restore(data, size);
        return 0;
    }

    bytes code_file = encode_to_memory(data, size, 1 + how / 2 % 9, 1 + how);
    salvaged sound = salvage_in_memory(code_file.data(), code_file.size());
    if (sound.status != 0 || sound.restored.size() != size ||
        !std::equal(sound.restored.begin(), sound.restored.end(),
                    reinterpret_cast<const char *>(data)))
        fail("a sound stream did not come back", sound, size);
    if (code_file.empty())
        return 0;

    // Damage where the input's bytes say.
    size_t at = (size > 0 ? data[size / 2] * 257u + data[size - 1] : how) % code_file.size();
    switch (how / 2 % 4) {
    case 0:
        code_file[at] ^= static_cast<uint8_t>(how | 1);
        break;
    case 1:
        code_file.erase(code_file.begin() + at,
                        code_file.begin() + std::min(code_file.size(), at + 1 + how / 8 % 4));
        break;
    case 2:
        code_file.insert(code_file.begin() + at, 1 + how / 8 % 4, static_cast<uint8_t>(how));
        break;
    default:
        code_file.resize(at);
        break;
    }
    check_against_plain_restore(code_file.data(), code_file.size());
    return 0;
}
