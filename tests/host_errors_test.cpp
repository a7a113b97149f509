// What a host sees when decomprima() refuses its paths or cannot write the
// restored file: the result and errno, as the manual page lists them, and
// /dev/null, which is no file to protect, as both paths at once.
#include "code_format.h"
#include "support.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

namespace {

char *c(const std::string &s) { return const_cast<char *>(s.c_str()); }

// "ABABABA".
const bytes worked_example = pack_codes({256, 'A', 'B', 258, 260, 257});

// A refusal returns before anything is decoded, so the call is made in
// this process, whose errno is then the host's.
struct call_result {
    int result;
    int error;
};

call_result call(const char *code, const char *restored)
{
    decomprima_fn decode = load_decomprima();
    errno = 0;
    int result = decode(const_cast<char *>(code), const_cast<char *>(restored));
    return {result, errno};
}

bool operator==(const call_result &a, const call_result &b)
{
    return a.result == b.result && a.error == b.error;
}

std::ostream &operator<<(std::ostream &os, const call_result &r)
{
    return os << "result " << r.result << ", errno " << r.error << " (" << std::strerror(r.error)
              << ")";
}

// A null path, or a restored path naming the code file, is the host's
// mistake: EINVAL, whatever the system calls before it left in errno.
TEST(host_errno, refusals_of_the_host_s_paths_give_EINVAL)
{
    std::string code = temp_path("code.lzw"), out = temp_path("out.bin");
    std::string symlink_path = temp_path("symlink.lzw"), hardlink_path = temp_path("hardlink.lzw");
    write_file(code, worked_example);
    ASSERT_EQ(symlink(code.c_str(), symlink_path.c_str()), 0);
    ASSERT_EQ(link(code.c_str(), hardlink_path.c_str()), 0);
    const struct {
        const char *code, *restored;
        call_result expected;
    } rows[] = {
        {nullptr, out.c_str(), {1, EINVAL}},
        {nullptr, nullptr, {1, EINVAL}},
        {code.c_str(), nullptr, {2, EINVAL}},
        {code.c_str(), code.c_str(), {2, EINVAL}},
        {code.c_str(), symlink_path.c_str(), {2, EINVAL}},
        {code.c_str(), hardlink_path.c_str(), {2, EINVAL}},
        {symlink_path.c_str(), code.c_str(), {2, EINVAL}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.code ? row.code : "NULL") + " -> " +
                     (row.restored ? row.restored : "NULL"));
        EXPECT_EQ(call(row.code, row.restored), row.expected);
        EXPECT_EQ(read_file(code), worked_example);
    }
    EXPECT_FALSE(file_exists(out));
}

// /dev/null as both paths is one file, but a device that loses nothing
// when opened for writing: an empty code file restored, not a refusal.
TEST(host_errno, dev_null_into_dev_null_is_restored)
{
    EXPECT_EQ(decode_in_child("/dev/null", "/dev/null"), returned(0));
    EXPECT_EQ(call("/dev/null", "/dev/null").result, 0);
}

// Generations of literals, until the code file reaches code_bytes and the
// restored bytes, which restored receives, a whole number of 64 KiB
// blocks.
bytes literal_generations(size_t code_bytes, bytes &restored)
{
    std::vector<uint32_t> codes;
    size_t bits = 0;
    for (;;) {
        uint32_t count = generation_codes_max;
        if (bits >= code_bytes * 8) {
            size_t rest = (65536 - restored.size() % 65536) % 65536;
            if (rest == 0)
                break;
            count = static_cast<uint32_t>(std::min<size_t>(rest, count));
        }
        codes.push_back(256);
        bits += 9;
        for (uint32_t i = 0; i < count; i++) {
            uint32_t byte = 'a' + (i * 7 + codes.size()) % 26;
            codes.push_back(byte);
            restored.push_back(static_cast<uint8_t>(byte));
            bits += code_width(generation_next(i));
        }
    }
    codes.push_back(257);
    return pack_codes(codes);
}

// decomprima(code, restored) in a child under a file-size limit, with
// SIGXFSZ ignored so that the write fails with EFBIG instead of ending
// the process, and DECOMPRIMA_THREADS at threads.
call_result call_with_size_limit(const std::string &code, const std::string &restored, rlim_t limit,
                                 int threads)
{
    decomprima_fn decode = load_decomprima();
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("no pipe");
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        setenv("DECOMPRIMA_THREADS", std::to_string(threads).c_str(), 1);
        signal(SIGXFSZ, SIG_IGN);
        rlimit size{limit, limit};
        if (setrlimit(RLIMIT_FSIZE, &size) != 0)
            _exit(127);
        call_result r{};
        errno = 0;
        r.result = decode(c(code), c(restored));
        r.error = errno;
        _exit(write(fds[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r) ? 0 : 127);
    }
    close(fds[1]);
    call_result r{-1, 0};
    ssize_t n = read(fds[0], &r, sizeof r);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (n != static_cast<ssize_t>(sizeof r) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the decode did not return");
    return r;
}

// A code file large enough for the threads, whose restored file meets a
// file-size limit early or late: whichever thread makes the write that
// fails, and whichever makes the writes after it, the host learns of it,
// and the restored file holds nothing but restored bytes. With eight
// threads on a few cores the writes past the limit are mostly the
// workers' own, and none is left for the end when the restored bytes are
// whole 64 KiB blocks: then only the workers can report the failure.
TEST(host_write_errors, a_file_size_limit_fails_the_restore_on_any_thread_count)
{
    bytes restored;
    const bytes file = literal_generations(3u << 20, restored);
    ASSERT_GE(file.size(), 2u << 20);  // the threads' threshold
    std::string code = temp_path("large.lzw"), out = temp_path("large.out");
    write_file(code, file);
    const size_t size = restored.size();
    for (int threads : {1, 2, 8})
        for (size_t limit : {size / 3, size - 200000, size - 20000, size - 1}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, limit " + std::to_string(limit) +
                         " of " + std::to_string(size));
            EXPECT_EQ(call_with_size_limit(code, out, limit, threads), (call_result{2, EFBIG}));
            bytes written = read_file(out);
            EXPECT_LE(written.size(), limit);
            EXPECT_TRUE(std::equal(written.begin(), written.end(), restored.begin()));
        }
    // Without the limit the same file restores whole.
    EXPECT_EQ(call_with_size_limit(code, out, RLIM_INFINITY, 8).result, 0);
    EXPECT_TRUE(read_file(out) == restored);
}

// A worker's failed write fails its own restore only: the next calls in
// the same process, with room to write, restore and say so, on one thread
// (a small code file) and on several.
TEST(host_write_errors, a_failed_threaded_write_fails_that_restore_alone)
{
    bytes restored;
    const bytes file = literal_generations(3u << 20, restored);
    std::string code = temp_path("large.lzw"), out = temp_path("large.out");
    std::string small_code = temp_path("small.lzw"), small_out = temp_path("small.out");
    write_file(code, file);
    write_file(small_code, worked_example);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        setenv("DECOMPRIMA_THREADS", "2", 1);
        signal(SIGXFSZ, SIG_IGN);
        // A soft limit, which the child may lift again.
        rlimit size{restored.size() / 3, RLIM_INFINITY};
        if (setrlimit(RLIMIT_FSIZE, &size) != 0)
            _exit(127);
        call_result r[3];
        r[0] = call(code.c_str(), out.c_str());
        size.rlim_cur = RLIM_INFINITY;
        if (setrlimit(RLIMIT_FSIZE, &size) != 0)
            _exit(127);
        r[1] = call(small_code.c_str(), small_out.c_str());
        r[2] = call(code.c_str(), out.c_str());
        _exit(write(fds[1], r, sizeof r) == static_cast<ssize_t>(sizeof r) ? 0 : 127);
    }
    close(fds[1]);
    call_result r[3] = {};
    ssize_t n = read(fds[0], r, sizeof r);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_EQ(n, static_cast<ssize_t>(sizeof r));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(r[0], (call_result{2, EFBIG}));
    EXPECT_EQ(r[1].result, 0);
    EXPECT_TRUE(read_file(small_out) == bytes({'A', 'B', 'A', 'B', 'A', 'B', 'A'}));
    EXPECT_EQ(r[2].result, 0);
    EXPECT_TRUE(read_file(out) == restored);
}

}  // namespace
