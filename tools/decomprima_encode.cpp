/*
 * decomprima-encode: writes code files that decomprima restores to
 * exactly their input, each followed by a checksum trailer (trailer.h)
 * unless --no-check. Three forms: INPUT CODE_FILE; -c INPUT, the codes to
 * standard output; -m FILE..., each X to X.lzw beside it (with -r, every
 * file of a tree), as decomprima -m does the other way. Streams the input
 * in blocks, so inputs of any size (pipes included) take constant memory.
 */
#include "lzw_encoder.h"
#include "option_error.h"
#include "output_file.h"
#include "statuses.h"
#include "trailer.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#  include <io.h>
#else
#  include <ftw.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifndef O_BINARY
#  define O_BINARY 0
#endif

namespace {

constexpr int exit_input_error = DECOMPRIMA_CODE_FILE_ERROR;
constexpr int exit_output_error = DECOMPRIMA_WRITE_ERROR;
constexpr int exit_usage = DECOMPRIMA_USAGE;

/* Each form's synopsis, in the help and in the one line that a wrong
   count of operands prints; the man page and the README show the same
   (tests/option_docs.py compares them). */
const char synopsis[] =
    "decomprima-encode [-f] [-1 ... -9 | --fast | --best] [--no-check] INPUT CODE_FILE";
const char synopsis_many[] =
    "decomprima-encode -m [-r] [-k | --rm] [-f] [-q | -v] "
    "[-1 ... -9 | --fast | --best] [--no-check] FILE...";
const char synopsis_stdout[] =
    "decomprima-encode -c [-f] [-1 ... -9 | --fast | --best] [--no-check] INPUT";

/* The help, after the synopses. */
const char usage[] =
    "Writes CODE_FILE, an LZW code file that decomprima restores to exactly INPUT.\n"
    "'-' stands for standard input (INPUT) or standard output (CODE_FILE). A new\n"
    "CODE_FILE takes the permission bits and times of an INPUT that is a file.\n"
    "\n"
    "  -m, --many     encode each FILE to FILE.lzw beside it, with its permission\n"
    "                 bits and times; a file that fails is named, the others go on\n"
    "  -r, --recursive  with -m, encode every file in each directory FILE and\n"
    "                 below it, but those whose names end in .lzw\n"
    "  -k, --keep     with -m, keep each FILE (the default)\n"
    "  --rm           with -m, remove each FILE once its code file is written\n"
    "  -q, --quiet    with -m, say nothing of the files skipped\n"
    "  -v, --verbose  with -m, print a line for every file encoded\n"
    "  -c, --stdout   write the codes of INPUT to standard output\n"
    "  -f, --force    replace CODE_FILE if it exists; write codes to a terminal\n"
    "  -1 ... -9      compression level: -1 (or -2, -3) fastest; -6 (or -4, -5),\n"
    "                 the default, smaller; -7 smaller still; -9 (or -8) smallest\n"
    "  --fast, --best the same as -1 and -9\n"
    "  --no-check     write the bare code stream, without the checksum trailer\n"
    "  -h, --help     print this help and exit\n"
    "  -V, --version  print the version and exit\n"
    "\n"
    "Exit status: 0 written, 1 INPUT could not be read (or, with --rm, removed),\n"
    "2 CODE_FILE could not be created or written, exists (without -f) or is\n"
    "INPUT, or a FILE was skipped (not a regular file, or already .lzw), 64 wrong\n"
    "usage. With -m, the highest status of any file.\n";

int fail(int status, const char *what, const char *path, int error)
{
    std::fprintf(stderr, "decomprima-encode: %s '%s': %s\n", what, path, std::strerror(error));
    return status;
}

int write_errno;          // why the first failed write failed
trailer_hash *code_hash;  // the code bytes, for the trailer's check
uint64_t code_bytes_written;

bool write_block(void *context, const uint8_t *data, size_t size)
{
    if (code_hash != nullptr)
        trailer_hash_update(code_hash, data, size);
    code_bytes_written += size;
    if (std::fwrite(data, 1, size, static_cast<FILE *>(context)) == size)
        return true;
    write_errno = errno;
    return false;
}

bool is_stream(const char *path) { return std::strcmp(path, "-") == 0; }

/* Codes go to a terminal only with force, as '-' or under any name. */
bool refuse_terminal(int fd, const char *path, bool force)
{
    if (force || !isatty(fd))
        return false;
    std::fprintf(stderr,
                 "decomprima-encode: code file '%s' is a terminal; use -f to write codes to it\n",
                 path);
    return true;
}

/* Opens CODE_FILE (output_file.h): standard output, also under a name
   that is the file it was redirected to; a device as it is; anything else
   as a new file, which becomes CODE_FILE in finish_output(). Returns
   nullptr after reporting why not. */
FILE *open_output(const char *path, bool force, output_file *out)
{
    out->temp_path = nullptr;
    out->fd = -1;
    FILE *output = nullptr;
    switch (is_stream(path) ? output_stdout : output_claim(out, path, force)) {
    case output_stdout:
        if (refuse_terminal(1, path, force))
            return nullptr;
#ifdef _WIN32
        _setmode(1, _O_BINARY);
#endif
        return stdout;
    case output_new: {
        // The stream writes through a copy of the descriptor, which stays
        // open for the file's attributes and its commit.
        int fd = dup(out->fd);
        output = fd < 0 ? nullptr : fdopen(fd, "wb");
        if (output == nullptr) {
            int error = errno;
            if (fd >= 0)
                close(fd);
            output_discard(out);
            fail(exit_output_error, "cannot create code file", path, error);
        }
        return output;
    }
    case output_in_place:
        output = std::fopen(path, "wb");
        if (output == nullptr) {
            fail(exit_output_error, "cannot create code file", path, errno);
        } else if (refuse_terminal(fileno(output), path, force)) {
            std::fclose(output);
            output = nullptr;
        }
        return output;
    case output_exists:
        std::fprintf(stderr, "decomprima-encode: code file '%s' exists; use -f to overwrite\n",
                     path);
        return nullptr;
    case output_failed:
        fail(exit_output_error, "cannot create code file", path, errno);
        return nullptr;
    }
    return nullptr;
}

/* Closes the code file. A new one takes the input's attributes, where
   given, and its name if it was written completely, and is removed
   otherwise. Returns 0, or the exit status after reporting why CODE_FILE
   was not written. */
int finish_output(FILE *output, output_file *out, const char *path, bool written,
                  const struct stat *attributes)
{
    if (std::fclose(output) != 0 && written) {
        written = false;
        write_errno = errno;
    }
    if (out->temp_path != nullptr && !written) {
        output_discard(out);
    } else if (out->temp_path != nullptr) {
        if (attributes != nullptr)
            output_keep_attributes(out, attributes);
        if (output_commit(out) != 0) {
            if (errno == EEXIST) {
                std::fprintf(stderr,
                             "decomprima-encode: code file '%s' exists; use -f to overwrite\n",
                             path);
                return exit_output_error;
            }
            written = false;
            write_errno = errno;
        }
    }
    if (!written)
        return fail(exit_output_error, "cannot write code file", path,
                    write_errno ? write_errno : EIO);
    return 0;
}

uint8_t block[1 << 16];

struct settings {
    bool force = false, check = true;
    int level = lzw_level_default;
};

/* What one encode read and wrote. */
struct encoded {
    uint64_t input_bytes = 0, code_bytes = 0;
};

/*
 * Encodes input, read to its end, into output_path ('-': standard
 * output); a new code file takes attributes, where given. The caller
 * closes input. Returns 0, or the exit status after reporting why not.
 */
int encode(FILE *input, const char *input_path, const char *output_path,
           const struct stat *attributes, const settings &s, encoded *done)
{
    write_errno = 0;
    code_hash = nullptr;
    code_bytes_written = 0;
    if (!is_stream(output_path) && same_file(fileno(input), output_path)) {
        std::fprintf(stderr, "decomprima-encode: code file '%s' is the input file itself\n",
                     output_path);
        return exit_output_error;
    }
    output_file out;
    FILE *output = open_output(output_path, s.force, &out);
    if (output == nullptr)
        return exit_output_error;

    trailer_hash *input_hash = nullptr;
    if (s.check && ((code_hash = trailer_hash_new()) == nullptr ||
                    (input_hash = trailer_hash_new()) == nullptr)) {
        trailer_hash_free(code_hash);
        write_errno = ENOMEM;
        return finish_output(output, &out, output_path, false, nullptr);
    }
    lzw_encoder *encoder = lzw_encoder_create(write_block, output, s.level);
    if (encoder == nullptr) {
        trailer_hash_free(input_hash);
        trailer_hash_free(code_hash);
        write_errno = ENOMEM;
        return finish_output(output, &out, output_path, false, nullptr);
    }
    bool written = true;
    uint64_t input_size = 0;
    size_t n;
    while (written && (n = std::fread(block, 1, sizeof block, input)) > 0) {
        if (input_hash != nullptr)
            trailer_hash_update(input_hash, block, n);
        input_size += n;
        written = lzw_encoder_feed(encoder, block, n);
    }
    if (std::ferror(input)) {
        int error = errno;
        lzw_encoder_free(encoder);
        trailer_hash_free(input_hash);
        trailer_hash_free(code_hash);
        std::fclose(output);
        if (out.temp_path != nullptr)
            output_discard(&out);
        return fail(exit_input_error, "cannot read input", input_path, error);
    }
    written = lzw_encoder_finish(encoder) && written;
    lzw_encoder_free(encoder);
    if (s.check && written) {
        if (code_bytes_written == 0)
            written = write_block(output, reinterpret_cast<const uint8_t *>(TRAILER_EMPTY_STREAM),
                                  TRAILER_EMPTY_STREAM_SIZE);
        unsigned char trailer[TRAILER_SIZE];
        trailer_make(trailer, input_size, trailer_hash_digest(input_hash), code_hash);
        if (written && std::fwrite(trailer, 1, sizeof trailer, output) != sizeof trailer) {
            written = false;
            write_errno = errno;
        }
    }
    trailer_hash_free(input_hash);
    trailer_hash_free(code_hash);
    code_hash = nullptr;
    done->input_bytes = input_size;
    done->code_bytes = code_bytes_written + (s.check ? TRAILER_SIZE : 0);
    return finish_output(output, &out, output_path, written, attributes);
}

/* INPUT of the two-operand and -c forms: '-', or any file that opens but
   a directory. Returns nullptr after reporting why not. */
FILE *open_input(const char *path, struct stat *st, bool *is_file)
{
    FILE *input = is_stream(path) ? stdin : std::fopen(path, "rb");
    if (input == nullptr) {
        fail(exit_input_error, "cannot read input", path, errno);
        return nullptr;
    }
#ifdef _WIN32
    if (input == stdin)
        _setmode(0, _O_BINARY);
#endif
    bool known = fstat(fileno(input), st) == 0;
    if (known && S_ISDIR(st->st_mode)) {
        std::fclose(input);
        fail(exit_input_error, "cannot read input", path, EISDIR);
        return nullptr;
    }
    *is_file = known && input != stdin && S_ISREG(st->st_mode);
    return input;
}

/* The two-operand form, and -c (output_path '-'). */
int encode_one(const char *input_path, const char *output_path, const settings &s)
{
    struct stat st;
    bool is_file;
    FILE *input = open_input(input_path, &st, &is_file);
    if (input == nullptr)
        return exit_input_error;
    encoded done;
    int status = encode(input, input_path, output_path, is_file ? &st : nullptr, s, &done);
    std::fclose(input);
    return status;
}

#ifndef _WIN32
/* -m: what to do with each FILE and what to say. */
struct many_settings {
    bool recursive = false, remove_input = false;
    int verbosity = 1;  // 0 with -q, 2 with -v
};

const char suffix[] = ".lzw";

/* Whether a file's name ends in .lzw after a name of its own. */
bool has_suffix(const std::string &path)
{
    const size_t length = sizeof suffix - 1;
    return path.size() > length && path.compare(path.size() - length, length, suffix) == 0 &&
           path[path.size() - length - 1] != '/';
}

int skip(const std::string &path, const char *why, const many_settings &m)
{
    if (m.verbosity > 0)
        std::fprintf(stderr, "decomprima-encode: %s: %s\n", path.c_str(), why);
    return exit_output_error;
}

bool same_time(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

/* --rm: removes path, which was encoded from input (st when opened, done
   what was read and written) to code_path, once the code file is in place
   with the bytes written; a file that changed or was replaced meanwhile,
   or whose codes went to a device, is kept. Returns the exit status. */
int remove_encoded(FILE *input, const std::string &path, const struct stat &st,
                   const std::string &code_path, const encoded &done)
{
    struct stat after, named, code;
    if (stat(code_path.c_str(), &code) != 0 || !S_ISREG(code.st_mode)) {
        std::fprintf(stderr,
                     "decomprima-encode: code file '%s' is not a regular file; input '%s' kept\n",
                     code_path.c_str(), path.c_str());
        return exit_output_error;
    }
    if (static_cast<uint64_t>(code.st_size) != done.code_bytes) {
        std::fprintf(stderr,
                     "decomprima-encode: code file '%s' changed once written; input '%s' kept\n",
                     code_path.c_str(), path.c_str());
        return exit_output_error;
    }
    if (fstat(fileno(input), &after) != 0 || after.st_size != st.st_size ||
        static_cast<uint64_t>(after.st_size) != done.input_bytes ||
        !same_time(after.st_mtim, st.st_mtim) || lstat(path.c_str(), &named) != 0 ||
        named.st_dev != after.st_dev || named.st_ino != after.st_ino) {
        std::fprintf(stderr, "decomprima-encode: input '%s' changed while it was encoded; kept\n",
                     path.c_str());
        return exit_input_error;
    }
    if (unlink(path.c_str()) != 0)
        return fail(exit_input_error, "cannot remove input", path.c_str(), errno);
    return 0;
}

/* Encodes the regular file path to path.lzw, with its attributes. */
int encode_file(const std::string &path, const settings &s, const many_settings &m)
{
    // Not through a symbolic link put in its place since, nor blocking
    // on a FIFO.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return errno == ELOOP ? skip(path, "a symbolic link, skipped", m)
                              : fail(exit_input_error, "cannot read input", path.c_str(), errno);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int error = errno;
        close(fd);
        return fail(exit_input_error, "cannot read input", path.c_str(), error);
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return skip(path, "not a regular file, skipped", m);
    }
    FILE *input = fdopen(fd, "rb");
    if (input == nullptr) {
        int error = errno;
        close(fd);
        return fail(exit_input_error, "cannot read input", path.c_str(), error);
    }
    const std::string code_path = path + suffix;
    encoded done;
    int status = encode(input, path.c_str(), code_path.c_str(), &st, s, &done);
    if (status == 0 && m.remove_input)
        status = remove_encoded(input, path, st, code_path, done);
    std::fclose(input);
    if (status == 0 && m.verbosity > 1) {
        char ratio[32] = "";
        if (done.input_bytes > 0)
            std::snprintf(ratio, sizeof ratio, " (%.1f%%)",
                          100.0 * static_cast<double>(done.code_bytes) /
                              static_cast<double>(done.input_bytes));
        std::fprintf(
            stderr,
            "decomprima-encode: %s: %" PRIu64 " byte%s, %" PRIu64 " code bytes%s in '%s'%s\n",
            path.c_str(), done.input_bytes, done.input_bytes == 1 ? "" : "s", done.code_bytes,
            ratio, code_path.c_str(), m.remove_input ? ", input removed" : "");
    }
    return status;
}

/* One name that the walk of a tree found: what lstat() said of it, or
   why it could not be looked at. */
struct found {
    std::string path;
    int type;  // nftw()'s
    mode_t mode;
    int error;
};

std::vector<found> *walked;

int take(const char *path, const struct stat *st, int type, struct FTW *)
{
    if (type != FTW_D)
        walked->push_back({path, type, type == FTW_F ? st->st_mode : 0, errno});
    return 0;
}

/* -r: every file under the directory path, in the order of their names;
   the tree is read whole first, so that the code files made meanwhile
   are not taken for inputs. */
int encode_tree(const std::string &path, const settings &s, const many_settings &m)
{
    std::vector<found> names;
    walked = &names;
    errno = 0;
    if (nftw(path.c_str(), take, 16, FTW_PHYS) != 0)
        return fail(exit_input_error, "cannot read directory", path.c_str(), errno);
    std::sort(names.begin(), names.end(),
              [](const found &a, const found &b) { return a.path < b.path; });
    int worst = 0;
    for (const found &f : names) {
        int status = 0;
        switch (f.type) {
        case FTW_F:
            if (!S_ISREG(f.mode))
                status = skip(f.path, "not a regular file, skipped", m);
            else if (!has_suffix(f.path))
                status = encode_file(f.path, s, m);
            break;
        case FTW_SL:
        case FTW_SLN:
            status = skip(f.path, "a symbolic link, skipped", m);
            break;
        case FTW_DNR:
            status = fail(exit_input_error, "cannot read directory", f.path.c_str(), f.error);
            break;
        default:
            status = fail(exit_input_error, "cannot read input", f.path.c_str(), f.error);
            break;
        }
        worst = std::max(worst, status);
    }
    return worst;
}

/* One FILE of -m, as named. */
int encode_named(const std::string &path, const settings &s, const many_settings &m)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return fail(exit_input_error, "cannot read input", path.c_str(), errno);
    if (S_ISLNK(st.st_mode))
        return skip(path, "a symbolic link, skipped", m);
    if (S_ISDIR(st.st_mode))
        return m.recursive ? encode_tree(path, s, m)
                           : skip(path, "a directory, skipped (-r encodes its files)", m);
    if (!S_ISREG(st.st_mode))
        return skip(path, "not a regular file, skipped", m);
    if (has_suffix(path))
        return skip(path, "already ends in .lzw, skipped", m);
    return encode_file(path, s, m);
}
#endif

}  // namespace

int main(int argc, char **argv)
{
#ifdef SIGXFSZ
    // A file size limit fails the write, which is reported, rather than
    // ending the process with the half-made file.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    enum { rm_option = 256 };
    static const option long_options[] = {
        {"force", no_argument, nullptr, 'f'},   {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'}, {"fast", no_argument, nullptr, '1'},
        {"best", no_argument, nullptr, '9'},    {"no-check", no_argument, nullptr, 'C'},
        {"many", no_argument, nullptr, 'm'},    {"recursive", no_argument, nullptr, 'r'},
        {"keep", no_argument, nullptr, 'k'},    {"rm", no_argument, nullptr, rm_option},
        {"quiet", no_argument, nullptr, 'q'},   {"verbose", no_argument, nullptr, 'v'},
        {"stdout", no_argument, nullptr, 'c'},  {nullptr, 0, nullptr, 0}};
    settings s;
    bool many = false, to_stdout = false, recursive = false, remove_input = false;
    int verbosity = 1;
    std::string many_only;  // the first option given that only -m takes
    int opt, index = -1;
    opterr = 0;  // errors are reported below, in one line
    while ((opt = getopt_long(argc, argv, ":fhV123456789mrkqvc", long_options, &index)) != -1) {
        const std::string spelling = index >= 0 ? std::string("--") + long_options[index].name
                                                : std::string("-") + char(opt);
        index = -1;
        if (opt >= '1' && opt <= '9') {
            s.level = opt - '0';
            continue;
        }
        switch (opt) {
        case 'f':
            s.force = true;
            break;
        case 'C':
            s.check = false;
            break;
        case 'm':
            many = true;
            break;
        case 'c':
            to_stdout = true;
            break;
        case 'r':
        case 'k':
        case rm_option:
        case 'q':
        case 'v':
            if (many_only.empty())
                many_only = spelling;
            recursive = recursive || opt == 'r';
            // The last of -k and --rm, and of -q and -v, counts, as in zstd.
            if (opt == 'k' || opt == rm_option)
                remove_input = opt == rm_option;
            if (opt == 'q' || opt == 'v')
                verbosity = opt == 'q' ? 0 : 2;
            break;
        case 'h':
            std::printf("Usage: %s\n       %s\n       %s\n%s", synopsis, synopsis_many,
                        synopsis_stdout, usage);
            return 0;
        case 'V':
            std::printf("decomprima-encode %s\n", DECOMPRIMA_VERSION);
            return 0;
        default:
            return report_option_error("decomprima-encode", argv, long_options, opt);
        }
    }
    const int operands = argc - optind;
    if (many && to_stdout) {
        std::fputs(
            "decomprima-encode: -c and -m do not go together; "
            "see 'decomprima-encode --help'\n",
            stderr);
        return exit_usage;
    }
    if (!many && !many_only.empty()) {
        std::fprintf(stderr,
                     "decomprima-encode: %s goes only with -m; see 'decomprima-encode --help'\n",
                     many_only.c_str());
        return exit_usage;
    }
    const char *form = many ? synopsis_many : to_stdout ? synopsis_stdout : synopsis;
    if (many ? operands < 1 : operands != (to_stdout ? 1 : 2)) {
        std::fprintf(stderr, "Usage: %s; see 'decomprima-encode --help'\n", form);
        return exit_usage;
    }
    if (to_stdout)
        return encode_one(argv[optind], "-", s);
    if (!many)
        return encode_one(argv[optind], argv[optind + 1], s);
#ifdef _WIN32
    (void)recursive;
    (void)remove_input;
    (void)verbosity;
    std::fputs("decomprima-encode: -m is not supported on Windows\n", stderr);
    return exit_usage;
#else
    many_settings m;
    m.recursive = recursive;
    m.remove_input = remove_input;
    m.verbosity = verbosity;
    int worst = 0;
    for (int i = optind; i < argc; i++)
        worst = std::max(worst, encode_named(argv[i], s, m));
    return worst;
#endif
}
