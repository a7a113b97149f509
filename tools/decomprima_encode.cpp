/*
 * decomprima-encode [-f] INPUT CODE_FILE: writes a code file that
 * decomprima restores to exactly INPUT, followed by a checksum trailer
 * (trailer.h) unless --no-check. Streams the input in blocks, so inputs
 * of any size (pipes included) take constant memory.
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
#endif

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

constexpr int exit_input_error = DECOMPRIMA_CODE_FILE_ERROR;
constexpr int exit_output_error = DECOMPRIMA_WRITE_ERROR;
constexpr int exit_usage = DECOMPRIMA_USAGE;

/* The synopsis, in the help and in the one line that a wrong count of
   operands prints; the man page and the README show the same
   (tests/option_docs.py compares them). */
const char synopsis[] =
    "decomprima-encode [-f] [-1 ... -9 | --fast | --best] [--no-check] INPUT CODE_FILE";

/* The help, after the synopsis. */
const char usage[] =
    "Writes CODE_FILE, an LZW code file that decomprima restores to exactly INPUT.\n"
    "'-' stands for standard input (INPUT) or standard output (CODE_FILE).\n"
    "\n"
    "  -f, --force    replace CODE_FILE if it exists; write codes to a terminal\n"
    "  -1 ... -9      compression level: -1 (or -2, -3) fastest; -6 (or -4, -5),\n"
    "                 the default, smaller; -7 smaller still; -9 (or -8) smallest\n"
    "  --fast, --best the same as -1 and -9\n"
    "  --no-check     write the bare code stream, without the checksum trailer\n"
    "  -h, --help     print this help and exit\n"
    "  -V, --version  print the version and exit\n"
    "\n"
    "Exit status: 0 written, 1 INPUT could not be read, 2 CODE_FILE could not be\n"
    "created or written, exists (without -f) or is INPUT, 64 wrong usage.\n";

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
    case output_new:
        output = fdopen(out->fd, "wb");
        if (output == nullptr) {
            int error = errno;
            output_discard(out);
            fail(exit_output_error, "cannot create code file", path, error);
            return nullptr;
        }
        out->fd = -1;  // the stream closes it
        return output;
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

/* Closes the code file. A new one takes its name if it was written
   completely, and is removed otherwise. Returns 0, or the exit status
   after reporting why CODE_FILE was not written. */
int finish_output(FILE *output, output_file *out, const char *path, bool written)
{
    if (std::fclose(output) != 0 && written) {
        written = false;
        write_errno = errno;
    }
    if (out->temp_path != nullptr && !written) {
        output_discard(out);
    } else if (out->temp_path != nullptr && output_commit(out) != 0) {
        if (errno == EEXIST) {
            std::fprintf(stderr, "decomprima-encode: code file '%s' exists; use -f to overwrite\n",
                         path);
            return exit_output_error;
        }
        written = false;
        write_errno = errno;
    }
    if (!written)
        return fail(exit_output_error, "cannot write code file", path,
                    write_errno ? write_errno : EIO);
    return 0;
}

uint8_t block[1 << 16];

}  // namespace

int main(int argc, char **argv)
{
#ifdef SIGXFSZ
    // A file size limit fails the write, which is reported, rather than
    // ending the process with the half-made file.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    static const option long_options[] = {{"force", no_argument, nullptr, 'f'},
                                          {"help", no_argument, nullptr, 'h'},
                                          {"version", no_argument, nullptr, 'V'},
                                          {"fast", no_argument, nullptr, '1'},
                                          {"best", no_argument, nullptr, '9'},
                                          {"no-check", no_argument, nullptr, 'C'},
                                          {nullptr, 0, nullptr, 0}};
    bool force = false, check = true;
    int level = lzw_level_default;
    int opt;
    opterr = 0;  // errors are reported below, in one line
    while ((opt = getopt_long(argc, argv, ":fhV123456789", long_options, nullptr)) != -1) {
        if (opt >= '1' && opt <= '9') {
            level = opt - '0';
            continue;
        }
        switch (opt) {
        case 'f':
            force = true;
            break;
        case 'C':
            check = false;
            break;
        case 'h':
            std::printf("Usage: %s\n%s", synopsis, usage);
            return 0;
        case 'V':
            std::printf("decomprima-encode %s\n", DECOMPRIMA_VERSION);
            return 0;
        default:
            return report_option_error("decomprima-encode", argv, long_options, opt);
        }
    }
    if (argc - optind != 2) {
        std::fprintf(stderr, "Usage: %s; see 'decomprima-encode --help'\n", synopsis);
        return exit_usage;
    }
    const char *input_path = argv[optind], *output_path = argv[optind + 1];

    FILE *input = is_stream(input_path) ? stdin : std::fopen(input_path, "rb");
    if (input == nullptr)
        return fail(exit_input_error, "cannot read input", input_path, errno);
#ifdef _WIN32
    if (input == stdin)
        _setmode(0, _O_BINARY);
#endif
    struct stat st;
    if (fstat(fileno(input), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(input);
        return fail(exit_input_error, "cannot read input", input_path, EISDIR);
    }
    if (!is_stream(output_path) && same_file(fileno(input), output_path)) {
        std::fclose(input);
        std::fprintf(stderr, "decomprima-encode: code file '%s' is the input file itself\n",
                     output_path);
        return exit_output_error;
    }
    output_file out;
    FILE *output = open_output(output_path, force, &out);
    if (output == nullptr) {
        std::fclose(input);
        return exit_output_error;
    }

    trailer_hash *input_hash = nullptr;
    if (check && ((code_hash = trailer_hash_new()) == nullptr ||
                  (input_hash = trailer_hash_new()) == nullptr)) {
        trailer_hash_free(code_hash);
        std::fclose(input);
        write_errno = ENOMEM;
        return finish_output(output, &out, output_path, false);
    }
    lzw_encoder *encoder = lzw_encoder_create(write_block, output, level);
    if (encoder == nullptr) {
        trailer_hash_free(input_hash);
        trailer_hash_free(code_hash);
        std::fclose(input);
        write_errno = ENOMEM;
        return finish_output(output, &out, output_path, false);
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
        std::fclose(input);
        std::fclose(output);
        if (out.temp_path != nullptr)
            output_discard(&out);
        return fail(exit_input_error, "cannot read input", input_path, error);
    }
    std::fclose(input);
    written = lzw_encoder_finish(encoder) && written;
    lzw_encoder_free(encoder);
    if (check && written) {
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
    return finish_output(output, &out, output_path, written);
}
