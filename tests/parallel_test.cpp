// The threaded decode against the serial one: large code files of many
// generations, restored with DECOMPRIMA_THREADS at 1 (the decoding loop
// alone) and at 2, 3 and 8, must give the same restored file, the same
// result or exit status and the same bytes on stderr, which are also what
// the model decoder says; faults planted late must stop the decode at the
// same byte.
#include "lzw_encoder.h"
#include "support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <thread>

namespace {

// Code files from 2 MiB up take the threaded path.
constexpr size_t threaded_size = 2u << 20;

// One generation of random valid codes after its initialization code:
// count literal and string codes (at most 3839), each naming an entry that
// exists or the one being made.
void add_generation(std::vector<uint32_t> &codes, std::mt19937 &rng, uint32_t count)
{
    codes.push_back(256);
    uint32_t next = 258;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t code;
        if (i == 0) {
            code = rng() % 256;
        } else {
            // Mostly recent entries, as real data has them; some literals.
            uint32_t pick = rng() % 8;
            uint32_t recent = std::min<uint32_t>(next - 258, 64);
            if (pick == 0 || recent == 0)
                code = rng() % 256;
            else if (pick == 1)
                code = next;
            else
                code = next - 1 - rng() % recent;
            if (code == 256 || code == 257)
                code = 97;
            next++;
        }
        codes.push_back(code);
    }
}

// Generations until the packed file reaches size, their code counts from
// lengths in turn.
std::vector<uint32_t> generations(uint32_t seed, size_t size, const std::vector<uint32_t> &lengths)
{
    std::mt19937 rng(seed);
    std::vector<uint32_t> codes;
    size_t bits = 0;
    for (size_t g = 0; bits < size * 8; g++) {
        uint32_t count = lengths[g % lengths.size()];
        add_generation(codes, rng, count);
        bits += 9 + count * 10;
    }
    return codes;
}

// decomprima-encode's own streams: its ratio watch clears early, at
// lengths that follow the data.
bytes encoded(size_t input_size, uint32_t seed)
{
    std::mt19937 rng(seed);
    bytes input(input_size);
    static const char *words[] = {"the ",   "code ",       "file ", "restores ", "quickly ", "and ",
                                  "every ", "generation ", "\n",    "of ",       "bytes "};
    for (size_t at = 0; at < input.size();) {
        // Text-like stretches, then random bytes, so that the ratio
        // watch has something to react to.
        if ((at / 65536) % 3 == 2) {
            input[at++] = static_cast<uint8_t>(rng());
        } else {
            const char *w = words[rng() % 11];
            while (*w && at < input.size())
                input[at++] = static_cast<uint8_t>(*w++);
        }
    }
    return encode_to_memory(input, lzw_level_default);
}

// Decodes the file in a child with DECOMPRIMA_THREADS=threads.
decode_result decode_with_threads(const bytes &file, int threads)
{
    setenv("DECOMPRIMA_THREADS", std::to_string(threads).c_str(), 1);
    decode_result r = decode_bytes(file);
    unsetenv("DECOMPRIMA_THREADS");
    return r;
}

// Every thread count against the model decoder, whole files compared.
void expect_same_everywhere(const bytes &file)
{
    ASSERT_GE(file.size(), threaded_size);
    decode_result model = model_decode(file);
    for (int threads : {1, 2, 3, 8}) {
        decode_result r = decode_with_threads(file, threads);
        EXPECT_EQ(r.how, model.how) << threads << " threads";
        EXPECT_TRUE(r.restored == model.restored)
            << threads << " threads: " << r.restored.size() << " bytes restored, "
            << model.restored.size() << " expected";
    }
}

// Where generation k (counting the opening one as 0) starts, in codes.
size_t generation_start(const std::vector<uint32_t> &codes, size_t k)
{
    size_t seen = 0;
    for (size_t i = 0; i < codes.size(); i++) {
        if (codes[i] == 256 && seen++ == k)
            return i;
    }
    return codes.size();
}

size_t generation_count(const std::vector<uint32_t> &codes)
{
    size_t n = 0;
    for (uint32_t c : codes)
        n += c == 256;
    return n;
}

std::vector<uint32_t> ended(std::vector<uint32_t> codes)
{
    codes.push_back(257);
    return codes;
}

TEST(parallel, writers_of_every_kind_restore_alike)
{
    struct {
        const char *name;
        bytes file;
    } cases[] = {
        // Clearing only at a full table, as libtiff-like writers do: every
        // generation as long as the next.
        {"full tables", pack_codes(ended(generations(1, threaded_size, {3838})))},
        // Every generation of its own length.
        {"lengths all different",
         pack_codes(ended(generations(2, threaded_size, {3838, 17, 1200, 0, 3000, 1, 2047, 253})))},
        // The deepest generation restores 7 MB, more than a worker's window
        // takes: the decoding loop restores it among the others.
        {"mixed with deepest",
         [] {
             std::vector<uint32_t> codes = generations(3, threaded_size / 2, {3838, 600});
             std::vector<uint32_t> deep = deepest_codes();
             codes.insert(codes.end(), deep.begin(), deep.end() - 1);
             std::vector<uint32_t> more = generations(4, threaded_size / 2, {900, 3838});
             codes.insert(codes.end(), more.begin(), more.end());
             return pack_codes(ended(codes));
         }()},
        {"decomprima-encode", encoded(6 << 20, 5)},
        // A generation's length foreseen wrongly: after two of 300 codes, the
        // scan takes the next one (100 codes) for as long, and 2746 bits in,
        // in the middle of the codes of the one after it, reads the bits of
        // a 64 and a 65 as a 10-bit control code. The workers find the
        // earlier end, the loop decodes those generations, and the scan
        // starts again from the loop.
        {"length foreseen wrongly",
         [] {
             std::mt19937 rng(12);
             std::vector<uint32_t> codes = generations(13, threaded_size / 4, {3838});
             for (uint32_t count : {300, 300, 100})
                 add_generation(codes, rng, count);
             codes.push_back(256);
             for (uint32_t i = 0; i < 250; i++)
                 codes.push_back(i == 204 ? 64 : i == 205 ? 65 : 97);
             std::vector<uint32_t> more = generations(14, threaded_size, {3838, 1200});
             codes.insert(codes.end(), more.begin(), more.end());
             return pack_codes(ended(codes));
         }()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        expect_same_everywhere(c.file);
    }
}

TEST(parallel, faults_planted_late_stop_at_the_same_byte)
{
    const std::vector<uint32_t> codes = generations(6, 2 * threaded_size, {3838, 2500, 3838});
    const size_t count = generation_count(codes);
    for (size_t k : {count / 2, count - 1}) {
        SCOPED_TRACE("generation " + std::to_string(k) + " of " + std::to_string(count));
        size_t at = generation_start(codes, k);
        size_t next = k + 1 < count ? generation_start(codes, k + 1) : codes.size();
        size_t middle = at + (next - at) / 2;

        // A code above the next free one.
        std::vector<uint32_t> invalid = codes;
        invalid[middle] = 4000;
        expect_same_everywhere(pack_codes(ended(invalid)));

        // A generation that fills the table, then a literal.
        std::vector<uint32_t> full(codes.begin(), codes.begin() + static_cast<long>(at));
        std::mt19937 rng(7);
        add_generation(full, rng, 3839);
        full.push_back(65);
        full.insert(full.end(), codes.begin() + static_cast<long>(next), codes.end());
        expect_same_everywhere(pack_codes(ended(full)));

        // The file cut in the middle of the generation.
        bytes cut = pack_codes(
            std::vector<uint32_t>(codes.begin(), codes.begin() + static_cast<long>(middle)));
        cut.pop_back();
        expect_same_everywhere(cut);
    }
}

TEST(parallel, two_threaded_decodes_in_one_process)
{
    decomprima_fn decomprima = load_decomprima();
    const bytes first = pack_codes(ended(generations(8, threaded_size, {3838, 100})));
    const bytes second = encoded(6 << 20, 9);
    setenv("DECOMPRIMA_THREADS", "3", 1);
    for (const bytes *file : {&first, &second, &first}) {
        std::string code = temp_path("twice.lzw"), restored = temp_path("twice.out");
        write_file(code, *file);
        ASSERT_EQ(decomprima(&code[0], &restored[0]), 0);
        EXPECT_TRUE(read_file(restored) == model_decode(*file).restored);
    }
    unsetenv("DECOMPRIMA_THREADS");
}

TEST(parallel, concurrent_callers_take_turns)
{
    decomprima_fn decomprima = load_decomprima();
    const bytes file = pack_codes(ended(generations(10, threaded_size, {3838, 1000})));
    decode_result model = model_decode(file);
    std::string code = temp_path("turns.lzw");
    write_file(code, file);
    setenv("DECOMPRIMA_THREADS", "2", 1);
    std::vector<std::thread> callers;
    int results[3] = {-1, -1, -1};
    for (int i = 0; i < 3; i++) {
        callers.emplace_back([&, i] {
            std::string c = code, r = temp_path("turns." + std::to_string(i));
            results[i] = decomprima(&c[0], &r[0]);
        });
    }
    for (auto &t : callers)
        t.join();
    unsetenv("DECOMPRIMA_THREADS");
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(results[i], 0);
        EXPECT_TRUE(read_file(temp_path("turns." + std::to_string(i))) == model.restored);
    }
}

// A pipe is never taken apart by the workers: the loop reads it as it
// comes, in odd pieces, and finishes at the end code while the writer
// still holds the pipe open.
TEST(parallel, pipe_fed_slowly_with_threads)
{
    const bytes file = pack_codes(ended(generations(11, threaded_size, {3838, 700})));
    decode_result model = model_decode(file);
    std::string fifo = temp_path("slow.fifo"), restored = temp_path("slow.out");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    pid_t writer = fork();
    if (writer == 0) {
        int fd = open(fifo.c_str(), O_WRONLY);
        size_t piece = 1;
        for (size_t at = 0; at < file.size(); at += piece, piece = piece * 7 % 65521 + 1) {
            size_t n = std::min(piece, file.size() - at);
            if (write(fd, file.data() + at, n) != static_cast<ssize_t>(n))
                _exit(1);
            if (piece % 5 == 0)
                usleep(200);
        }
        // Stays open after the end code.
        sleep(5);
        _exit(0);
    }
    setenv("DECOMPRIMA_THREADS", "8", 1);
    outcome how = decode_in_child(fifo.c_str(), restored.c_str());
    unsetenv("DECOMPRIMA_THREADS");
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    EXPECT_EQ(how, returned(0));
    EXPECT_TRUE(read_file(restored) == model.restored);
}

}  // namespace
