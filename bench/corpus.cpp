/*
 * Builds benchmark inputs of a requested size: five synthetic buffers from fixed-seed generators
 * (word text, code-like binary, a smooth noisy image, long byte runs and uniform random bytes), a
 * packed code stream whose restored size is a whole number of generations, and a corpus read from
 * system files. Most synthetic generators append whole units until they reach or pass the target
 * and then truncate to exactly size bytes. The system corpus walks fixed directories and sorts
 * their paths so that runs repeat. It concatenates file contents per source until the size is
 * reached and records how many files each kept source used.
 */
#include "corpus.h"

#include "code_stream.h"
#include "splitmix.h"

#ifdef HAVE_ZLIB
#  include <zlib.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>

namespace {

// Word pool for the text generator, and for the names in the binary generator's string tables;
// earlier entries are drawn more often by make_text.
const char *const common_words[] = {
    "the",    "of",      "and",    "to",      "a",       "in",         "is",       "it",
    "that",   "was",     "for",    "on",      "are",     "with",       "as",       "his",
    "they",   "be",      "at",     "one",     "have",    "this",       "from",     "or",
    "had",    "by",      "word",   "but",     "what",    "some",       "we",       "can",
    "out",    "other",   "were",   "all",     "there",   "when",       "up",       "use",
    "your",   "how",     "said",   "an",      "each",    "she",        "which",    "do",
    "their",  "time",    "if",     "will",    "way",     "about",      "many",     "then",
    "them",   "write",   "would",  "like",    "so",      "these",      "her",      "long",
    "make",   "thing",   "see",    "him",     "two",     "has",        "look",     "more",
    "day",    "could",   "go",     "come",    "did",     "number",     "sound",    "no",
    "most",   "people",  "my",     "over",    "know",    "water",      "than",     "call",
    "first",  "who",     "may",    "down",    "side",    "been",       "now",      "find",
    "any",    "new",     "work",   "part",    "take",    "get",        "place",    "made",
    "live",   "where",   "after",  "back",    "little",  "only",       "round",    "man",
    "year",   "came",    "show",   "every",   "good",    "me",         "give",     "our",
    "under",  "name",    "very",   "through", "just",    "form",       "sentence", "great",
    "think",  "say",     "help",   "low",     "line",    "differ",     "turn",     "cause",
    "much",   "mean",    "before", "move",    "right",   "boy",        "old",      "too",
    "same",   "tell",    "does",   "set",     "three",   "want",       "air",      "well",
    "also",   "play",    "small",  "end",     "put",     "home",       "read",     "hand",
    "port",   "large",   "spell",  "add",     "even",    "land",       "here",     "must",
    "big",    "high",    "such",   "follow",  "act",     "why",        "ask",      "men",
    "change", "went",    "light",  "kind",    "off",     "need",       "house",    "picture",
    "try",    "us",      "again",  "animal",  "point",   "mother",     "world",    "near",
    "build",  "self",    "earth",  "father",  "head",    "stand",      "own",      "page",
    "should", "country", "found",  "answer",  "school",  "grow",       "study",    "still",
    "learn",  "plant",   "cover",  "food",    "sun",     "four",       "between",  "state",
    "keep",   "eye",     "never",  "last",    "let",     "thought",    "city",     "tree",
    "cross",  "farm",    "hard",   "start",   "might",   "story",      "saw",      "far",
    "sea",    "draw",    "left",   "late",    "run",     "while",      "press",    "close",
    "night",  "real",    "life",   "few",     "north",   "lighthouse", "keeper",   "ledger",
    "storm",  "harbour", "island", "window",  "evening", "morning",    "weather",  "journey"};
// Number of entries in common_words, taken from the array size so that editing the list needs no
// other change.
constexpr uint32_t word_count = sizeof common_words / sizeof common_words[0];

}  // namespace

bytes make_text(size_t size)
{
    // Fixed seed, so the text depends only on size.
    rng r{1};
    // Zipf-like: word k drawn with weight 1 / (k + 1).
    std::vector<double> cumulative(word_count);
    double total = 0;
    for (uint32_t k = 0; k < word_count; k++)
        cumulative[k] = total += 1.0 / (k + 1);
    bytes out;
    out.reserve(size + 64);
    uint32_t in_sentence = 0, sentence_length = 8, in_paragraph = 0;
    while (out.size() < size) {
        // u falls in [0, total) and selects the word whose cumulative interval contains it.
        double u = r.unit() * total;
        uint32_t lo = 0, hi = word_count - 1;
        // Binary search for the first index whose cumulative value is at least u, e.g. u = 1.2
        // stops at index 1 because cumulative[0] = 1 < 1.2 <= 1.5.
        while (lo < hi) {
            uint32_t mid = (lo + hi) / 2;
            if (cumulative[mid] < u)
                lo = mid + 1;
            else
                hi = mid;
        }
        std::string word = common_words[lo];
        if (in_sentence == 0)
            word[0] = static_cast<char>(word[0] - 'a' + 'A');
        out.insert(out.end(), word.begin(), word.end());
        if (++in_sentence == sentence_length) {
            out.push_back('.');
            in_sentence = 0;
            // The next sentence has 5 to 20 words; the first sentence is fixed at 8.
            sentence_length = 5 + r.below(16);
            // The draw is made anew at each sentence end, so a paragraph ends after an irregular
            // count of about 4 to 8 sentences, not a fixed target.
            if (++in_paragraph == 4 + r.below(5)) {
                out.push_back('\n');
                out.push_back('\n');
                in_paragraph = 0;
                // Skips the trailing separator so the blank line itself separates paragraphs.
                continue;
            }
        } else if (r.below(10) == 0) {
            out.push_back(',');
        }
        // About one separator in twelve is a newline, giving ragged line lengths.
        out.push_back(r.below(12) == 0 ? '\n' : ' ');
    }
    // The final word usually overshoots the target, so the text is cut to exactly size bytes,
    // possibly mid-word.
    out.resize(size);
    return out;
}

bytes make_binary(size_t size)
{
    rng r{2};
    // Frequent x86-64 opcode bytes, most common first.
    static const uint8_t opcodes[] = {0x48, 0x89, 0x8b, 0xe8, 0x0f, 0x83, 0x85, 0x74,
                                      0x75, 0xc3, 0x55, 0x5d, 0x41, 0x31, 0xff, 0x8d,
                                      0xeb, 0xc7, 0x39, 0x3b, 0x01, 0x29, 0x84, 0x44};
    static const uint8_t modrm[] = {0x45, 0x44, 0x24, 0x05, 0xc0, 0xc7,
                                    0xe5, 0x7d, 0x75, 0x4d, 0x55, 0xd8};
    bytes out;
    out.reserve(size + 64);
    // Base for the pointer-table values; it advances by 0x100 after each section.
    uint64_t address = 0x401000;
    while (out.size() < size) {
        // Sections are chosen by percentage: 75 code, 10 strings, 10 pointers, 5 zero padding.
        uint32_t section = r.below(100);
        if (section < 75) {  // a function's worth of code
            uint32_t n = 20 + r.below(200);
            for (uint32_t i = 0; i < n; i++) {
                // Multiplying two uniform draws skews the index toward the front of the table, so
                // the earlier opcodes dominate.
                uint8_t op = opcodes[static_cast<uint32_t>(r.unit() * r.unit() * sizeof opcodes)];
                out.push_back(op);
                if (op == 0xe8) {  // call rel32 to somewhere nearby
                    // Offset in [-0x10000, 0xffff], written as four little-endian bytes.
                    int32_t rel = static_cast<int32_t>(r.below(0x20000)) - 0x10000;
                    for (int b = 0; b < 4; b++)
                        out.push_back(static_cast<uint8_t>(rel >> (8 * b)));
                } else {
                    out.push_back(modrm[r.below(sizeof modrm)]);
                    // One instruction in three gets an extra byte that is a multiple of 8 from 0
                    // to 24.
                    if (r.below(3) == 0)
                        out.push_back(static_cast<uint8_t>(r.below(4) * 8));
                }
            }
            // Pads each function up to a 16-byte boundary of the output buffer.
            while (out.size() % 16 != 0)  // alignment padding
                out.push_back(0xcc);
        } else if (section < 85) {  // string table
            uint32_t n = 5 + r.below(30);
            for (uint32_t i = 0; i < n; i++) {
                // Entries look like "word_word", each terminated by a zero byte.
                std::string s = std::string(common_words[r.below(word_count)]) + "_" +
                                common_words[r.below(word_count)];
                out.insert(out.end(), s.begin(), s.end());
                out.push_back(0);
            }
        } else if (section < 95) {  // pointer table
            uint32_t n = 4 + r.below(60);
            for (uint32_t i = 0; i < n; i++) {
                // Values are 8-byte multiples within 8 MiB above the current address, stored
                // little-endian.
                uint64_t p = address + r.below(0x100000) * 8;
                for (int b = 0; b < 8; b++)
                    out.push_back(static_cast<uint8_t>(p >> (8 * b)));
            }
        } else {  // zero padding
            // Between 64 and 2111 zero bytes.
            out.insert(out.end(), 64 + r.below(2048), 0);
        }
        address += 0x100;
    }
    out.resize(size);
    return out;
}

bytes make_image(size_t size)
{
    rng r{3};
    const size_t width = 4096;
    bytes out(size);
    for (size_t i = 0; i < size; i++) {
        // The buffer is treated as rows 4096 bytes wide, e.g. i = 4097 gives x = 1 and y = 1.
        double x = static_cast<double>(i % width), y = static_cast<double>(i / width);
        double v =
            128 + 60 * std::sin(x / 50.0) * std::cos(y / 90.0) + 40 * std::cos((x + y) / 130.0);
        // Noise from -3 to 3 keeps neighbouring bytes close but not equal.
        int noise = static_cast<int>(r.below(7)) - 3;
        int value = static_cast<int>(v) + noise;
        // Clamps to the byte range before narrowing.
        out[i] = static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
    }
    return out;
}

bytes make_runs(size_t size)
{
    rng r{4};
    bytes out;
    out.reserve(size);
    while (out.size() < size) {
        // Run lengths run from 4096 up to about 1 MiB and are skewed toward short runs by the
        // squared draw.
        size_t length = 4096 + static_cast<size_t>(r.unit() * r.unit() * ((1 << 20) - 4096));
        // Each run repeats one random byte value; runs may repeat the previous value.
        out.insert(out.end(), length, static_cast<uint8_t>(r.below(256)));
    }
    out.resize(size);
    return out;
}

bytes make_random(size_t size)
{
    rng r{5};
    bytes out(size);
    for (size_t i = 0; i < size; i += 8) {
        uint64_t v = r.next();
        // Each 64-bit draw fills eight bytes, low byte first; the bound stops the last word early,
        // e.g. size 10 takes only two bytes from the second draw.
        for (size_t b = 0; b < 8 && i + b < size; b++)
            out[i + b] = static_cast<uint8_t>(v >> (8 * b));
    }
    return out;
}

std::vector<corpus_file> make_corpus(size_t size)
{
    // The names label each buffer and the order is fixed; each generator uses its own seed, so one
    // input does not change another.
    return {{"text", make_text(size)},
            {"binary", make_binary(size)},
            {"image", make_image(size)},
            {"runs", make_runs(size)},
            {"random", make_random(size)}};
}

bytes make_deepest_code_file(size_t min_output, size_t *restored_size)
{
    // Rounds up to whole generations, e.g. min_output of two generations plus one byte gives 3.
    size_t generations = (min_output + deepest_generation_bytes - 1) / deepest_generation_bytes;
    // A request of zero still yields one generation, so the stream is never empty.
    if (generations == 0)
        generations = 1;
    *restored_size = generations * deepest_generation_bytes;
    return pack_codes(deepest_codes(generations));
}

namespace {

namespace fs = std::filesystem;

// Regular files under root (not through symbolic links) whose path passes
// keep, in sorted order.
std::vector<std::string> files_under(const std::string &root,
                                     const std::function<bool(const fs::path &)> &keep)
{
    std::vector<std::string> paths;
    std::error_code error;
    // An error opening the root or moving to the next entry ends the walk quietly, returning
    // whatever was found so far.
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
         it.increment(error)) {
        // is_regular_file follows links, so the is_symlink check is what keeps linked files out.
        if (it->is_regular_file(error) && !it->is_symlink(error) && keep(it->path()))
            paths.push_back(it->path().string());
    }
    // Sorting makes the order independent of directory listing order, so the same files are picked
    // on every run.
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Appends the file's bytes (gunzipped when gunzip is set) until out holds
// size bytes.
void append_file(const std::string &path, bool gunzip, size_t size, bytes &out)
{
    // Reads in 64 KiB blocks; the last block can push out past size, so callers trim.
    uint8_t block[1 << 16];
    if (gunzip) {
#ifdef HAVE_ZLIB
        gzFile f = gzopen(path.c_str(), "rb");
        // An unreadable file adds nothing and is not reported.
        if (f == nullptr)
            return;
        int n;
        // gzread returns 0 at end and a negative value on error, and either ends the loop.
        while (out.size() < size && (n = gzread(f, block, sizeof block)) > 0)
            out.insert(out.end(), block, block + n);
        gzclose(f);
#endif
        // Without zlib, compressed sources add no data.
        return;
    }
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return;
    size_t n;
    while (out.size() < size && (n = std::fread(block, 1, sizeof block, f)) > 0)
        out.insert(out.end(), block, block + n);
    std::fclose(f);
}

bool is_elf(const fs::path &path)
{
    char magic[4] = {};
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    // Files shorter than four bytes are not ELF.
    bool elf = std::fread(magic, 1, 4, f) == 4 && std::memcmp(magic,
                                                              "\x7f"
                                                              "ELF",
                                                              4) == 0;
    std::fclose(f);
    return elf;
}

}  // namespace

// Sources that yield no bytes are left out of both the corpus and files_used, so entries in
// files_used line up with the returned files.
std::vector<corpus_file> make_system_corpus(size_t size, std::vector<size_t> *files_used)
{
    // One input category: its label, candidate paths in order, and whether each file is
    // decompressed while read.
    struct source {
        const char *name;
        std::vector<std::string> paths;
        bool gunzip;
    };
    std::vector<std::string> man;  // without zlib: none
#ifdef HAVE_ZLIB
    // Collects manual pages from sections 1 through 8, in section order.
    for (char section = '1'; section <= '8'; section++) {
        std::vector<std::string> more =
            files_under(std::string("/usr/share/man/man") + section,
                        [](const fs::path &p) { return p.extension() == ".gz"; });
        man.insert(man.end(), more.begin(), more.end());
    }
#endif
    std::vector<std::string> python;
    std::error_code error;
    std::vector<std::string> roots;
    for (const auto &entry : fs::directory_iterator("/usr/lib", error))
        if (entry.path().filename().string().rfind("python3", 0) == 0)
            roots.push_back(entry.path().string());
    std::sort(roots.begin(), roots.end());
    for (const std::string &root : roots) {
        std::vector<std::string> more =
            files_under(root, [](const fs::path &p) { return p.extension() == ".py"; });
        python.insert(python.end(), more.begin(), more.end());
    }
    // This order sets the order of the returned corpus.
    const source sources[] = {
        {"man", man, true},
        {"python", python, false},
        {"elf", files_under("/usr/bin", is_elf), false},
        {"gz",
         files_under("/usr/share/doc", [](const fs::path &p) { return p.extension() == ".gz"; }),
         false},
    };
    std::vector<corpus_file> corpus;
    for (const source &s : sources) {
        corpus_file file{s.name, {}};
        size_t used = 0;
        for (const std::string &path : s.paths) {
            // Stops opening files once the target is met, so used counts only files that were
            // opened, including any that added nothing.
            if (file.data.size() >= size)
                break;
            append_file(path, s.gunzip, size, file.data);
            used++;
        }
        if (file.data.size() > size)
            file.data.resize(size);
        if (!file.data.empty()) {
            corpus.push_back(std::move(file));
            // Appends to files_used without clearing it first.
            files_used->push_back(used);
        }
    }
    return corpus;
}
