// decomprima as its manual page describes it, where the table of cases
// (cli_test.cpp) does not look: --keep-partial after a restore that a
// signal ended, a code file that is one checksum trailer and nothing
// else, -m with a name that is only the suffix, and -m keeping the
// set-user-ID, set-group-ID and sticky bits of the code file's mode.
#include "support.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <regex>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

// The hash from xxHash's header, so that the trailer is made from its
// layout alone (decomprima-encode(1)).
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace {

const bytes abababa_codes = pack_codes({256, 'A', 'B', 258, 260, 257});

std::string fresh_dir(const std::string &name)
{
    std::string dir = temp_path(name);
    if (mkdir(dir.c_str(), 0700) != 0)
        throw std::runtime_error("cannot make " + dir);
    return dir;
}

// The tool run in dir, as a user in that directory runs it.
run_result run_tool_in(const std::string &dir, const std::string &arguments)
{
    return run_program(
        {"/bin/sh", "-c", "cd '" + dir + "' && exec '" DECOMPRIMA_CLI_PATH "' " + arguments});
}

// Writes a code stream that the decoder never gets to the end of: "a",
// then empty generations, which cost it time and restore nothing, for
// length bytes, then tail. Into the named pipe fifo, whose readers may
// come and go (a tool may open a code file to look at it before its
// restore reads it): the writer waits for the next one and goes on where
// the stream stood; or into fd, when fifo is empty (closing other_end,
// the pipe's read end). Ends when it has written all, or when killed.
pid_t start_long_writer(const std::string &fifo, int fd, int other_end, uint64_t length,
                        const bytes &tail)
{
    // 256 'a' and six more 256: eight 9-bit codes, nine whole bytes.
    const bytes unit = pack_codes({256, 'a', 256, 256, 256, 256, 256, 256});
    if (unit.size() != 9)
        throw std::runtime_error("the unit is not whole bytes");
    bytes block;
    while (block.size() < (1u << 16))
        block.insert(block.end(), unit.begin(), unit.end());
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    signal(SIGPIPE, SIG_IGN);
    alarm(120);
    if (other_end >= 0)
        close(other_end);
    if (!fifo.empty() && (fd = open(fifo.c_str(), O_WRONLY)) < 0)
        _exit(127);
    auto put = [fd](const uint8_t *data, size_t size) {
        for (size_t at = 0; at < size;) {
            ssize_t n = write(fd, data + at, size - at);
            if (n > 0)
                at += static_cast<size_t>(n);
            else if (errno == EPIPE)
                usleep(1000);  // no reader for now
            else if (errno != EINTR)
                _exit(127);
        }
    };
    for (uint64_t written = 0; written < length; written += block.size())
        put(block.data(), block.size());
    put(tail.data(), tail.size());
    _exit(0);
}

// A 24-byte trailer after codes, from its layout: the restored length and
// hash of restored, and the check over codes and the trailer's middle,
// xored with check_change.
bytes trailer_after(const bytes &codes, const bytes &restored, uint32_t check_change,
                    uint8_t magic_change = 0)
{
    bytes file = codes;
    file.insert(file.end(), {static_cast<uint8_t>(0x89 ^ magic_change), 0x4C, 0x5A, 0x57});
    auto put = [&file](uint64_t v, int n) {
        for (int i = 0; i < n; i++)
            file.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    put(restored.size(), 8);
    put(XXH3_64bits(restored.data(), restored.size()), 8);
    bytes checked = codes;
    checked.insert(checked.end(), file.end() - 16, file.end());
    put((XXH3_64bits(checked.data(), checked.size()) & 0xFFFFFFFFu) ^ check_change, 4);
    return file;
}

// --keep-partial keeps the bytes of a fatal stop (status 3, 4 or 5) of the
// library, and after status 6 what was restored. A restore ended by a
// signal is neither: here the CPU-time limit (ulimit -t) ends the restore
// of a code file that has no end, or whose end, a damaged trailer, comes
// long after the limit; whichever process was restoring, nothing appears
// under the restored name.
TEST(keep_partial, a_restore_ended_by_a_signal_leaves_no_restored_file)
{
    const std::string ended =
        "decomprima: (endless\\.lzw|standard input): restore ended by signal " +
        std::to_string(SIGXCPU) + " \\([0-9]+ bytes? restored before the fault, removed\\)\n";
    const std::string damaged =
        "decomprima: standard input: damaged code file \\(checksum "
        "mismatch, restored file removed\\)\n";
    const struct {
        const char *name;
        bool named_pipe;
        uint64_t length;
        bytes tail;
        std::set<int> statuses;
        std::string stderr_pattern;
    } rows[] = {
        {"endless_named_pipe", true, UINT64_MAX, {}, {128 + SIGXCPU}, "(" + ended + ")?"},
        // The trailer is known once the input has ended, and names the
        // file damaged (status 6), unless the tool ended with the restore.
        {"long_damaged_stream_on_standard_input",
         false,
         uint64_t{1} << 29,
         trailer_after({}, {}, 1),
         {128 + SIGXCPU, 6},
         "(" + ended + "|" + damaged + ")?"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::string dir = fresh_dir(std::string("cpu-limit-") + row.name),
                    err = temp_path(std::string(row.name) + ".stderr");
        int fds[2] = {-1, -1};
        if (row.named_pipe)
            ASSERT_EQ(mkfifo((dir + "/endless.lzw").c_str(), 0600), 0);
        else
            ASSERT_EQ(pipe(fds), 0);
        pid_t writer = start_long_writer(row.named_pipe ? dir + "/endless.lzw" : "", fds[1], fds[0],
                                         row.length, row.tail);
        if (fds[1] >= 0)
            close(fds[1]);
        std::fflush(nullptr);
        pid_t tool = fork();
        if (tool == 0) {
            int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            rlimit cpu{1, 3}, core{0, 0};
            if (err_fd < 0 || dup2(err_fd, 2) < 0 || (fds[0] >= 0 && dup2(fds[0], 0) < 0) ||
                chdir(dir.c_str()) != 0 || setrlimit(RLIMIT_CPU, &cpu) != 0 ||
                setrlimit(RLIMIT_CORE, &core) != 0)
                _exit(127);
            alarm(120);
            execl(DECOMPRIMA_CLI_PATH, DECOMPRIMA_CLI_PATH, "--keep-partial",
                  row.named_pipe ? "endless.lzw" : "-", "out", static_cast<char *>(nullptr));
            _exit(127);
        }
        if (fds[0] >= 0)
            close(fds[0]);
        int status = 0;
        waitpid(tool, &status, 0);
        kill(writer, SIGKILL);
        waitpid(writer, nullptr, 0);

        int exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        EXPECT_EQ(row.statuses.count(exit_status), 1u) << exit_status;
        EXPECT_FALSE(file_exists(dir + "/out"));
        // A tool that outlives the restore says what became of its bytes.
        bytes said = read_file(err);
        std::string text(said.begin(), said.end());
        EXPECT_TRUE(std::regex_match(text, std::regex(row.stderr_pattern))) << text;
    }
}

// A code file of exactly one damaged trailer, no codes before it, is a
// damaged code file like any other (the trailer is found at any length,
// its own included), never a bare stream that fails as invalid codes.
TEST(trailer_only, a_file_of_one_damaged_trailer_is_reported_as_damaged)
{
    const struct {
        const char *name;
        bytes file;
    } files[] = {
        {"check_changed.lzw", trailer_after({}, {}, 1)},
        {"magic_changed.lzw", trailer_after({}, {}, 0, 0x01)},
    };
    for (const auto &f : files) {
        SCOPED_TRACE(f.name);
        ASSERT_EQ(f.file.size(), 24u);
        std::string dir = fresh_dir(std::string("trailer-") + f.name);
        write_file(dir + "/" + f.name, f.file);
        const std::string damaged =
            "decomprima: " + std::string(f.name) + ": damaged code file (checksum mismatch)\n";
        for (const std::string &arguments :
             {std::string(f.name) + " out", "-t " + std::string(f.name),
              "-m " + std::string(f.name)}) {
            SCOPED_TRACE(arguments);
            run_result r = run_tool_in(dir, arguments);
            EXPECT_EQ(r.status, 6);
            EXPECT_EQ(r.stderr_bytes, damaged);
            EXPECT_EQ(directory_names(dir), std::set<std::string>{f.name});
        }
    }
}

// -m takes X.lzw to X: a name that is only the suffix names no X, in the
// working directory or any other, and is told so.
TEST(many_files, a_name_that_is_only_the_suffix_is_skipped)
{
    for (const char *name : {".lzw", "./.lzw"}) {
        for (const char *jobs : {"", "-j 2 "}) {
            SCOPED_TRACE(std::string(jobs) + name);
            std::string dir = fresh_dir(std::string("suffix-only") + (*jobs ? "-j" : "") +
                                        (name[0] == '.' && name[1] == '/' ? "-dot" : ""));
            write_file(dir + "/.lzw", abababa_codes);
            run_result r = run_tool_in(dir, std::string("-m ") + jobs + name);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.stderr_bytes, "decomprima: " + std::string(name) +
                                          ": no name before .lzw to restore to, skipped\n");
            EXPECT_EQ(directory_names(dir), std::set<std::string>{".lzw"});
        }
    }
}

std::string octal(mode_t mode)
{
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    return text;
}

// -m gives X the whole of X.lzw's mode: the set-user-ID, set-group-ID and
// sticky bits too, one file at a time or several at once.
TEST(many_files, special_mode_bits_follow_the_code_file)
{
    const mode_t modes[] = {04755, 02750, 01644, 06711, 07700};
    for (const char *jobs : {"-j 1", "-j 2"}) {
        SCOPED_TRACE(jobs);
        std::string dir = fresh_dir(std::string("special-modes-") + jobs[3]);
        std::string arguments = std::string("-m ") + jobs;
        for (mode_t mode : modes) {
            std::string name = std::to_string(mode) + ".lzw";
            write_file(dir + "/" + name, abababa_codes);
            ASSERT_EQ(chmod((dir + "/" + name).c_str(), mode), 0);
            arguments += " " + name;
        }
        run_result r = run_tool_in(dir, arguments);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.stderr_bytes, "");
        for (mode_t mode : modes) {
            std::string code = dir + "/" + std::to_string(mode) + ".lzw",
                        restored = dir + "/" + std::to_string(mode);
            struct stat code_st, restored_st;
            ASSERT_EQ(stat(code.c_str(), &code_st), 0);
            ASSERT_EQ(stat(restored.c_str(), &restored_st), 0) << restored;
            // The system may refuse a bit to the code file (set-group-ID
            // outside one's groups): the restored file has what it has.
            EXPECT_EQ(octal(restored_st.st_mode & 07777), octal(code_st.st_mode & 07777));
            EXPECT_TRUE(read_file(restored) == to_bytes("ABABABA"));
        }
    }
}

// A code file named as a named pipe (a FIFO, /dev/stdin on a pipe, a
// shell's <(...)) is checked against its trailer as standard input is: a
// damaged one is status 6, never wrong bytes with status 0.
TEST(trailer_pipe, a_named_pipe_is_checked_as_standard_input_is)
{
    // "ABABABA" with its trailer, one bit of a code changed: "AAAA".
    const bytes sound = trailer_after(abababa_codes, to_bytes("ABABABA"), 0);
    bytes damaged = sound;
    damaged[2] ^= 0x08;
    std::string dir = fresh_dir("named-pipe");
    write_file(dir + "/damaged.lzw", damaged);
    ASSERT_EQ(mkfifo((dir + "/pipe.lzw").c_str(), 0600), 0);
    const struct {
        const char *command, *name;
    } rows[] = {
        {"cat damaged.lzw | '" DECOMPRIMA_CLI_PATH "' - out", "standard input"},
        {"cat damaged.lzw > pipe.lzw & '" DECOMPRIMA_CLI_PATH "' pipe.lzw out", "pipe.lzw"},
        {"cat damaged.lzw | '" DECOMPRIMA_CLI_PATH "' /dev/stdin out", "/dev/stdin"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.command);
        run_result r =
            run_program({"/bin/sh", "-c", "cd '" + dir + "' || exit 99\n" + row.command});
        EXPECT_EQ(r.status, 6);
        EXPECT_EQ(r.stderr_bytes, "decomprima: " + std::string(row.name) +
                                      ": damaged code file (checksum mismatch, restored file "
                                      "removed)\n");
        EXPECT_FALSE(file_exists(dir + "/out"));
        std::remove((dir + "/out").c_str());
    }
}

}  // namespace
