// How decomprima() treats its host: paths that cannot be read or written,
// a host's mistakes (null paths, the code file as restored file, calls from
// several threads), pipes, small thread stacks, and the export list.
#include "lzw_encoder.h"
#include "support.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace {

const bytes worked_example = table_code_file("worked_example");         // "ABABABA"
const bytes above_next_free = table_code_file("code_above_next_free");  // "a", then status 4
const bytes previous_content = to_bytes("previous content");

char *c(const std::string &s) { return const_cast<char *>(s.c_str()); }

// Paths that cannot serve as code file: result 1, and the restored path
// is not created, or, if it exists, not emptied.
TEST(host_paths, unreadable_code_file_leaves_restored_path_untouched)
{
    std::string dir = temp_path("a_directory");
    mkdir(dir.c_str(), 0700);
    const std::string code_paths[] = {temp_path("missing.lzw"), dir};
    for (const std::string &code : code_paths) {
        SCOPED_TRACE(code);
        std::string fresh = temp_path("fresh.bin"), existing = temp_path("existing.bin");
        write_file(existing, previous_content);
        EXPECT_EQ(decode_in_child(code.c_str(), fresh.c_str()), returned(1));
        EXPECT_FALSE(file_exists(fresh));
        EXPECT_EQ(decode_in_child(code.c_str(), existing.c_str()), returned(1));
        EXPECT_EQ(read_file(existing), previous_content);
    }
}

TEST(host_paths, restored_file_that_cannot_be_created_gives_2)
{
    std::string code = temp_path("code.lzw");
    write_file(code, worked_example);
    EXPECT_EQ(decode_in_child(code.c_str(), temp_path("no/such/dir/out.bin").c_str()), returned(2));
    EXPECT_EQ(decode_in_child(code.c_str(), temp_dir().c_str()), returned(2));
    EXPECT_EQ(read_file(code), worked_example);
}

// A restored file that lost bytes is a failure, however small or large.
TEST(host_paths, restored_file_that_cannot_be_written_gives_2)
{
    std::string small = temp_path("small.lzw"), large = temp_path("large.lzw");
    write_file(small, worked_example);
    write_file(large, pack_codes(deepest_codes()));
    EXPECT_EQ(decode_in_child(small.c_str(), "/dev/full"), returned(2));
    EXPECT_EQ(decode_in_child(large.c_str(), "/dev/full"), returned(2));
    // An invalid code file still stops as invalid.
    std::string invalid = temp_path("invalid.lzw");
    write_file(invalid, above_next_free);
    EXPECT_EQ(decode_in_child(invalid.c_str(), "/dev/full"), fatal(4));
}

TEST(host_paths, dev_null_is_an_empty_code_file)
{
    std::string out = temp_path("out.bin");
    write_file(out, previous_content);
    EXPECT_EQ(decode_in_child("/dev/null", out.c_str()), returned(0));
    EXPECT_EQ(read_file(out), bytes{});
}

// An existing restored file holds only this decode's bytes, also after a
// fatal stop.
TEST(host_paths, existing_restored_file_is_replaced)
{
    std::string code = temp_path("code.lzw"), out = temp_path("out.bin");
    write_file(code, above_next_free);
    write_file(out, previous_content);
    EXPECT_EQ(decode_in_child(code.c_str(), out.c_str()), fatal(4));
    EXPECT_EQ(read_file(out), to_bytes("a"));
}

TEST(host_mistakes, null_paths)
{
    std::string code = temp_path("code.lzw"), out = temp_path("out.bin");
    write_file(code, worked_example);
    EXPECT_EQ(decode_in_child(nullptr, out.c_str()), returned(1));
    EXPECT_EQ(decode_in_child(nullptr, nullptr), returned(1));
    EXPECT_FALSE(file_exists(out));
    EXPECT_EQ(decode_in_child(code.c_str(), nullptr), returned(2));
    EXPECT_EQ(read_file(code), worked_example);
}

// "wb" on the code file itself would empty it before it is read.
TEST(host_mistakes, restored_path_naming_the_code_file_is_refused)
{
    std::string code = temp_path("code.lzw");
    std::string symlink_path = temp_path("symlink.lzw"), hardlink_path = temp_path("hardlink.lzw");
    write_file(code, worked_example);
    ASSERT_EQ(symlink(code.c_str(), symlink_path.c_str()), 0);
    ASSERT_EQ(link(code.c_str(), hardlink_path.c_str()), 0);
    std::string dotted = temp_dir() + "/./code.lzw";
    for (const std::string &restored : {code, dotted, symlink_path, hardlink_path}) {
        SCOPED_TRACE(restored);
        EXPECT_EQ(decode_in_child(code.c_str(), restored.c_str()), returned(2));
        EXPECT_EQ(read_file(code), worked_example);
    }
    // Read through the link, written to the target: the same file too.
    EXPECT_EQ(decode_in_child(symlink_path.c_str(), code.c_str()), returned(2));
    EXPECT_EQ(read_file(code), worked_example);
}

// Makes the named pipe fifo and decodes it into out in a child process,
// which exits with decomprima()'s result; a decode that still waits for
// bytes after seconds dies of SIGALRM.
pid_t decode_fifo_in_child(const std::string &fifo, const std::string &out, unsigned seconds)
{
    if (mkfifo(fifo.c_str(), 0600) != 0)
        throw std::runtime_error("mkfifo " + fifo);
    decomprima_fn decode = load_decomprima();
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(seconds);
        _exit(decode(c(fifo), c(out)));
    }
    return pid;
}

// A pipe decodes as a file does, and the decode ends at the end code even
// while the writer keeps the pipe open: nothing after it is read.
TEST(host_streams, pipe_whose_writer_stays_open_finishes_at_end_code)
{
    std::string fifo = temp_path("code.fifo"), out = temp_path("out.bin");
    pid_t pid = decode_fifo_in_child(fifo, out, 10);
    int fd = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, worked_example.data(), worked_example.size()),
              static_cast<ssize_t>(worked_example.size()));
    int status = 0;
    waitpid(pid, &status, 0);  // the write end is still open here
    close(fd);
    ASSERT_TRUE(WIFEXITED(status)) << "decode did not finish while the pipe stayed open";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(out), to_bytes("ABABABA"));
}

// A code file of a few megabytes arriving through a pipe in odd-sized
// writes with pauses: reads come back short at every place of a code and
// of the decoder's block, and the file is restored exactly.
TEST(host_streams, megabytes_through_a_pipe_in_odd_sized_writes_with_pauses)
{
    // Half nearly random bytes (about one code per byte, so the code file
    // is large), half a small vocabulary (long strings used again).
    std::mt19937 rng(2026);
    bytes input;
    while (input.size() < (3u << 20))
        input.push_back(static_cast<uint8_t>(rng() % 200));
    while (input.size() < (4u << 20)) {
        uint32_t word = rng() % 300;
        for (uint32_t k = 0; k < 3 + word % 9; k++)
            input.push_back(static_cast<uint8_t>('a' + (word * 7 + k * 13) % 26));
    }
    bytes code_file = encode_to_memory(input, lzw_level_default);
    ASSERT_GT(code_file.size(), 2u << 20);

    std::string fifo = temp_path("code.fifo"), out = temp_path("out.bin");
    pid_t pid = decode_fifo_in_child(fifo, out, 60);
    int fd = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const size_t pieces[] = {1, 3, 7, 509, 4093, 65521, 131071, 200003, 2, 131073};
    size_t at = 0;
    for (size_t n = 0; at < code_file.size(); n++) {
        size_t piece = std::min(pieces[n % std::size(pieces)], code_file.size() - at);
        ssize_t written = write(fd, code_file.data() + at, piece);
        ASSERT_GT(written, 0);
        at += static_cast<size_t>(written);
        if (n % 7 == 0)
            usleep(2000);  // the decoder finds the pipe empty
    }
    close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    bytes restored = read_file(out);
    EXPECT_EQ(restored.size(), input.size());
    EXPECT_TRUE(restored == input);
}

// Calls from several threads are serialized: each gets its own file.
TEST(host_threads, concurrent_calls_each_restore_their_own_file)
{
    decomprima_fn decode = load_decomprima();
    const int threads = 8;
    std::vector<std::string> codes, outs;
    std::vector<bytes> expected;
    for (int i = 0; i < threads; i++) {
        std::vector<uint32_t> list{256};
        for (int k = 0; k < 3000 + i * 50; k++)
            list.push_back(static_cast<uint32_t>((k * (i + 3)) % 256));
        list.push_back(257);
        codes.push_back(temp_path("code" + std::to_string(i)));
        outs.push_back(temp_path("out" + std::to_string(i)));
        write_file(codes.back(), pack_codes(list));
        expected.push_back(model_decode(pack_codes(list)).restored);
    }
    for (int round = 0; round < 5; round++) {
        std::vector<int> results(threads, -1);
        std::vector<std::thread> pool;
        for (int i = 0; i < threads; i++)
            pool.emplace_back([&, i] { results[i] = decode(c(codes[i]), c(outs[i])); });
        for (auto &t : pool)
            t.join();
        for (int i = 0; i < threads; i++) {
            EXPECT_EQ(results[i], 0);
            EXPECT_TRUE(read_file(outs[i]) == expected[i]) << "thread " << i;
        }
    }
}

// The longest string (3839 bytes) is emitted without deep recursion. Where
// the system's smallest thread stack is larger (128 KiB on aarch64), the
// thread gets that one.
TEST(host_threads, deepest_stream_on_a_64_KiB_stack)
{
    std::string code = temp_path("deepest.lzw"), out = temp_path("out.bin");
    write_file(code, pack_codes(deepest_codes()));
    struct job {
        decomprima_fn decode;
        std::string code, out;
        int result;
    } j{load_decomprima(), code, out, -1};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    size_t stack = 64 * 1024;
    if (stack < static_cast<size_t>(PTHREAD_STACK_MIN))
        stack = PTHREAD_STACK_MIN;
    ASSERT_EQ(pthread_attr_setstacksize(&attr, stack), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void *arg) -> void * {
                      auto *jp = static_cast<job *>(arg);
                      jp->result = jp->decode(c(jp->code), c(jp->out));
                      return nullptr;
                  },
                  &j),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(j.result, 0);
    EXPECT_TRUE(read_file(out) == bytes(deepest_generation_bytes, 'a'));
}

// Mappings of whole 2 MiB pages on a 2 MiB boundary that asked for such
// pages (MADV_HUGEPAGE, "hg" among their flags), which nothing else in the
// process asks for: under a sanitizer other mappings of such sizes come
// and go while the tests run.
int two_mib_pages()
{
    std::ifstream smaps("/proc/self/smaps");
    int count = 0;
    bool candidate = false;
    for (std::string line; std::getline(smaps, line);) {
        unsigned long from = 0, to = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2 &&
            line.find(':') > line.find(' ')) {
            candidate = to > from && (to - from) % (2ul << 20) == 0 && from % (2ul << 20) == 0;
        } else if (candidate && line.rfind("VmFlags:", 0) == 0) {
            if ((line + " ").find(" hg ") != std::string::npos)
                count++;
            candidate = false;
        }
    }
    return count;
}

// In a child, a fresh process with only the library's own mappings: loads
// the library from copy, loads times one after the other; each time
// restores each code file of restores into out and compares the bytes,
// checks that the process then holds one more mapping of 2 MiB pages
// (where the system has them: the x86-64 Linux machines this runs on do),
// and none once the library is unloaded. The exit status names the first
// check that failed (0: none).
int pages_held_while_loaded(const std::string &copy,
                            const std::vector<std::pair<std::string, bytes>> &restores,
                            const std::string &out, int loads, const char *threads)
{
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        if (threads != nullptr)
            setenv("DECOMPRIMA_THREADS", threads, 1);
        const int before = two_mib_pages();
        for (int load = 0; load < loads; load++) {
            void *library = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (library == nullptr)
                _exit(10);
            auto decode = reinterpret_cast<decomprima_fn>(dlsym(library, "decomprima"));
            for (const auto &[code, restored] : restores) {
                if (decode(c(code), c(out)) != 0)
                    _exit(11);
                if (read_file(out) != restored)
                    _exit(12);
            }
#if defined(__x86_64__)
            if (two_mib_pages() != before + 1)
                _exit(13);
#endif
            dlclose(library);
            if (two_mib_pages() != before)
                _exit(14);
        }
        _exit(0);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// A process's first restore from a code file of 8 KiB or more, on the
// calling thread alone, moves the output window into a 2 MiB page the
// library maps (on a virtual machine the first touches of 256 small pages
// cost more than the whole restore of a file of 64 KiB). Every later
// restore of the process uses it, small or large, as does a first restore
// that stops. Unloading the library gives the page back.
// Each process here loads a copy of the library, so that its first
// restore is the one this test makes.
TEST(library, a_first_large_restore_moves_the_window_into_a_page_of_its_own)
{
    const std::string copy = temp_path("fresh_copy.so");
    write_file(copy, read_file(DECOMPRIMA_LIBRARY_PATH));
    // Two deepest generations (11 KB of codes, 15 MB restored, the window
    // slid again and again), and the same with an invalid code late in
    // the second one.
    const std::vector<uint32_t> deep = deepest_codes(2);
    std::vector<uint32_t> stopping(deep.begin(), deep.end() - 1000);
    stopping.push_back(4095);
    const std::string large = temp_path("large.lzw"), small = temp_path("small.lzw"),
                      bad = temp_path("bad.lzw"), out = temp_path("out.bin");
    write_file(large, pack_codes(deep));
    write_file(small, worked_example);
    write_file(bad, pack_codes(stopping));
    ASSERT_GE(read_file(large).size(), 8u << 10);
    const bytes large_restored = model_decode(pack_codes(deep)).restored;

    // The page comes with the first large restore and serves the small
    // one after it; a second load of the library does the same again.
    const int failed = pages_held_while_loaded(
        copy, {{large, large_restored}, {small, to_bytes("ABABABA")}, {large, large_restored}}, out,
        2, nullptr);
    EXPECT_EQ(failed, 0) << "check " << failed << " failed";

    // A first restore that stops: its status, its message and every byte
    // before the invalid code, written from the window's page.
    const decode_result expected = model_decode(pack_codes(stopping));
    ASSERT_EQ(expected.how, fatal(4));
    const std::string err = temp_path("stderr.bin");
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        void *library = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            _exit(10);
        int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(err_fd, 2);
        reinterpret_cast<decomprima_fn>(dlsym(library, "decomprima"))(c(bad), c(out));
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 4);
    EXPECT_TRUE(read_file(err) == to_bytes(expected.how.stderr_bytes));
    EXPECT_TRUE(read_file(out) == expected.restored);
}

// A threaded restore's ring of windows lies in whole 2 MiB pages on 2 MiB
// boundaries (with its first and last megabytes in small pages, a fresh
// process restored 1.04x to 1.22x as slowly), kept for the process's next
// large restore and given back when the library is unloaded.
TEST(library, a_threaded_restore_keeps_its_ring_in_whole_2_MiB_pages)
{
    const std::string copy = temp_path("threaded_copy.so");
    write_file(copy, read_file(DECOMPRIMA_LIBRARY_PATH));
    // Nearly random bytes: about a code per byte, a code file above the
    // threads' threshold.
    std::mt19937 rng(18);
    bytes input(3u << 20);
    for (uint8_t &byte : input)
        byte = static_cast<uint8_t>(rng() % 200);
    const bytes code_file = encode_to_memory(input, lzw_level_default);
    ASSERT_GT(code_file.size(), 2u << 20);
    const std::string code = temp_path("threaded.lzw"), out = temp_path("out.bin");
    write_file(code, code_file);

    // The ring; a threaded restore keeps the library's window.
    const int failed = pages_held_while_loaded(copy, {{code, input}, {code, input}}, out, 1, "2");
    EXPECT_EQ(failed, 0) << "check " << failed << " failed";
}

// Only decomprima leaves the library; its state and helpers stay hidden.
// Every name the library defines, its internal ones included (the names
// below must be among them, so the check cannot pass on a library that
// lost its symbol table), must be out of a host's reach.
TEST(library, exports_only_decomprima)
{
    void *handle = library_handle();
    EXPECT_NE(dlsym(handle, "decomprima"), nullptr);
    run_result all =
        run_program({NM_PATH, "--defined-only", "--format=just-symbols", DECOMPRIMA_LIBRARY_PATH});
    ASSERT_EQ(all.status, 0) << all.stderr_bytes;
    std::set<std::string> defined;
    std::istringstream names(all.stdout_bytes);
    for (std::string name; std::getline(names, name);)
        defined.insert(name);
    for (const char *internal :
         {"dictionary", "index_dic", "source_file", "dest_file", "byte_stored_val", "output_window",
          "entry_span", "input_block", "_Z11lzwdecodingv", "_Z16init_dictionary1v"})
        EXPECT_EQ(defined.count(internal), 1u) << internal << " is not in the symbol table";
    for (const std::string &name : defined) {
#ifdef DECOMPRIMA_SANITIZED
        // UndefinedBehaviorSanitizer exports type descriptors (_ZTI...,
        // _ZTS...) for its checks; the shipped build has none.
        if (name.rfind("_ZTI", 0) == 0 || name.rfind("_ZTS", 0) == 0)
            continue;
#endif
        if (name != "decomprima") {
            EXPECT_EQ(dlsym(handle, name.c_str()), nullptr) << name << " leaks";
        }
    }
    run_result nm = run_program(
        {NM_PATH, "-D", "--defined-only", "--format=just-symbols", DECOMPRIMA_LIBRARY_PATH});
    ASSERT_EQ(nm.status, 0) << nm.stderr_bytes;
    std::string exported = nm.stdout_bytes;
#ifdef DECOMPRIMA_SANITIZED
    // UndefinedBehaviorSanitizer exports type descriptors (_ZTI..., _ZTS...)
    // for its checks; the shipped build has none.
    std::string kept;
    size_t start = 0, end;
    while ((end = exported.find('\n', start)) != std::string::npos) {
        std::string line = exported.substr(start, end - start + 1);
        if (line.rfind("_ZTI", 0) != 0 && line.rfind("_ZTS", 0) != 0)
            kept += line;
        start = end + 1;
    }
    exported = kept;
#endif
    EXPECT_EQ(exported, "decomprima\n");
}

// A host written in C (the command-line tool among them) must not have to
// load the C++ runtime for the library: here that costs a fresh process
// 1.5 to 2 ms, more than restoring a small file. An initializer that calls
// out from a noexcept function was enough to import its exception support.
#ifndef DECOMPRIMA_SANITIZED
TEST(library, imports_nothing_from_the_cxx_runtime)
{
    run_result nm = run_program(
        {NM_PATH, "-D", "--undefined-only", "--format=just-symbols", DECOMPRIMA_LIBRARY_PATH});
    ASSERT_EQ(nm.status, 0) << nm.stderr_bytes;
    ASSERT_NE(nm.stdout_bytes.find("@GLIBC_"), std::string::npos) << "no versioned imports listed";
    std::istringstream names(nm.stdout_bytes);
    for (std::string name; std::getline(names, name);) {
        EXPECT_EQ(name.find("@CXXABI_"), std::string::npos) << name;
        EXPECT_EQ(name.find("@GLIBCXX_"), std::string::npos) << name;
    }
}
#endif

}  // namespace
