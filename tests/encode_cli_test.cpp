// decomprima-encode's many-file forms (-m, -r, -k/--rm, -q/-v), -c and
// the option checks of each form, run as a user runs them: a table of
// cases, each starting from a small tree of files, links, FIFOs and
// directories, checked for the exit status, the exact bytes on stderr and
// stdout, and the whole tree afterwards. Then what a code file and a
// restored file keep of their source: permission bits, times, owner and
// group, and a temporary file that no one else may read.
#include "support.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A tree as a map from paths to what they hold: a regular file's bytes,
// "-> target" for a symbolic link, fifo for a FIFO; a directory is a path
// ending in '/'.
using tree = std::map<std::string, std::string>;
const std::string fifo = "(fifo)";

// What decomprima-encode writes for "ABABABA": its codes and the checksum
// trailer.
const std::string abababa = "ABABABA";
const std::string abababa_checked = std::string("\x80\x10\x48\x50\x28\x24\x04", 7) +
                                    std::string(
                                        "\x89LZW\x07\0\0\0\0\0\0\0"
                                        "\xe0\x31\xdf\xa1\xad\x78\x12\x17\xe2\x07\x6e\x84",
                                        24);
const std::string notes = "my notes\n";

void make_tree(const std::string &dir, const tree &t)
{
    for (const auto &[path, content] : t) {
        std::string full = dir + "/" + path;
        int made = 0;
        if (path.back() == '/')
            made = mkdir(full.c_str(), 0755);
        else if (content.rfind("-> ", 0) == 0)
            made = symlink(content.substr(3).c_str(), full.c_str());
        else if (content == fifo)
            made = mkfifo(full.c_str(), 0644);
        else
            write_file(full, to_bytes(content));
        if (made != 0)
            throw std::runtime_error("cannot make " + full);
    }
}

void read_tree(const std::string &dir, const std::string &prefix, tree &t)
{
    for (const std::string &name : directory_names(dir + "/" + prefix)) {
        std::string path = prefix + name, full = dir + "/" + path;
        struct stat st;
        if (lstat(full.c_str(), &st) != 0)
            throw std::runtime_error("cannot stat " + full);
        if (S_ISDIR(st.st_mode)) {
            t[path + "/"] = "";
            read_tree(dir, path + "/", t);
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = readlink(full.c_str(), target, sizeof target);
            t[path] = "-> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
        } else if (S_ISFIFO(st.st_mode)) {
            t[path] = fifo;
        } else {
            bytes b = read_file(full);
            t[path] = std::string(b.begin(), b.end());
        }
    }
}

tree read_tree(const std::string &dir)
{
    tree t;
    read_tree(dir, "", t);
    return t;
}

struct how {
    const char *stdin_path = "/dev/null";  // in dir, where relative
    int umask_bits = 022;
    long file_size_limit = 0;  // bytes, as ulimit -f sets it; 0: none
    uid_t uid = 0;             // run as uid and gid (by root), where not 0
    gid_t gid = 0;
};

// Runs a tool in dir; args[0] names it ("decomprima" or
// "decomprima-encode").
run_result run_in(const std::string &dir, std::vector<std::string> args, const how &h = {})
{
    args[0] = args[0] == "decomprima" ? DECOMPRIMA_CLI_PATH : DECOMPRIMA_ENCODE_PATH;
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::string out_path = temp_path("run.stdout"), err_path = temp_path("run.stderr");
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(dir.c_str()) != 0)
            _exit(127);
        int in = open(h.stdin_path, O_RDONLY);
        if (in < 0 || dup2(in, 0) < 0)
            _exit(127);
        umask(static_cast<mode_t>(h.umask_bits));
        rlimit limit{static_cast<rlim_t>(h.file_size_limit),
                     static_cast<rlim_t>(h.file_size_limit)};
        if (h.file_size_limit > 0 && setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(127);
        if (h.uid != 0 && (setgroups(0, nullptr) != 0 || setgid(h.gid) != 0 || setuid(h.uid) != 0))
            _exit(127);
        alarm(60);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return wait_for_run(pid, out_path, err_path);
}

// Whether the tool can run as another user here: the test runs as root,
// and the build lies where others may reach it.
bool runs_as_another_user(uid_t uid, gid_t gid)
{
    if (geteuid() != 0)
        return false;
    pid_t pid = fork();
    if (pid == 0)
        _exit(setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0 &&
                      access(DECOMPRIMA_ENCODE_PATH, X_OK) == 0
                  ? 0
                  : 1);
    int status = 1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::string> words(const std::string &command)
{
    std::vector<std::string> w;
    size_t start = 0;
    while (start < command.size()) {
        size_t end = command.find(' ', start);
        if (end == std::string::npos)
            end = command.size();
        if (end > start)
            w.push_back(command.substr(start, end - start));
        start = end + 1;
    }
    return w;
}

struct encode_case {
    const char *name;
    const char *command;
    tree before;
    int status;
    std::string stderr_bytes;
    tree after;
    std::string stdout_bytes = "";
    how run = {};
};

std::ostream &operator<<(std::ostream &os, const encode_case &c) { return os << c.name; }

tree with(tree t, const tree &changes, const std::vector<std::string> &removed = {})
{
    for (const auto &[path, content] : changes)
        t[path] = content;
    for (const std::string &path : removed)
        t.erase(path);
    return t;
}

const tree two{{"a.txt", abababa}, {"b.txt", abababa}};
const tree two_encoded =
    with(two, {{"a.txt.lzw", abababa_checked}, {"b.txt.lzw", abababa_checked}});
const tree two_replaced{{"a.txt.lzw", abababa_checked}, {"b.txt.lzw", abababa_checked}};

// One of each thing -m meets: a file it encodes, one whose code file
// exists, a code file, a symbolic link, a FIFO, a directory, a name that
// is not there.
const tree assorted{{"a.txt", abababa}, {"b.txt", abababa},    {"b.txt.lzw", notes},
                    {"c.lzw", notes},   {"link", "-> a.txt"},  {"fifo", fifo},
                    {"dir/", ""},       {"dir/d.txt", abababa}};
const std::string assorted_failures =
    "decomprima-encode: cannot read input 'missing': No such file or directory\n"
    "decomprima-encode: code file 'b.txt.lzw' exists; use -f to overwrite\n";
const std::string assorted_skips =
    "decomprima-encode: c.lzw: already ends in .lzw, skipped\n"
    "decomprima-encode: link: a symbolic link, skipped\n"
    "decomprima-encode: fifo: not a regular file, skipped\n"
    "decomprima-encode: dir: a directory, skipped (-r encodes its files)\n";

// A tree with a hidden file, a nested directory, an empty one, a code file
// and a symbolic link.
const tree nested{{"t/", ""},
                  {"t/.hidden", abababa},
                  {"t/x.txt", abababa},
                  {"t/sub/", ""},
                  {"t/sub/y.txt", abababa},
                  {"t/sub/z.lzw", notes},
                  {"t/sub/link", "-> ../x.txt"},
                  {"t/sub/empty/", ""}};
const tree nested_encoded{{"t/", ""},
                          {"t/.hidden.lzw", abababa_checked},
                          {"t/x.txt.lzw", abababa_checked},
                          {"t/sub/", ""},
                          {"t/sub/y.txt.lzw", abababa_checked},
                          {"t/sub/z.lzw", notes},
                          {"t/sub/link", "-> ../x.txt"},
                          {"t/sub/empty/", ""}};

std::string noise()
{
    std::string s;
    uint32_t x = 12345;
    for (int i = 0; i < 100000; i++) {
        x = x * 1103515245 + 12345;
        s.push_back(static_cast<char>(x >> 24));
    }
    return s;
}
const tree big{{"big", noise()}};

const char usage_many[] =
    "Usage: decomprima-encode -m [-r] [-k | --rm] [-f] [-q | -v] "
    "[-1 ... -9 | --fast | --best] [--no-check] FILE...; "
    "see 'decomprima-encode --help'\n";
const char usage_stdout[] =
    "Usage: decomprima-encode -c [-f] [-1 ... -9 | --fast | --best] "
    "[--no-check] INPUT; see 'decomprima-encode --help'\n";

// clang-format off
const encode_case cases[] = {
    // name, command, tree before, status, stderr, tree after[, stdout, how]
    {"many_encodes_each_beside_it_and_keeps_it", "decomprima-encode -m a.txt b.txt", two,
     0, "", two_encoded},
    {"many_keep_is_the_default", "decomprima-encode --many --keep a.txt b.txt", two,
     0, "", two_encoded},
    {"many_rm_removes_each_input", "decomprima-encode -m --rm a.txt b.txt", two,
     0, "", two_replaced},
    {"many_last_of_rm_and_keep_counts", "decomprima-encode -m --rm -k a.txt b.txt", two,
     0, "", two_encoded},
    {"many_last_of_keep_and_rm_counts", "decomprima-encode -m -k --rm a.txt b.txt", two,
     0, "", two_replaced},
    {"many_names_each_failure_and_skip_and_goes_on",
     "decomprima-encode -m --rm missing a.txt b.txt c.lzw link fifo dir", assorted,
     2, assorted_failures + assorted_skips,
     with(assorted, {{"a.txt.lzw", abababa_checked}}, {"a.txt"})},
    {"many_quiet_says_nothing_of_skips", "decomprima-encode -m -q missing a.txt b.txt c.lzw link "
                                         "fifo dir", assorted,
     2, assorted_failures, with(assorted, {{"a.txt.lzw", abababa_checked}})},
    {"many_force_replaces_a_code_file", "decomprima-encode -m -f --rm b.txt",
     {{"b.txt", abababa}, {"b.txt.lzw", notes}},
     0, "", {{"b.txt.lzw", abababa_checked}}},
    {"many_verbose_line_per_file", "decomprima-encode -m --no-check -q -v --rm empty",
     {{"empty", ""}},
     0, "decomprima-encode: empty: 0 bytes, 0 code bytes in 'empty.lzw', input removed\n",
     {{"empty.lzw", ""}}},
    {"many_verbose_with_ratio", "decomprima-encode -mv a.txt", {{"a.txt", abababa}},
     0, "decomprima-encode: a.txt: 7 bytes, 31 code bytes (442.9%) in 'a.txt.lzw'\n",
     {{"a.txt", abababa}, {"a.txt.lzw", abababa_checked}}},
    {"many_failed_write_keeps_the_input", "decomprima-encode -m --rm big", big,
     2, "decomprima-encode: cannot write code file 'big.lzw': File too large\n", big, "",
     [] { how h; h.file_size_limit = 4096; return h; }()},
    {"many_code_file_is_the_input", "decomprima-encode -m --rm a.txt",
     {{"a.txt", abababa}, {"a.txt.lzw", "-> a.txt"}},
     2, "decomprima-encode: code file 'a.txt.lzw' is the input file itself\n",
     {{"a.txt", abababa}, {"a.txt.lzw", "-> a.txt"}}},

    {"many_rm_keeps_an_input_whose_codes_went_to_a_device", "decomprima-encode -m --rm a.txt",
     {{"a.txt", abababa}, {"a.txt.lzw", "-> /dev/null"}},
     2, "decomprima-encode: code file 'a.txt.lzw' is not a regular file; input 'a.txt' kept\n",
     {{"a.txt", abababa}, {"a.txt.lzw", "-> /dev/null"}}},

    {"recursive_encodes_a_tree_in_name_order", "decomprima-encode -m -r --rm -v t", nested,
     2, "decomprima-encode: t/.hidden: 7 bytes, 31 code bytes (442.9%) in 't/.hidden.lzw', "
        "input removed\n"
        "decomprima-encode: t/sub/link: a symbolic link, skipped\n"
        "decomprima-encode: t/sub/y.txt: 7 bytes, 31 code bytes (442.9%) in 't/sub/y.txt.lzw', "
        "input removed\n"
        "decomprima-encode: t/x.txt: 7 bytes, 31 code bytes (442.9%) in 't/x.txt.lzw', "
        "input removed\n",
     nested_encoded},
    {"recursive_again_encodes_nothing_and_quiet_skips", "decomprima-encode -m -r -q t/ ",
     nested_encoded,
     2, "", nested_encoded},
    {"recursive_takes_files_too", "decomprima-encode -m -r a.txt", two,
     0, "", with(two, {{"a.txt.lzw", abababa_checked}})},
    {"recursive_names_a_directory_it_cannot_read", "decomprima-encode -m -r t", nested,
     1, "decomprima-encode: cannot read directory 't/sub': Permission denied\n",
     with(nested, {{"t/.hidden.lzw", abababa_checked}, {"t/x.txt.lzw", abababa_checked}}),
     "", [] { how h; h.uid = 4242; h.gid = 4242; return h; }()},

    {"stdout_writes_the_codes", "decomprima-encode -c a.txt", two,
     0, "", two, abababa_checked},
    {"stdout_from_stdin", "decomprima-encode --stdout -", two,
     0, "", two, abababa_checked, [] { how h; h.stdin_path = "a.txt"; return h; }()},

    {"recursive_only_with_many", "decomprima-encode -r a.txt a.txt.lzw", two,
     64, "decomprima-encode: -r goes only with -m; see 'decomprima-encode --help'\n", two},
    {"rm_only_with_many", "decomprima-encode a.txt a.txt.lzw --rm", two,
     64, "decomprima-encode: --rm goes only with -m; see 'decomprima-encode --help'\n", two},
    {"keep_only_with_many", "decomprima-encode -k a.txt a.txt.lzw", two,
     64, "decomprima-encode: -k goes only with -m; see 'decomprima-encode --help'\n", two},
    {"verbose_only_with_many", "decomprima-encode -c -v a.txt", two,
     64, "decomprima-encode: -v goes only with -m; see 'decomprima-encode --help'\n", two},
    {"quiet_only_with_many", "decomprima-encode --quiet -c a.txt", two,
     64, "decomprima-encode: --quiet goes only with -m; see 'decomprima-encode --help'\n", two},
    {"stdout_and_many_apart", "decomprima-encode -mc a.txt", two,
     64, "decomprima-encode: -c and -m do not go together; see 'decomprima-encode --help'\n",
     two},
    {"many_needs_a_file", "decomprima-encode -m -r", two, 64, usage_many, two},
    {"stdout_needs_an_input", "decomprima-encode -c", two, 64, usage_stdout, two},
    {"stdout_takes_one_input", "decomprima-encode -c a.txt b.txt", two, 64, usage_stdout, two},
};
// clang-format on

class encoder_many : public ::testing::TestWithParam<encode_case> {};

TEST_P(encoder_many, case)
{
    const encode_case &c = GetParam();
    if (c.run.uid != 0 && !runs_as_another_user(c.run.uid, c.run.gid))
        GTEST_SKIP() << "runs the tool as another user: root, and a build others may run";
    std::string dir = temp_path("files");
    mkdir(dir.c_str(), 0755);
    make_tree(dir, c.before);
    if (c.run.uid != 0) {
        // The tool's user may write in the tree, but not read t/sub.
        if (chown(dir.c_str(), c.run.uid, c.run.gid) != 0 ||
            chown((dir + "/t").c_str(), c.run.uid, c.run.gid) != 0 ||
            chmod((dir + "/t/sub").c_str(), 0700) != 0)
            FAIL() << "cannot prepare " << dir;
        for (const char *file : {"/t/.hidden", "/t/x.txt"})
            if (chown((dir + file).c_str(), c.run.uid, c.run.gid) != 0)
                FAIL() << "cannot prepare " << dir;
    }

    run_result r = run_in(dir, words(c.command), c.run);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.stderr_bytes, c.stderr_bytes);
    EXPECT_EQ(r.stdout_bytes, c.stdout_bytes);
    EXPECT_EQ(read_tree(dir), c.after);
}

INSTANTIATE_TEST_SUITE_P(table, encoder_many, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

struct stat stat_of(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        throw std::runtime_error("cannot stat " + path);
    return st;
}

bool same_time(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A code file takes its input's permission bits (the special ones
// included) and access and modification times, whatever the umask, in
// the two-operand form and under -m; decomprima -m gives the restored file
// the code file's bits and modification time in turn.
TEST(encoder_attributes, mode_and_times_round_trip)
{
    const mode_t modes[] = {0600, 0640, 0755, 0444, 0700, 04755, 02755, 01644};
    const timespec accessed{1000000000, 5}, modified{1234567890, 123456789};
    for (int umask_bits : {077, 0}) {
        std::string dir = temp_path("modes-" + std::to_string(umask_bits));
        mkdir(dir.c_str(), 0755);
        std::vector<std::string> many{"decomprima-encode", "-m"}, restore{"decomprima", "-m"};
        for (mode_t mode : modes) {
            SCOPED_TRACE(std::to_string(mode) + " under umask " + std::to_string(umask_bits));
            const std::string name = std::to_string(mode);
            for (const std::string &input : {name + ".two", name + ".many"}) {
                std::string path = dir + "/" + input;
                write_file(path, to_bytes(abababa));
                ASSERT_EQ(chmod(path.c_str(), mode), 0);
                const timespec times[2] = {accessed, modified};
                ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
                restore.push_back(input + ".lzw");
            }
            how h;
            h.umask_bits = umask_bits;
            EXPECT_EQ(
                run_in(dir, {"decomprima-encode", name + ".two", name + ".two.lzw"}, h).status, 0);
            many.push_back(name + ".many");
        }
        how h;
        h.umask_bits = umask_bits;
        run_result r = run_in(dir, many, h);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.stderr_bytes, "");
        for (mode_t mode : modes)
            for (const char *form : {".two", ".many"}) {
                std::string input = dir + "/" + std::to_string(mode) + form;
                SCOPED_TRACE(input + " under umask " + std::to_string(umask_bits));
                struct stat code = stat_of(input + ".lzw");
                EXPECT_EQ(code.st_mode & 07777, mode);
                EXPECT_TRUE(same_time(code.st_mtim, modified));
                EXPECT_TRUE(same_time(code.st_atim, accessed));
                EXPECT_EQ(read_file(input + ".lzw"), to_bytes(abababa_checked));
                ASSERT_EQ(std::remove(input.c_str()), 0);
            }

        r = run_in(dir, restore, h);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.stderr_bytes, "");
        for (mode_t mode : modes)
            for (const char *form : {".two", ".many"}) {
                std::string restored = dir + "/" + std::to_string(mode) + form;
                SCOPED_TRACE(restored + " under umask " + std::to_string(umask_bits));
                struct stat st = stat_of(restored);
                EXPECT_EQ(st.st_mode & 07777, mode);
                EXPECT_TRUE(same_time(st.st_mtim, modified));
                EXPECT_EQ(read_file(restored), to_bytes(abababa));
            }
    }
}

// What has no file for its source is made as any new file: the umask's
// bits and the time of the run; so is the two-operand restore's file.
TEST(encoder_attributes, new_files_without_a_source)
{
    std::string dir = temp_path("sourceless");
    mkdir(dir.c_str(), 0755);
    write_file(dir + "/a.txt", to_bytes(abababa));
    chmod((dir + "/a.txt").c_str(), 0600);
    const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    utimensat(AT_FDCWD, (dir + "/a.txt").c_str(), old_times, 0);
    how h;
    h.umask_bits = 027;
    h.stdin_path = "a.txt";
    const time_t started = time(nullptr);
    EXPECT_EQ(run_in(dir, {"decomprima-encode", "-", "code.lzw"}, h).status, 0);
    struct stat code = stat_of(dir + "/code.lzw");
    EXPECT_EQ(code.st_mode & 07777, 0640u);
    EXPECT_GE(code.st_mtim.tv_sec, started);

    chmod((dir + "/code.lzw").c_str(), 0600);
    EXPECT_EQ(run_in(dir, {"decomprima", "code.lzw", "out.txt"}, h).status, 0);
    struct stat out = stat_of(dir + "/out.txt");
    EXPECT_EQ(out.st_mode & 07777, 0640u);
    EXPECT_GE(out.st_mtim.tv_sec, started);
}

// A tool writing from a pipe that this test holds open, in dir; preload,
// if not null, is loaded into it.
pid_t start_on_pipe(const std::string &dir, std::vector<std::string> args, int *write_fd,
                    const char *preload = nullptr)
{
    args[0] = args[0] == "decomprima" ? DECOMPRIMA_CLI_PATH : DECOMPRIMA_ENCODE_PATH;
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("no pipe");
    pid_t pid = fork();
    if (pid == 0) {
        if (dup2(fds[0], 0) < 0 || chdir(dir.c_str()) != 0)
            _exit(127);
        close(fds[1]);
        umask(022);
        alarm(60);
        if (preload != nullptr)
            setenv("LD_PRELOAD", preload, 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[0]);
    *write_fd = fds[1];
    return pid;
}

// While a tool writes a new file, that file is its owner's alone, even
// where the umask would let others read it; it takes its bits once
// complete. An unnamed file has no name to look at, so the tools are made
// to write under the hidden name that serves where the file system has no
// unnamed files.
TEST(encoder_attributes, temporary_file_is_private_while_written)
{
#ifndef NO_RENAME_FLAGS_PATH
    GTEST_SKIP() << "the tools cannot be kept from writing unnamed files here";
#else
    const std::pair<const char *, std::string> tools[] = {{"decomprima-encode", abababa},
                                                          {"decomprima", abababa_checked}};
    for (const auto &[tool, input] : tools) {
        SCOPED_TRACE(tool);
        std::string dir = temp_path(std::string("private-") + tool);
        mkdir(dir.c_str(), 0755);
        int to_tool;
        pid_t pid = start_on_pipe(dir, {tool, "-", "out"}, &to_tool, NO_RENAME_FLAGS_PATH);
        std::set<std::string> names;
        for (int tries = 0; tries < 6000 && names.empty(); tries++) {
            names = directory_names(dir);
            if (names.empty())
                usleep(10000);
        }
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(stat_of(dir + "/" + *names.begin()).st_mode & 07777, 0600u);
        EXPECT_EQ(write(to_tool, input.data(), input.size()), static_cast<ssize_t>(input.size()));
        close(to_tool);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(stat_of(dir + "/out").st_mode & 07777, 0644u);
    }
#endif
}

// Run by root, a code file and a restored file take their source's owner
// and group, as gzip gives them.
TEST(encoder_attributes, owner_and_group_as_root)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root gives a file away";
    std::string dir = temp_path("owner");
    mkdir(dir.c_str(), 0755);
    write_file(dir + "/a.txt", to_bytes(abababa));
    ASSERT_EQ(chmod((dir + "/a.txt").c_str(), 0640), 0);
    ASSERT_EQ(chown((dir + "/a.txt").c_str(), 4242, 4243), 0);
    EXPECT_EQ(run_in(dir, {"decomprima-encode", "-m", "--rm", "a.txt"}).status, 0);
    struct stat code = stat_of(dir + "/a.txt.lzw");
    EXPECT_EQ(code.st_uid, 4242u);
    EXPECT_EQ(code.st_gid, 4243u);
    EXPECT_EQ(code.st_mode & 07777, 0640u);
    EXPECT_EQ(run_in(dir, {"decomprima", "-m", "a.txt.lzw"}).status, 0);
    struct stat restored = stat_of(dir + "/a.txt");
    EXPECT_EQ(restored.st_uid, 4242u);
    EXPECT_EQ(restored.st_gid, 4243u);
    EXPECT_EQ(restored.st_mode & 07777, 0640u);
}

// A user who cannot give the code file the input's group gives the
// code file's own group no more than others may: never more readable than
// its input.
TEST(encoder_attributes, group_not_given_has_no_more_than_others)
{
    if (!runs_as_another_user(4242, 4242))
        GTEST_SKIP() << "runs the tool as another user: root, and a build others may run";
    std::string dir = temp_path("group");
    mkdir(dir.c_str(), 0755);
    ASSERT_EQ(chown(dir.c_str(), 4242, 4242), 0);
    const std::pair<mode_t, mode_t> modes[] = {{0640, 0600}, {0754, 0744}, {0664, 0644}};
    std::vector<std::string> args{"decomprima-encode", "-m"};
    for (const auto &[mode, kept] : modes) {
        std::string path = dir + "/" + std::to_string(mode);
        write_file(path, to_bytes(abababa));
        ASSERT_EQ(chown(path.c_str(), 4242, 0), 0);  // a group the user is not in
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        args.push_back(std::to_string(mode));
    }
    how h;
    h.uid = 4242;
    h.gid = 4242;
    run_result r = run_in(dir, args, h);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.stderr_bytes, "");
    for (const auto &[mode, kept] : modes) {
        struct stat code = stat_of(dir + "/" + std::to_string(mode) + ".lzw");
        EXPECT_EQ(code.st_gid, 4242u);
        EXPECT_EQ(code.st_mode & 07777, kept) << mode;
    }
}

}  // namespace
