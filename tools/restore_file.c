/*
 * decomprima's restore of one code file, in this process. The decoder's
 * parts are built into the tool (restore.h, salvage.h): a fault of the
 * code file comes back as its status, never ends the tool, so the tool
 * names the file, cleans up and goes on to the next one.
 *
 * The model, in order:
 *   1. checks that need no restore: the code file opens, is no terminal
 *      (without -f), is not the restored file itself;
 *   2. the code file's trailer (code_input.h): a small code file is
 *      checked whole first, so that a damaged one restores nothing; a
 *      large one after its restore; a pipe through its feeder process;
 *   3. the restore, into a temporary file beside the restored name
 *      (output_file.h) or into standard output or a device, with the
 *      restored bytes counted and, where a trailer may name them, hashed
 *      as the decoder writes them;
 *   4. settle(): the one decision of what the run reports and what becomes
 *      of a temporary file (committed, kept under --keep-partial, or
 *      removed).
 */
#include "restore_file.h"

#include "code_input.h"
#include "output_file.h"
#include "restore.h"
#include "salvage.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#ifdef _WIN32
#  include <io.h>
#else
#  include <unistd.h>
#endif

#ifndef O_BINARY
#  define O_BINARY 0
#endif

#ifdef _WIN32
static const char null_device[] = "NUL";
#else
static const char null_device[] = "/dev/null";
#endif

static int is_stream(const char *path) { return strcmp(path, "-") == 0; }

/* "cannot read code file 'x'", or for "-" what names the stream instead
   (standard input or output: one name for it in every line). */
static void report(const char *what, const char *path, int error)
{
    char shown[4096 + 64];
    if (!is_stream(path))
        snprintf(shown, sizeof shown, "%s '%s'", what, path);
    else if (strcmp(what, "cannot read code file") == 0)
        snprintf(shown, sizeof shown, "cannot read standard input");
    else
        snprintf(shown, sizeof shown, "cannot write standard output");
    if (error != 0)
        fprintf(stderr, "decomprima: %s: %s\n", shown, strerror(error));
    else
        fprintf(stderr, "decomprima: %s\n", shown);
}

/* A fatal stop of the decode: the library's own message, as a host of
   the library sees it, then the line that says which code file, what was
   wrong with it, how many bytes came before the fault and where they
   went. */
static void report_stop(const char *code_name, int status, uint64_t restored, const char *where,
                        const char *where_path, int name_message)
{
    const char *message = decomprima_stop_message(status);
    char named[4096 + 128];
    if (message != NULL && name_message) {
        snprintf(named, sizeof named, "decomprima: %s: %s", code_name, message);
        message = named;
    }
    char count[64];
    snprintf(count, sizeof count, "%llu byte%s restored before the fault, ",
             (unsigned long long)restored, restored == 1 ? "" : "s");
    // One write, so that lines of restores run in parallel do not mix.
    fprintf(stderr, "%sdecomprima: %s: %s (%s%s%s%s%s)\n", message != NULL ? message : "",
            code_name, decomprima_stop_name(status), count, where, where_path != NULL ? " '" : "",
            where_path != NULL ? where_path : "", where_path != NULL ? "'" : "");
}

/* The restore, to restored_path or (where that is NULL) to restored_fd,
   through salvage with salvage set, and the verdict on the code file's
   bytes after its codes. Reports statuses 1 and 2, where errno still says
   why. */
static int run_restore(struct code_input *input, const char *restored_path, int restored_fd,
                       const char *code_name, const char *restored_name, int salvage,
                       struct restored_bytes *restored, struct code_check *check)
{
    errno = 0;
    int status;
    if (salvage) {
        // Salvage reads one stream, judged by the trailer at the file's end.
        status = decomprima_salvage(input->path, restored_path, restored_fd, take_restored,
                                    restored, code_name, stderr);
        int error = errno;
        code_input_release(input);
        struct trailer_info info = code_input_finish(input);
        uint64_t digest = restored->hash != NULL ? trailer_hash_digest(restored->hash) : 0;
        check->state = info.state;
        check->streams = 1;
        snprintf(check->problem, sizeof check->problem, "checksum mismatch");
        // Bytes salvaged past damage are judged too: the summary says
        // whether the checksum vouches for them.
        if ((status == DECOMPRIMA_RESTORED || status == DECOMPRIMA_SALVAGE_SKIPPED) &&
            !restored_matches(&info, restored->length, digest))
            check->state = trailer_damaged;
        errno = error;
    } else {
        status = restore_streams(input, restored_path, restored_fd, NULL, NULL, &restored->length,
                                 check);
    }
    int error = errno;
    if (status == DECOMPRIMA_CODE_FILE_ERROR)
        report("cannot read code file", input->name, error);
    else if (status == DECOMPRIMA_WRITE_ERROR)
        report("cannot create or write restored file", restored_name, error);
    return status;
}

/* Where the restored bytes of one run went: a temporary file under out
   (NULL for a descriptor), standard output (where_path NULL) or the
   device where_path. */
struct destination {
    struct output_file *out;
    const char *where_path;
};

/*
 * What becomes of one run: the status to exit with, its report, and the
 * fate of a temporary file. A code file whose checksum fails is named
 * damaged whatever its decode made of it; its bytes are kept only under
 * --keep-partial or from salvage. A fatal stop removes what it restored
 * but under --keep-partial. A restore that gave the file its final bytes
 * commits it under the restored name.
 */
static int settle(int status, const struct code_check *check, struct restored_bytes *restored,
                  const char *code_name, const struct destination *to,
                  const struct restore_options *options)
{
    struct output_file *out = to->out;
    const int salvaged = options->salvage && status == DECOMPRIMA_SALVAGE_SKIPPED;
    const int decoded = status != DECOMPRIMA_CODE_FILE_ERROR && status != DECOMPRIMA_WRITE_ERROR;
    // Salvage's summary follows the checksum's verdict, so that it never
    // calls damaged bytes sound.
    if (options->salvage && (status == DECOMPRIMA_RESTORED || salvaged))
        salvage_summary(stderr, code_name,
                        check->state == trailer_absent    ? salvage_no_checksum
                        : check->state == trailer_present ? salvage_checksum_matches
                                                          : salvage_checksum_fails);
    if (decoded && !salvaged && check->state == trailer_damaged) {
        if (out == NULL) {
            report_damaged(code_name, check->problem, NULL);
        } else if ((options->keep_partial || options->salvage) && output_commit(out) == 0) {
            char kept[64 + 4096];
            snprintf(kept, sizeof kept, "restored bytes kept in '%s'", out->path);
            report_damaged(code_name, check->problem, kept);
        } else {
            output_discard(out);
            report_damaged(code_name, check->problem, "restored file removed");
        }
        return DECOMPRIMA_DAMAGED;
    }
    if (!decoded) {
        if (out != NULL)
            output_discard(out);
        return status;
    }
    if (decomprima_is_stop(status)) {
        if (out == NULL) {
            report_stop(code_name, status, restored->length,
                        to->where_path != NULL ? "written to" : "written to standard output",
                        to->where_path, options->name_messages);
            return status;
        }
        if (options->keep_partial) {
            if (output_commit(out) == 0) {
                report_stop(code_name, status, restored->length, "kept in", out->path,
                            options->name_messages);
                return status;
            }
            if (errno == EEXIST)
                fprintf(stderr, "decomprima: restored file '%s' exists; use -f to overwrite\n",
                        out->path);
            else
                report("cannot create or write restored file", out->path, errno);
        } else {
            output_discard(out);
        }
        report_stop(code_name, status, restored->length, "removed", NULL, options->name_messages);
        return status;
    }
    if (out == NULL)
        return status;
    struct stat code_st;
    if (options->copy_mode && stat(code_name, &code_st) == 0)
        output_keep_attributes(out, &code_st);
    if (output_commit(out) == 0)
        return status;
    if (errno == EEXIST)
        fprintf(stderr, "decomprima: restored file '%s' exists; use -f to overwrite\n", out->path);
    else
        report("cannot create or write restored file", out->path, errno);
    return DECOMPRIMA_WRITE_ERROR;
}

/* A small code file is checked whole before its restore, so that a
   damaged one restores nothing; a larger one meanwhile, on a thread of
   its own, so that its restore starts at once. */
#define small_code_file (1 << 21)

/* Whether a restore into nothing finds the small code file input damaged
   (and reports it): a trailer that fails for the whole file may be that
   of the last of code files one after another, which only their decode
   tells. */
static int found_damaged(struct code_input *input, const char *code_name)
{
    struct code_check check = {trailer_damaged, "checksum mismatch", 0};
    uint64_t length;
    int null_fd = open(null_device, O_WRONLY | O_BINARY);
    if (null_fd >= 0) {
        restore_streams(input, NULL, null_fd, NULL, NULL, &length, &check);
        close(null_fd);
    }
    if (check.state != trailer_damaged)
        return 0;
    code_input_finish(input);
    report_damaged(code_name, check.problem, NULL);
    return 1;
}

/* Restores into what to names: to->out's temporary file, or restored_fd
   (-1 on Windows, where a device is opened by name). */
static int restore_to(struct code_input *input, const char *code_name, const struct destination *to,
                      int restored_fd, const struct restore_options *options)
{
    const char *restored_name = to->out != NULL          ? to->out->path
                                : to->where_path != NULL ? to->where_path
                                                         : "-";
    const char *restored_path = NULL;
#ifdef _WIN32
    if (to->out != NULL) {
        close(to->out->fd);
        to->out->fd = -1;
        restored_path = to->out->temp_path;
    } else {
        restored_path = to->where_path != NULL ? to->where_path : "CON";
    }
#else
    // A temporary file through its descriptor: the file written is the
    // one made, whatever happens to its name meanwhile.
    if (to->out != NULL)
        restored_fd = to->out->fd;
#endif
    // Salvage's bytes hashed only where a trailer may name them (a
    // restore hashes each stream's).
    struct restored_bytes restored = {0, NULL};
    if (options->salvage && (input->feeding || input->info.state != trailer_absent)) {
        restored.hash = trailer_hash_new();
        if (restored.hash == NULL) {
            report("cannot check restored file", restored_name, ENOMEM);
            code_input_abandon(input);
            if (to->out != NULL)
                output_discard(to->out);
            return DECOMPRIMA_WRITE_ERROR;
        }
    }
    struct code_check check;
    int status = run_restore(input, restored_path, restored_fd, code_name, restored_name,
                             options->salvage, &restored, &check);
    status = settle(status, &check, &restored, code_name, to, options);
    trailer_hash_free(restored.hash);
    return status;
}

int restore_file(const char *code_name, const char *restored_name,
                 const struct restore_options *options)
{
    // Checked before anything is created: a code file that cannot be
    // read is the more useful message.
    int code_fd = is_stream(code_name) ? 0 : open(code_name, O_RDONLY | O_BINARY);
    if (code_fd < 0) {
        report("cannot read code file", code_name, errno);
        return DECOMPRIMA_CODE_FILE_ERROR;
    }
    int terminal = !options->force && isatty(code_fd);
    int same = same_file(code_fd, restored_name);
    if ((terminal || same) && code_fd > 0)
        close(code_fd);
    if (terminal) {
        report_terminal(code_name);
        return DECOMPRIMA_CODE_FILE_ERROR;
    }
    if (same) {
        fprintf(stderr, "decomprima: restored file '%s' is the code file itself\n", restored_name);
        return DECOMPRIMA_WRITE_ERROR;
    }
    // From here on, the name in messages.
    const char *code_path = code_name;
    code_name = code_file_shown(code_name);
    struct code_input input;
    // The code file is opened once: a named pipe's bytes are read once.
    int error = code_input_open(code_path, code_fd, &input);
    if (error != 0) {
        report("cannot read code file", code_path, error);
        return DECOMPRIMA_CODE_FILE_ERROR;
    }
    const int small = input.checking && input.file.size < small_code_file;
    if (small)
        code_input_finish(&input);
    else
        code_input_check_meanwhile(&input);
    // Salvage is for damaged code files, and --keep-partial keeps what
    // their decode restores. A small file that fails its trailer as a
    // whole may be code files one after another: a restore into nothing
    // tells.
    if (!input.feeding && input.info.state == trailer_damaged && !options->salvage &&
        !options->keep_partial) {
        if (!small) {
            code_input_finish(&input);
            report_damaged(code_name, "checksum mismatch", NULL);
            return DECOMPRIMA_DAMAGED;
        }
        if (found_damaged(&input, code_name))
            return DECOMPRIMA_DAMAGED;
    }
    struct destination to = {NULL, NULL};
#ifndef _WIN32
    if (is_stream(restored_name) || same_file(1, restored_name))
        return restore_to(&input, code_name, &to, 1, options);
#endif

    struct output_file out;
    switch (output_claim(&out, restored_name, options->force)) {
    case output_new:
        to.out = &out;
        return restore_to(&input, code_name, &to, -1, options);
    case output_exists:
        code_input_abandon(&input);
        fprintf(stderr, "decomprima: restored file '%s' exists; use -f to overwrite\n",
                restored_name);
        return DECOMPRIMA_WRITE_ERROR;
    case output_failed:
        error = errno;
        code_input_abandon(&input);
        report("cannot create or write restored file", restored_name, error);
        return DECOMPRIMA_WRITE_ERROR;
    case output_in_place:
    case output_stdout:  // Windows: opened by name, as any file there
        break;
    }
    to.where_path = restored_name;
#ifdef _WIN32
    return restore_to(&input, code_name, &to, -1, options);
#else
    int fd = open(restored_name, O_WRONLY | O_TRUNC);
    if (fd < 0) {
        report("cannot create or write restored file", restored_name, errno);
        code_input_abandon(&input);
        return DECOMPRIMA_WRITE_ERROR;
    }
    int status = restore_to(&input, code_name, &to, fd, options);
    close(fd);
    return status;
#endif
}
