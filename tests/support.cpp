/*
 * Gives the tests their shared plumbing: it loads the built library once and fetches decomprima
 * from it, hands each test its own directory under one lazily made /tmp base that a global
 * environment deletes after all tests, runs a decode in a forked child and turns its exit code
 * back into an outcome, spawns programs with stdout and stderr sent to files, and reads the table
 * of cases from its index.
 */
#include "support.h"

#include "model_decoder.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <stdexcept>

#include <gtest/gtest.h>

extern char **environ;

void *library_handle()
{
    // Static initialisation runs the dlopen once, so every caller shares one handle; if it throws,
    // the static is left unset and the next call tries again.
    static void *handle = [] {
        void *h = dlopen(DECOMPRIMA_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr)
            throw std::runtime_error(std::string("dlopen: ") + dlerror());
        return h;
    }();
    return handle;
}

decomprima_fn load_decomprima()
{
    void *symbol = dlsym(library_handle(), "decomprima");
    if (symbol == nullptr)
        throw std::runtime_error("dlsym(\"decomprima\") failed");
    return reinterpret_cast<decomprima_fn>(symbol);
}

namespace {
std::string base_dir;

void remove_tree(const std::string &path)
{
    std::error_code error;
    std::filesystem::remove_all(path, error);
    if (error)
        std::fprintf(stderr, "could not remove %s: %s\n", path.c_str(), error.message().c_str());
}

class temp_cleanup : public ::testing::Environment {
public:
    void TearDown() override
    {
        if (!base_dir.empty())
            remove_tree(base_dir);
    }
};
// Registering at static-initialisation time puts TearDown after every test; gtest takes ownership
// of the environment object.
const auto *cleanup_registration = ::testing::AddGlobalTestEnvironment(new temp_cleanup);
}  // namespace

std::string temp_dir()
{
    // The base is made only on the first call; later calls reuse it, and temp_cleanup removes it.
    if (base_dir.empty()) {
        char pattern[] = "/tmp/decomprima-test-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        base_dir = pattern;
    }
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Outside a running test there is no info, so "global" is used; suite "p/s" and test "t/0"
    // become "p_s.t_0".
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "global";
    for (char &c : name)  // parameterized names contain '/'
        if (c == '/')
            c = '_';
    std::string dir = base_dir + "/" + name;
    // A second call in the same test finds the directory already there and returns the same path.
    mkdir(dir.c_str(), 0700);
    return dir;
}

std::string temp_path(const std::string &name) { return temp_dir() + "/" + name; }

bytes read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    // Reads the whole file as raw bytes; an empty file gives empty bytes.
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const bytes &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(content.data()),
              static_cast<std::streamsize>(content.size()));
    // The stream state is checked after the write, so a failed open or a short write both throw.
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::set<std::string> directory_names(const std::string &dir)
{
    std::set<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        throw std::runtime_error("cannot list " + dir);
    // The set keeps the names sorted, whatever order readdir gives.
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..")
            names.insert(name);
    }
    closedir(d);
    return names;
}

bool file_exists(const std::string &path)
{
    struct stat st;
    // lstat, so a symlink whose target is gone still counts as present.
    return lstat(path.c_str(), &st) == 0;
}

bytes to_bytes(const std::string &text) { return bytes(text.begin(), text.end()); }

bool operator==(const outcome &a, const outcome &b)
{
    // Stderr must match byte for byte, not only the result or status.
    return a.returned == b.returned && a.value == b.value && a.stderr_bytes == b.stderr_bytes;
}

std::ostream &operator<<(std::ostream &os, const outcome &o)
{
    return os << (o.returned ? "returned " : "exit status ") << o.value << ", stderr \""
              << o.stderr_bytes << "\"";
}

outcome returned(int result) { return {true, result, ""}; }

// Only statuses 4 and 5 carry an expected message; any other status expects empty stderr.
outcome fatal(int status)
{
    switch (status) {
    case 4:
        return {false, 4, "Fichier de codes invalide!\n"};
    case 5:
        return {false, 5, "Depassement de capacite du dictionary!\n"};
    default:
        return {false, status, ""};
    }
}

// The child's exit code tells a returned result (64 + result) from the
// status of a fatal stop (3 to 5).
constexpr int returned_base = 64;

outcome decode_in_child(const char *code_path, const char *restored_path)
{
    decomprima_fn decode = load_decomprima();
    std::string err_path = temp_path("stderr.bin");
    // Opened and truncated in the parent before the fork, so the child inherits the descriptor and
    // each decode starts with an empty capture.
    int err_fd = open(err_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (err_fd < 0)
        throw std::runtime_error("cannot create " + err_path);
    // Flushing first keeps stdio buffers from being written twice, once by the parent and once by
    // the child.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(err_fd, 2);
        int result = decode(const_cast<char *>(code_path), const_cast<char *>(restored_path));
        // _exit skips exit handlers and gtest teardown in the child; a result of 2 leaves as exit
        // code 66.
        _exit(returned_base + result);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(err_fd);
    outcome o{};
    bytes err = read_file(err_path);
    o.stderr_bytes.assign(err.begin(), err.end());
    // A signal is reported as 128 plus its number, as a shell does.
    if (WIFSIGNALED(status)) {
        o.returned = false;
        o.value = 128 + WTERMSIG(status);
    } else if (WEXITSTATUS(status) >= returned_base) {
        o.returned = true;
        o.value = WEXITSTATUS(status) - returned_base;
    } else {
        o.returned = false;
        o.value = WEXITSTATUS(status);
    }
    return o;
}

decode_result decode_bytes(const bytes &code_file)
{
    std::string code_path = temp_path("code.lzw");
    std::string restored_path = temp_path("restored.bin");
    write_file(code_path, code_file);
    // Removing any earlier restored file means a decode that writes none makes read_file throw,
    // not return stale bytes.
    std::remove(restored_path.c_str());
    decode_result r;
    r.how = decode_in_child(code_path.c_str(), restored_path.c_str());
    r.restored = read_file(restored_path);
    return r;
}

run_result run_program(const std::vector<std::string> &argv)
{
    std::string out_path = temp_path("program.stdout");
    std::string err_path = temp_path("program.stderr");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    // args[0] is used as a path; posix_spawn does not search PATH.
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        throw std::runtime_error("cannot run " + argv[0]);
    posix_spawn_file_actions_destroy(&actions);
    return wait_for_run(pid, out_path, err_path);
}

run_result wait_for_run(pid_t pid, const std::string &out_path, const std::string &err_path)
{
    int status = 0;
    waitpid(pid, &status, 0);
    run_result r;
    // Same mapping as decode_in_child: an exit status, or 128 plus the signal.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    bytes out = read_file(out_path), err = read_file(err_path);
    r.stdout_bytes.assign(out.begin(), out.end());
    r.stderr_bytes.assign(err.begin(), err.end());
    return r;
}

decode_result model_decode(const bytes &code_file)
{
    model_result m;
    model_decode_file(code_file.data(), code_file.size(), m);
    // Model status 0 counts as decomprima returning 0; any other is a fatal stop with that
    // status's message.
    return {m.status == 0 ? returned(0) : fatal(m.status), to_bytes(m.restored)};
}

bytes table_code_file(const std::string &name)
{
    return read_file(DECOMPRIMA_CASES_DIR "/code/" + name);
}

bytes table_restored_file(const std::string &name)
{
    return read_file(DECOMPRIMA_CASES_DIR "/restored/" + name);
}

std::vector<table_case> table_cases()
{
    const std::string dir = DECOMPRIMA_CASES_DIR;
    std::ifstream index(dir + "/index");
    if (!index)
        throw std::runtime_error("cannot read " + dir + "/index");
    std::vector<table_case> cases;
    std::string name, how;
    int value;
    // Each row is three whitespace-separated fields: name, "returned" or anything else for a fatal
    // stop, and value. Reading stops at the end or at the first malformed row, and every named
    // stderr file must exist or read_file throws.
    while (index >> name >> how >> value) {
        bytes err = read_file(dir + "/stderr/" + name);
        cases.push_back({name, {how == "returned", value, std::string(err.begin(), err.end())}});
    }
    return cases;
}
