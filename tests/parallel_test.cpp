// The threaded decode against the serial one: large code files of many
// generations, restored with DECOMPRIMA_THREADS at 1 (the decoding loop
// alone) and at 2, 3 and 8, must give the same restored file, the same
// result or exit status and the same bytes on stderr, which are also what
// the model decoder says; faults planted late must stop the decode at the
// same byte.
//
// Then, through the probed variant of the library (src/parallel_probe.h):
// that threads restore chunks where they should and start nowhere else, the
// scan's pure functions against the code writer, and each condition of the
// hand-over met on purpose, a thread held back until the loop meets it.
#include "code_format.h"
#include "lzw_encoder.h"
#include "parallel_probe.h"
#include "support.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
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

// The threads' buffers outlive a decode and go when the library is
// unloaded or the process exits; a host thread that ends the process
// while another thread's decode starts or runs must not have them taken
// from the decode under its feet (it would fault before the exit is done).
// The exits come at once, a little later, and once the restore is well
// under way; each attempt restores to a path of its own, so that a file
// left by the one before cannot pass for progress.
TEST(parallel, a_process_may_exit_while_a_threaded_decode_runs)
{
    const bytes file = pack_codes(ended(generations(11, 4 * threaded_size, {3838, 1000})));
    std::string code = temp_path("exit.lzw");
    write_file(code, file);
    for (int attempt = 0; attempt < 12; attempt++) {
        std::string restored = temp_path("exit" + std::to_string(attempt) + ".out");
        remove(restored.c_str());
        pid_t child = fork();
        if (child == 0) {
            decomprima_fn decomprima = load_decomprima();
            setenv("DECOMPRIMA_THREADS", "2", 1);
            std::thread([&] { decomprima(&code[0], &restored[0]); }).detach();
            if (attempt % 3 == 0) {
                struct stat st;
                for (int i = 0; i < 4000; i++) {
                    if (stat(restored.c_str(), &st) == 0 && st.st_size > (1 << 20))
                        break;
                    usleep(500);
                }
            } else {
                usleep(static_cast<useconds_t>(attempt % 3 == 1 ? attempt * 50 : attempt * 400));
            }
            exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "attempt " << attempt << ": the process ended with "
            << (WIFSIGNALED(status) ? "signal " : "status ")
            << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
        remove(restored.c_str());
    }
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

// ---- Through the probe ----

namespace {

struct probed_library {
    decomprima_fn decomprima;
    parallel_probe *probe;
};

probed_library &probed()
{
    static probed_library library = [] {
        void *handle = dlopen(DECOMPRIMA_PROBED_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
            throw std::runtime_error(std::string("dlopen: ") + dlerror());
        auto probe_fn = reinterpret_cast<decomprima_parallel_probe_fn>(
            dlsym(handle, "decomprima_parallel_probe"));
        auto decode_fn = reinterpret_cast<decomprima_fn>(dlsym(handle, "decomprima"));
        if (probe_fn == nullptr || decode_fn == nullptr)
            throw std::runtime_error("the probed library lacks its exports");
        return probed_library{decode_fn, probe_fn()};
    }();
    return library;
}

// What the threads did in one decode by the probed library, in this
// process (files that restore without a fatal stop).
struct probed_decode {
    int result;
    bytes restored;
    parallel_probe counted;  // the counters' growth during the decode
};

probed_decode decode_probed(const std::string &code, const char *threads)
{
    if (threads != nullptr)
        setenv("DECOMPRIMA_THREADS", threads, 1);
    else
        unsetenv("DECOMPRIMA_THREADS");
    parallel_probe before = *probed().probe;
    std::string c = code, restored = temp_path("probed.out");
    probed_decode d;
    d.result = probed().decomprima(&c[0], &restored[0]);
    unsetenv("DECOMPRIMA_THREADS");
    d.restored = read_file(restored);
    const parallel_probe &after = *probed().probe;
    d.counted = after;
    d.counted.threads_started -= before.threads_started;
    d.counted.chunks_taken -= before.chunks_taken;
    d.counted.bytes_taken -= before.bytes_taken;
    for (int i = 0; i < 3; i++)
        d.counted.waits[i] -= before.waits[i];
    d.counted.chunks_dropped -= before.chunks_dropped;
    d.counted.scans_restarted -= before.scans_restarted;
    d.counted.chunks_written_by_threads -= before.chunks_written_by_threads;
    return d;
}

probed_decode decode_probed(const bytes &file, const char *threads)
{
    std::string code = temp_path("probed.lzw");
    write_file(code, file);
    return decode_probed(code, threads);
}

int processors()
{
    cpu_set_t cpus;
    return sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
}

TEST(parallel_probe, threads_start_where_they_pay_and_restore_chunks)
{
    const bytes large = pack_codes(ended(generations(21, threaded_size + (1 << 20), {3838, 900})));
    const bytes small = pack_codes(ended(generations(22, threaded_size / 2, {3838, 900})));
    const bytes expected = model_decode(large).restored;
    const struct {
        const char *name;
        const bytes *file;
        const char *threads;
        unsigned long started;
    } cases[] = {
        {"two threads", &large, "2", 1},
        {"three threads", &large, "3", 2},
        {"the default", &large, nullptr, static_cast<unsigned long>(std::min(processors(), 8) - 1)},
        {"the default, as 0", &large, "0",
         static_cast<unsigned long>(std::min(processors(), 8) - 1)},
        {"one thread", &large, "1", 0},
        {"below the threshold", &small, "8", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        probed_decode d = decode_probed(*c.file, c.threads);
        EXPECT_EQ(d.result, 0);
        EXPECT_EQ(d.counted.threads_started, c.started);
        if (c.started > 0) {
            EXPECT_GT(d.counted.chunks_taken, 0u) << "no thread restored anything";
        } else {
            EXPECT_EQ(d.counted.chunks_taken, 0u);
        }
        if (c.file == &large) {
            EXPECT_TRUE(d.restored == expected);
        }
    }
}

TEST(parallel_probe, a_pipe_starts_no_thread)
{
    const bytes file = pack_codes(ended(generations(23, threaded_size + (1 << 20), {3838})));
    std::string fifo = temp_path("probed.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    pid_t writer = fork();
    if (writer == 0) {
        int fd = open(fifo.c_str(), O_WRONLY);
        _exit(write(fd, file.data(), file.size()) == static_cast<ssize_t>(file.size()) ? 0 : 1);
    }
    probed_decode d = decode_probed(fifo, "8");
    int status = 0;
    waitpid(writer, &status, 0);
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.counted.threads_started, 0u);
    EXPECT_TRUE(d.restored == model_decode(file).restored);
}

// ---- The scan's pure functions, against the code writer ----

// A stream whose generation under test opens after `lead` 9-bit codes
// (so at every bit offset within a byte): 256, lead literals, 256, the
// generation's codes, then `after`.
struct scan_case {
    bytes file;
    uint32_t start;  // the bit after the generation's initialization code
};

scan_case scan_stream(uint32_t lead, const std::vector<uint32_t> &generation,
                      const std::vector<uint32_t> &after)
{
    std::vector<uint32_t> codes = {256};
    for (uint32_t i = 0; i < lead; i++)
        codes.push_back(97);
    codes.push_back(256);
    codes.insert(codes.end(), generation.begin(), generation.end());
    codes.insert(codes.end(), after.begin(), after.end());
    scan_case c{pack_codes(codes), (lead + 2) * 9};
    c.file.resize(c.file.size() + 8, 0);  // the slack every reader of the scan has
    return c;
}

// count codes that name recent entries or literals, never a control code.
std::vector<uint32_t> generation_codes(uint32_t count, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint32_t> codes;
    add_generation(codes, rng, count);
    codes.erase(codes.begin());  // its initialization code
    return codes;
}

TEST(parallel_scan, finds_every_generation_end_at_every_width)
{
    const parallel_probe &probe = *probed().probe;
    // Around each width change (a generation of n codes reads its next code
    // at code_width(generation_next(n))), and the full table.
    std::vector<uint32_t> lengths = {0, 1, 2, 3, 100};
    for (uint32_t widen : {511u, 1023u, 2047u, 4095u})
        for (uint32_t n = widen - first_entry; n <= widen - first_entry + 2; n++)
            lengths.push_back(n);
    lengths.push_back(generation_codes_max);
    for (uint32_t n : lengths) {
        for (uint32_t control : {256u, 257u}) {
            for (uint32_t lead = 0; lead < 8; lead++) {
                SCOPED_TRACE(std::to_string(n) + " codes, control " + std::to_string(control) +
                             ", " + std::to_string(lead) + " codes before");
                scan_case c = scan_stream(lead, generation_codes(n, n + lead), {control});
                const uint64_t file_bits = (c.file.size() - 8) * 8;
                uint32_t bit = c.start, codes = 0, found = 0;
                ASSERT_TRUE(probe.scan_generation(c.file.data(), file_bits, bit, codes, found));
                EXPECT_EQ(codes, n);
                EXPECT_EQ(found, control);
                // The control code is the last code the writer packed.
                EXPECT_EQ((bit + 7) / 8, c.file.size() - 8);
                EXPECT_EQ(bit, c.start + generation_code_bits(n) + code_width(generation_next(n)));
                // The previous generation's count foresees this end.
                uint32_t predicted = c.start, predicted_control = 0;
                ASSERT_TRUE(probe.predict_generation(c.file.data(), file_bits, n, predicted,
                                                     predicted_control) ||
                            n == 0);
                if (n > 0) {
                    EXPECT_EQ(predicted, bit);
                    EXPECT_EQ(predicted_control, control);
                }
                // One bit short of the file, the control code is not there.
                uint32_t short_bit = c.start;
                EXPECT_FALSE(
                    probe.scan_generation(c.file.data(), bit - 1, short_bit, codes, found));
            }
        }
    }
}

TEST(parallel_scan, refuses_what_the_loop_must_decode_itself)
{
    const parallel_probe &probe = *probed().probe;
    const struct {
        const char *name;
        std::vector<uint32_t> generation;
    } cases[] = {
        // An opening string code: the loop stops there, the file invalid.
        {"opening string code", {258, 97, 256}},
        // A full table followed by a literal: the loop stops, out of room.
        {"full table then a literal",
         [] {
             std::vector<uint32_t> g = generation_codes(generation_codes_max, 3);
             g.push_back(65);
             return g;
         }()},
        // No control code before the file ends.
        {"file ends first", generation_codes(1500, 4)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scan_case s = scan_stream(3, c.generation, {});
        uint32_t bit = s.start, codes, control;
        EXPECT_FALSE(
            probe.scan_generation(s.file.data(), (s.file.size() - 8) * 8, bit, codes, control));
    }
}

// Salvage's scan: the same generations, but a code above the entry it
// makes ends the scan as broken (the plain scan leaves it to the decode),
// and a budget of codes ends it early.
TEST(parallel_scan, salvage_scan_holds_codes_in_range_and_to_a_budget)
{
    const parallel_probe &probe = *probed().probe;
    constexpr int closed = 0, enough = 1, broken = 2;
    // 259 where entry 258 is made, and no control code in the same batch.
    const std::vector<uint32_t> past_entry = [] {
        std::vector<uint32_t> g = {97, 259};
        g.insert(g.end(), 600, 97);
        g.push_back(256);
        return g;
    }();
    const struct {
        const char *name;
        std::vector<uint32_t> generation;
        uint32_t budget;
        int end;
        uint32_t codes;  // for closed: the count; for enough: at least this
    } cases[] = {
        {"closed",
         [] {
             std::vector<uint32_t> g = generation_codes(700, 6);
             g.push_back(256);
             return g;
         }(),
         UINT32_MAX, closed, 700},
        {"entry itself (KwKwK)", {97, 258, 256}, UINT32_MAX, closed, 2},
        {"code past its entry", past_entry, UINT32_MAX, broken, 0},
        {"budget", generation_codes(700, 7), 10, enough, 10},
        {"opening string code", {258, 97, 256}, UINT32_MAX, broken, 0},
        {"full table then a literal",
         [] {
             std::vector<uint32_t> g = generation_codes(generation_codes_max, 3);
             g.push_back(65);
             return g;
         }(),
         UINT32_MAX, broken, 0},
        {"file ends first", generation_codes(1500, 4), UINT32_MAX, broken, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (uint32_t lead = 0; lead < 8; lead++) {
            scan_case s = scan_stream(lead, c.generation, {});
            const uint64_t file_bits = (s.file.size() - 8) * 8;
            uint32_t bit = s.start, codes = 0, control = 0;
            const int end =
                probe.scan_in_range(s.file.data(), file_bits, bit, codes, control, c.budget);
            EXPECT_EQ(end, c.end);
            if (c.end == closed) {
                EXPECT_EQ(codes, c.codes);
                EXPECT_EQ(control, 256u);
                EXPECT_EQ((bit + 7) / 8, s.file.size() - 8);
            }
            if (c.end == enough) {
                EXPECT_GE(codes, c.codes);
                EXPECT_LT(codes, c.generation.size());
            }
        }
    }
    // The plain scan reads past the code that names no entry yet.
    scan_case s = scan_stream(0, past_entry, {});
    uint32_t bit = s.start, codes = 0, control = 0;
    EXPECT_TRUE(probe.scan_generation(s.file.data(), (s.file.size() - 8) * 8, bit, codes, control));
    EXPECT_EQ(codes, past_entry.size() - 1);
}

// A generation shorter than foreseen, whose foreseen end lands in the
// middle of a code of the next one on bits that read as a control code:
// the prediction takes it, wrongly; the scan read code by code does not.
// (The thread that restores it meets the real control code first and
// leaves the generation to the loop.)
TEST(parallel_scan, a_wrong_prediction_may_land_mid_code_on_a_control_code)
{
    const parallel_probe &probe = *probed().probe;
    // Foreseen: 300 codes, 2746 bits, then a 10-bit control code. Real: 100
    // codes (900 bits), 256 (9 bits), then codes whose 204th starts 1837
    // bits after the first, one bit before the foreseen end: 64 and 0
    // there read as 0100000000, 256, at 10 bits.
    std::vector<uint32_t> generation = generation_codes(100, 5);
    generation.push_back(256);
    for (uint32_t i = 0; i < 250; i++)
        generation.push_back(i == 204 ? 64 : i == 205 ? 0 : 97);
    generation.push_back(257);
    scan_case c = scan_stream(0, generation, {});
    const uint64_t file_bits = (c.file.size() - 8) * 8;
    uint32_t predicted = c.start, control = 0;
    ASSERT_TRUE(probe.predict_generation(c.file.data(), file_bits, 300, predicted, control));
    EXPECT_EQ(predicted, c.start + 2746 + 10);
    EXPECT_EQ(control, 256u);
    uint32_t bit = c.start, codes = 0;
    ASSERT_TRUE(probe.scan_generation(c.file.data(), file_bits, bit, codes, control));
    EXPECT_EQ(codes, 100u);
    EXPECT_EQ(bit, c.start + 900 + 9);
}

// ---- Each condition of the hand-over, met on purpose ----

// Holds a thread back before it restores the chunk `pick` chooses, until
// the loop is about to wait for that chunk for the reason `until` (which
// it may be before the thread is held: the loop sees the chunk taken).
struct hold {
    std::mutex lock;
    std::condition_variable changed;
    std::function<bool(uint64_t sequence, uint64_t first_start)> pick;
    parallel_wait until = wait_for_next_chunk;
    uint64_t held = UINT64_MAX;
    std::set<uint64_t> waited_for;  // chunks the loop waited for, for until
    bool timed_out = false;
};
hold *the_hold;

void hold_restoring(uint64_t sequence, uint64_t first_start)
{
    std::unique_lock<std::mutex> guard(the_hold->lock);
    if (the_hold->held != UINT64_MAX || !the_hold->pick(sequence, first_start))
        return;
    the_hold->held = sequence;
    if (!the_hold->changed.wait_for(guard, std::chrono::seconds(20), [sequence] {
            return the_hold->waited_for.count(sequence) > 0;
        }))
        the_hold->timed_out = true;
}

void hold_waiting(uint64_t sequence, parallel_wait why)
{
    std::lock_guard<std::mutex> guard(the_hold->lock);
    if (why == the_hold->until) {
        the_hold->waited_for.insert(sequence);
        the_hold->changed.notify_all();
    }
}

// Decodes file on two threads, the loop restoring no chunk itself, a
// thread held back as h says.
probed_decode decode_holding(const bytes &file, hold &h)
{
    parallel_probe &probe = *probed().probe;
    the_hold = &h;
    probe.restoring = hold_restoring;
    probe.waiting = hold_waiting;
    probe.loop_leaves_chunks = true;
    probed_decode d = decode_probed(file, "2");
    probe.restoring = nullptr;
    probe.waiting = nullptr;
    probe.loop_leaves_chunks = false;
    return d;
}

// A chunk a thread restored whole goes back to that thread, which writes
// it into a regular restored file, where the loop left room for it; the
// file still only grows at its end, as the loop alone would write it: a
// reader following it never meets a hole (each write starts where the
// file ends, with the bytes the write before it carried). The writes are
// held back a little, so that the loop reaches the chunks it writes itself
// (the restored part of the one with the deepest generation, which no
// thread's window holds, and that generation) while a thread's write is
// pending.
// Into anything else (a device here), the loop writes every byte.
struct follower {
    std::string path;
    unsigned long writes = 0, holes = 0;
} the_follower;

void check_no_hole(uint64_t, uint64_t offset)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    struct stat st;
    the_follower.writes++;
    if (stat(the_follower.path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) != offset)
        the_follower.holes++;
}

TEST(parallel_probe, threads_write_their_chunks_in_order_into_a_regular_file)
{
    std::vector<uint32_t> codes = generations(24, threaded_size / 2, {3838, 900});
    const std::vector<uint32_t> deep = deepest_codes();
    codes.insert(codes.end(), deep.begin(), deep.end() - 1);
    const std::vector<uint32_t> more = generations(25, threaded_size / 2, {900, 3838});
    codes.insert(codes.end(), more.begin(), more.end());
    const bytes file = pack_codes(ended(codes));
    parallel_probe &probe = *probed().probe;
    probe.loop_leaves_chunks = true;
    probe.writing = check_no_hole;
    the_follower = follower{temp_path("probed.out")};
    probed_decode d = decode_probed(file, "2");
    EXPECT_EQ(d.result, 0);
    EXPECT_TRUE(d.restored == model_decode(file).restored);
    EXPECT_GT(d.counted.chunks_written_by_threads, 0u);
    EXPECT_EQ(the_follower.writes, d.counted.chunks_written_by_threads);
    EXPECT_EQ(the_follower.holes, 0u) << "a chunk was written where the file does not end";

    std::string code = temp_path("probed.lzw"), device = "/dev/null";
    write_file(code, file);
    unsigned long written = probe.chunks_written_by_threads;
    setenv("DECOMPRIMA_THREADS", "2", 1);
    EXPECT_EQ(probed().decomprima(&code[0], &device[0]), 0);
    unsetenv("DECOMPRIMA_THREADS");
    EXPECT_EQ(probe.chunks_written_by_threads, written);
    probe.loop_leaves_chunks = false;
    probe.writing = nullptr;
}

// The threads start before the restored file is opened (emptying a large
// one takes a while, and they restore meanwhile): a restored file that
// cannot be opened stops them, errno still the open's, and the next
// decode in the process starts afresh.
TEST(parallel_probe, a_restored_file_that_cannot_be_opened_stops_the_threads)
{
    const bytes file = pack_codes(ended(generations(26, threaded_size + (1 << 20), {3838})));
    std::string code = temp_path("probed.lzw"), nowhere = temp_path("no-such-dir/out");
    write_file(code, file);
    parallel_probe &probe = *probed().probe;
    const unsigned long started = probe.threads_started;
    setenv("DECOMPRIMA_THREADS", "2", 1);
    errno = 0;
    EXPECT_EQ(probed().decomprima(&code[0], &nowhere[0]), 2);
    EXPECT_EQ(errno, ENOENT);
    unsetenv("DECOMPRIMA_THREADS");
    EXPECT_EQ(probe.threads_started, started + 1);
    probed_decode d = decode_probed(code, "2");
    EXPECT_EQ(d.result, 0);
    EXPECT_TRUE(d.restored == model_decode(file).restored);
}

// The loop reaches a chunk whose thread is still restoring it: it waits,
// and takes the bytes once they are all there. The held chunk's slot has
// held an earlier chunk, whose bytes a loop that did not wait would take.
TEST(parallel_handover, the_loop_waits_for_a_chunk_still_being_restored)
{
    const bytes file = pack_codes(ended(generations(31, threaded_size + (1 << 20), {3838})));
    hold h;
    h.pick = [](uint64_t sequence, uint64_t) { return sequence == 5; };
    h.until = wait_for_next_chunk;
    probed_decode d = decode_holding(file, h);
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(h.held, 5u);
    EXPECT_FALSE(h.timed_out) << "the loop did not wait for the chunk";
    EXPECT_GT(d.counted.waits[wait_for_next_chunk], 0u);
    EXPECT_TRUE(d.restored == model_decode(file).restored);
}

// A chunk the loop decodes itself, because the chunk before was not wholly
// restored (a generation longer than a thread's window) and this one's
// thread is not done: its slot is filled again only once that thread is.
TEST(parallel_handover, a_passed_chunk_is_freed_once_its_thread_is_done)
{
    std::vector<uint32_t> codes = generations(32, threaded_size / 2, {3838});
    std::vector<uint32_t> deep = deepest_codes();
    codes.insert(codes.end(), deep.begin(), deep.end() - 1);
    // Generations from here on start after the deepest one's last byte.
    const uint64_t after_deep = (pack_codes(codes).size() - 1) * 8;
    std::vector<uint32_t> more = generations(33, threaded_size, {3838});
    codes.insert(codes.end(), more.begin(), more.end());
    const bytes file = pack_codes(ended(codes));
    hold h;
    h.pick = [after_deep](uint64_t, uint64_t first_start) { return first_start >= after_deep; };
    h.until = wait_for_passed_chunk;
    probed_decode d = decode_holding(file, h);
    EXPECT_EQ(d.result, 0);
    EXPECT_NE(h.held, UINT64_MAX);
    EXPECT_FALSE(h.timed_out) << "the loop freed a chunk a thread still restored ";
    EXPECT_GT(d.counted.waits[wait_for_passed_chunk], 0u);
    EXPECT_TRUE(d.restored == model_decode(file).restored);
}

// Generations of 300 codes, the scan foreseeing each from the one before;
// one of 100 codes whose foreseen end lands mid-code on bits that read as
// 256 (see a_wrong_prediction_may_land_mid_code_on_a_control_code), and
// every generation after it has, at the same place, 64 and 0: the scan goes
// on from the wrong end, generation after generation, beyond its chunk.
// The loop meets a chunk that does not start where it stands, drops the
// chunks and starts the scan again from its own position.
TEST(parallel_handover, a_chunk_not_starting_at_the_loop_is_dropped)
{
    std::mt19937 rng(34);
    std::vector<uint32_t> codes;
    auto planted = [&](uint32_t count) {
        codes.push_back(256);
        for (uint32_t i = 0; i < count; i++)
            codes.push_back(i == 204 ? 64 : i == 205 ? 0 : rng() % 64);
    };
    while (codes.size() < 600000)
        planted(300);
    add_generation(codes, rng, 100);
    while (codes.size() < 2400000)
        planted(300);
    const bytes file = pack_codes(ended(codes));
    ASSERT_GE(file.size(), threaded_size);
    probed_decode d = decode_probed(file, "2");
    EXPECT_EQ(d.result, 0);
    EXPECT_GT(d.counted.chunks_dropped, 0u);
    // The scan went astray a quarter into the file: the threads restored
    // most of it all the same, from the loop's position on.
    EXPECT_GT(d.counted.bytes_taken, d.restored.size() / 2);
    EXPECT_TRUE(d.restored == model_decode(file).restored);
}

// No generation as long as another: every prediction is wrong, and the
// threads still restore, and the loop never waits on the scan for long.
TEST(parallel_handover, generations_of_every_length_still_go_to_the_threads)
{
    std::vector<uint32_t> lengths;
    for (uint32_t g = 0; g < generation_codes_max - 1; g++)
        lengths.push_back(1 + g * 1543 % (generation_codes_max - 1));
    const bytes file = pack_codes(ended(generations(35, threaded_size, lengths)));
    probed_decode d = decode_probed(file, "2");
    EXPECT_EQ(d.result, 0);
    EXPECT_GT(d.counted.bytes_taken, d.restored.size() / 2);
    EXPECT_TRUE(d.restored == model_decode(file).restored);
}

}  // namespace
