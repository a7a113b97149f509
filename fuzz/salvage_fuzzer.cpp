// Salvage on arbitrary and on damaged code files. Its input's first byte
// chooses how the rest is used:
//  - even: the rest is a code file as it stands;
//  - odd: the rest is encoded, salvaged sound, then damaged (bytes
//    changed, lost, added or cut, where and how the first byte says) and
//    salvaged again.
// Salvage must end without a crash every time (the sanitizers and
// libFuzzer's timeout watch it), and restore exactly what a plain restore
// gives, with result 0, whenever it reports no damage; a stream the
// encoder made comes back exactly, with result 0; and where it finds the
// damage done to such a stream, every restored byte outside the stretches
// its report names suspect is the input's.
#include "code_stream.h"
#include "model_decoder.h"
#include "salvage.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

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
    std::string report;
};

// Salvages size bytes at data in memory.
salvaged salvage_in_memory(const uint8_t *data, size_t size)
{
    char *buffer = nullptr, *report_buffer = nullptr;
    size_t length = 0, report_length = 0;
    FILE *dest = open_memstream(&buffer, &length);
    FILE *report = open_memstream(&report_buffer, &report_length);
    if (dest == nullptr || report == nullptr)
        std::abort();
    salvaged s;
    s.status = salvage_code_bytes(data, size, 0, dest, "fuzz", report);
    std::fclose(dest);
    std::fclose(report);
    s.restored.assign(buffer, length);
    s.report.assign(report_buffer, report_length);
    std::free(buffer);
    std::free(report_buffer);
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

// One damage done to the stream of input, found by salvage: the restored
// bytes between the stretches named suspect and the places where bytes
// are missing each stand in the input whole, one after the other.
void check_map(const uint8_t *input, size_t size, const salvaged &s)
{
    if (s.status != DECOMPRIMA_SALVAGE_SKIPPED)
        return;
    std::vector<std::pair<size_t, size_t>> suspect;
    std::vector<size_t> cuts{0, s.restored.size()};
    for (size_t p = s.report.find("restored bytes "); p != std::string::npos;
         p = s.report.find("restored bytes ", p + 1)) {
        unsigned long long from, to;
        if (std::sscanf(s.report.c_str() + p, "restored bytes %llu to %llu suspect", &from, &to) ==
            2) {
            suspect.push_back({from, to + 1});
            cuts.push_back(std::min<size_t>(from, s.restored.size()));
            cuts.push_back(std::min<size_t>(to + 1, s.restored.size()));
        }
    }
    for (const char *what : {"missing at offset ", "end at offset "})
        for (size_t p = s.report.find(what); p != std::string::npos; p = s.report.find(what, p + 1))
            cuts.push_back(std::min<size_t>(
                std::strtoull(s.report.c_str() + p + std::strlen(what), nullptr, 10),
                s.restored.size()));
    std::sort(cuts.begin(), cuts.end());
    const char *in = reinterpret_cast<const char *>(input);
    const char *position = in;
    for (size_t i = 0; i + 1 < cuts.size(); i++) {
        bool named = false;
        for (const auto &range : suspect)
            named = named || (cuts[i] >= range.first && cuts[i] < range.second);
        if (named || cuts[i] == cuts[i + 1])
            continue;
        const char *run = s.restored.data() + cuts[i];
        const char *at = std::search(position, in + size, run, run + (cuts[i + 1] - cuts[i]));
        if (at == in + size) {
            std::fprintf(stderr, "%s", s.report.c_str());
            fail("wrong bytes outside the stretches named", s, size);
        }
        position = at + (cuts[i + 1] - cuts[i]);
    }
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
    check_map(data, size, salvage_in_memory(code_file.data(), code_file.size()));
    return 0;
}
