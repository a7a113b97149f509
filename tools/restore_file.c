#include "restore_file.h"

#include "code_input.h"
#include "decomprima.h"
#include "output_file.h"
#include "salvage.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#ifdef _WIN32
#  include <io.h>
#else
#  include <sys/wait.h>
#  include <unistd.h>
#  ifdef __linux__
#    include <sys/prctl.h>
#  endif
#endif

#ifndef O_BINARY
#  define O_BINARY 0
#endif

static void report(const char *what, const char *path, int error)
{
    if (error != 0)
        fprintf(stderr, "decomprima: %s '%s': %s\n", what, path, strerror(error));
    else
        fprintf(stderr, "decomprima: %s '%s'\n", what, path);
}

static int is_stream(const char *path) { return strcmp(path, "-") == 0; }

/* The line that follows the library's own message after a fatal stop (or
   a signal): which code file, what was wrong with it, and where the bytes
   restored before the fault went. status 0 stands for a stop whose status
   is not known (Windows). restored is -1 for a device, whose count is
   not known. */
static void report_stop(const char *code_name, int status, long long restored, const char *where,
                        const char *where_path)
{
    char what[64];
    if (decomprima_is_stop(status))
        snprintf(what, sizeof what, "%s", decomprima_stop_name(status));
    else if (status == 0)
        snprintf(what, sizeof what, "not restored");
    else
        snprintf(what, sizeof what, "restore ended by signal %d", status - 128);
    // One write, so that lines of tools run in parallel do not mix.
    char count[64] = "restored bytes ";
    if (restored >= 0)
        snprintf(count, sizeof count, "%lld byte%s restored before the fault, ", restored,
                 restored == 1 ? "" : "s");
    if (where_path != NULL)
        fprintf(stderr, "decomprima: %s: %s (%s%s '%s')\n", code_name, what, count, where,
                where_path);
    else
        fprintf(stderr, "decomprima: %s: %s (%s%s)\n", code_name, what, count, where);
}

/* The library's call, under the user's names: a result of 1 or 2 is
   reported here, where errno still says why. */
/* --salvage: the tool's own salvage restores instead of the library. A
   salvaged file is a restored file like any other (status 0, or 7 when
   damaged parts were skipped, which its own report has named), and
   salvage never ends the process. */
static int salvage_mode;

/* A restore that gave the restored file its final bytes. */
static int restored(int status)
{
    return status == 0 || (salvage_mode && status == DECOMPRIMA_SALVAGE_SKIPPED);
}

static int call_library(char *code_path, char *restored_path, const char *code_name,
                        const char *restored_name)
{
    errno = 0;
    int result = salvage_mode ? decomprima_salvage(code_path, restored_path, code_name, stderr)
                              : decomprima(code_path, restored_path);
    if (result == 1)
        report("cannot read code file", code_name, errno);
    else if (result == 2)
        report("cannot create or write restored file", restored_name, errno);
    return result;
}

/* Removes the temporary file after a fatal stop, or with keep_partial
   gives it the restored name, and says so. */
static void finish_stop(struct output_file *out, const char *code_name, int status,
                        int keep_partial)
{
    long long restored = output_size(out);
    const char *restored_name = out->path;
    // A signal is no stop of the library's: what it left is not kept.
    if (keep_partial && status < 128) {
        if (output_commit(out) == 0) {
            report_stop(code_name, status, restored, "kept in", restored_name);
            return;
        }
        if (errno == EEXIST)
            fprintf(stderr, "decomprima: restored file '%s' exists; use -f to overwrite\n",
                    restored_name);
        else
            report("cannot create or write restored file", restored_name, errno);
    } else {
        output_discard(out);
    }
    report_stop(code_name, status, restored, "removed", NULL);
}

#ifdef _WIN32
/* Without fork() the library runs in this process, and a fatal stop ends
   it through exit(): the clean-up and the line naming the file are made
   on the way out, where the status is not known. */
static struct output_file *stopping_output;
static const char *stopping_code_name;
static int stopping_keep_partial;

static void after_fatal_stop(void)
{
    if (stopping_output != NULL)
        finish_stop(stopping_output, stopping_code_name, 0, stopping_keep_partial);
}

static int run_library(char *code_path, char *restored_path, const char *code_name,
                       const char *restored_name, struct output_file *out, int keep_partial)
{
    static int registered;
    if (!registered && atexit(after_fatal_stop) == 0)
        registered = 1;
    stopping_output = out;
    stopping_code_name = code_name;
    stopping_keep_partial = keep_partial;
    int result = call_library(code_path, restored_path, code_name, restored_name);
    stopping_output = NULL;
    return result;
}
#else
/* Starts the library's call in a child, whose fatal stop ends the child
   alone, so that this process can clean up after it and name the file.
   close_fd is a descriptor the child must not hold (-1: none). Returns
   the child's id, or -1 with errno set. */
static pid_t start_library(char *code_path, char *restored_path, const char *code_name,
                           const char *restored_name, int close_fd)
{
    fflush(NULL);
    pid_t parent = getpid();
    pid_t child = fork();
    if (child != 0)
        return child;
#  ifdef __linux__
    // The restore ends with this process, whatever ends it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(128 + SIGKILL);
#  endif
    if (close_fd >= 0)
        close(close_fd);
    _exit(call_library(code_path, restored_path, code_name, restored_name));
}

/* The child's exit status, or 128 + the number of the signal that ended
   it. */
static int wait_library(pid_t child)
{
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR)
        ;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

static int run_library(char *code_path, char *restored_path, const char *code_name,
                       const char *restored_name, struct output_file *out, int keep_partial)
{
    (void)keep_partial;
    pid_t child = start_library(code_path, restored_path, code_name, restored_name, -1);
    if (child < 0) {
        report("cannot create or write restored file", restored_name, errno);
        return DECOMPRIMA_WRITE_ERROR;
    }
    if (out != NULL)
        output_watch_child(child);
    int status = wait_library(child);
    if (out != NULL)
        output_watch_child(0);
    return status;
}

/* The library opens the restored file by name, and reopening standard
   output would truncate a file it was redirected to (or appending to); a
   device or FIFO cannot be read back to check what was written to it. So
   the child restores into a pipe and this process copies the pipe to
   out_fd (standard output, or the device opened here), hashing the bytes
   on the way. where_path is NULL for standard output. */
static int restore_to_fd(struct code_input *input, const char *code_name, int out_fd,
                         const char *where_path)
{
    const char *restored_name = where_path != NULL ? where_path : "-";
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        report("cannot create or write restored file", restored_name, errno);
        return DECOMPRIMA_WRITE_ERROR;
    }
    char pipe_path[32];
    snprintf(pipe_path, sizeof pipe_path, "/dev/fd/%d", pipe_fds[1]);
    pid_t child = start_library(input->path, pipe_path, code_name, restored_name, pipe_fds[0]);
    int start_error = errno;
    close(pipe_fds[1]);
    if (child < 0) {
        close(pipe_fds[0]);
        report("cannot create or write restored file", restored_name, start_error);
        return DECOMPRIMA_WRITE_ERROR;
    }
    code_input_release(input);

    static char buffer[1 << 16];
    long long copied = 0;
    struct trailer_hash *hash = trailer_hash_new();
    int write_error = hash == NULL ? ENOMEM : 0;
    ssize_t n;
    while (write_error == 0 && (n = read(pipe_fds[0], buffer, sizeof buffer)) != 0) {
        if (n < 0) {
            if (errno != EINTR)
                write_error = errno;
            continue;
        }
        trailer_hash_update(hash, buffer, (size_t)n);
        for (ssize_t done = 0; done < n && write_error == 0;) {
            ssize_t w = write(out_fd, buffer + done, (size_t)(n - done));
            if (w >= 0)
                done += w;
            else if (errno != EINTR)
                write_error = errno;
        }
        copied += n;
    }
    // Ended before it meets the closed pipe, the child has nothing to say
    // about the failure: it is reported here, once.
    if (write_error != 0)
        kill(child, SIGKILL);
    int status = wait_library(child);
    close(pipe_fds[0]);
    struct trailer_info info = code_input_finish(input);
    uint64_t digest = hash != NULL ? trailer_hash_digest(hash) : 0;
    trailer_hash_free(hash);
    if (write_error != 0) {
        report("cannot create or write restored file", restored_name, write_error);
        return DECOMPRIMA_WRITE_ERROR;
    }
    // A damaged code file is named as such, whatever the decode made of it
    // (salvage has named what it skipped).
    if (status != 1 && status != 2 && !(salvage_mode && status == DECOMPRIMA_SALVAGE_SKIPPED) &&
        (info.state == trailer_damaged ||
         (status == 0 && !restored_matches(&info, (uint64_t)copied, digest)))) {
        report_damaged(code_name, NULL);
        return DECOMPRIMA_DAMAGED;
    }
    if (status >= 3 && !restored(status))
        report_stop(code_name, status, copied,
                    where_path != NULL ? "written to" : "written to standard output", where_path);
    return status;
}

/* A restored file at least this long, by its code file's trailer, is
   hashed as it is written even when the code file is checked already:
   from a code file small enough for one thread, the library leaves the
   other core free for it. */
#  define followed_restored_file (1 << 21)

/* The restore into a new file, with the restored bytes hashed as the child
   writes them and the code file hashed in the pauses; a code file with no
   trailer, or a short restore from a code file checked already, is left
   to wait_library(). *hashed says whether length and hash were filled. */
static int run_library_checked(char *restored_path, const char *code_name, struct output_file *out,
                               struct code_input *input, uint64_t *length, uint64_t *hash,
                               int *hashed)
{
    pid_t child = start_library(input->path, restored_path, code_name, out->path, -1);
    if (child < 0) {
        report("cannot create or write restored file", out->path, errno);
        return DECOMPRIMA_WRITE_ERROR;
    }
    code_input_release(input);
    output_watch_child(child);
    int status = DECOMPRIMA_WRITE_ERROR;
    *hashed = input->feeding || input->checking ||
              (input->info.state == trailer_present &&
               input->info.restored_length >= followed_restored_file);
    if (!*hashed)
        status = wait_library(child);
    else if (follow_restored_file(out->temp_path, child, input, &status, length, hash) != 0)
        *hashed = 0;  // read back once more below, where a failure is reported
    output_watch_child(0);
    return status;
}
#endif

static int restore_to_new_file(struct code_input *input, const char *code_name,
                               struct output_file *out, const struct restore_options *options)
{
    int keep_partial = options->keep_partial;
#ifdef _WIN32
    close(out->fd);
    out->fd = -1;
    char *restored_path = out->temp_path;
#else
    // The descriptor, not the name, so that the file written is the one
    // made, whatever happens to the name meanwhile.
    char restored_path[32];
    snprintf(restored_path, sizeof restored_path, "/dev/fd/%d", out->fd);
#endif
    uint64_t length = 0, hash = 0;
    int hashed = 0;
#ifdef _WIN32
    int status = run_library(input->path, restored_path, code_name, out->path, out, keep_partial);
#else
    int status = run_library_checked(restored_path, code_name, out, input, &length, &hash, &hashed);
#endif
    struct trailer_info info = code_input_finish(input);
    if (status != 1 && status != 2 && info.state != trailer_absent) {
        int error = 0;
        if (status == 0 && info.state == trailer_present && !hashed)
            error = hash_restored_file(out->temp_path, &length, &hash);
        if (error != 0) {
            report("cannot check restored file", out->path, error);
            output_discard(out);
            return DECOMPRIMA_WRITE_ERROR;
        }
        // A damaged code file is named as such, whatever the decode made
        // of it; what it restored goes.
        if (!(salvage_mode && status == DECOMPRIMA_SALVAGE_SKIPPED) &&
            (info.state == trailer_damaged ||
             (status == 0 && !restored_matches(&info, length, hash)))) {
            // --keep-partial keeps what the library wrote, as after a stop;
            // salvage always keeps what it restored.
            char kept[64 + 4096];
            snprintf(kept, sizeof kept, "restored bytes kept in '%s'", out->path);
            if ((keep_partial || salvage_mode) && status < 128 && output_commit(out) == 0) {
                report_damaged(code_name, kept);
            } else {
                output_discard(out);
                report_damaged(code_name, "restored file removed");
            }
            return DECOMPRIMA_DAMAGED;
        }
    }
    if (restored(status)) {
        const char *restored_name = out->path;
        struct stat code_st;
        if (options->copy_mode && stat(code_name, &code_st) == 0)
            chmod(out->temp_path, code_st.st_mode & 07777);
        if (output_commit(out) == 0)
            return status;
        if (errno == EEXIST)
            fprintf(stderr, "decomprima: restored file '%s' exists; use -f to overwrite\n",
                    restored_name);
        else
            report("cannot create or write restored file", restored_name, errno);
        return DECOMPRIMA_WRITE_ERROR;
    }
    if (status == 1 || status == 2)
        output_discard(out);
    else
        finish_stop(out, code_name, status, keep_partial);
    return status;
}

/* A code file under 2 MiB (where the library starts no threads) is
   checked whole before its restore, which is then not watched as it runs:
   a damaged one restores nothing, and a small restore pays for no second
   process's turns. */
#define small_code_file (1 << 21)

int restore_file(const char *code_name, const char *restored_name,
                 const struct restore_options *options)
{
    salvage_mode = options->salvage;
    // Checked before anything is created: a code file that cannot be
    // read is the more useful message.
    int code_fd = is_stream(code_name) ? 0 : open(code_name, O_RDONLY | O_BINARY);
    if (code_fd < 0) {
        report("cannot read code file", code_name, errno);
        return DECOMPRIMA_CODE_FILE_ERROR;
    }
    int terminal = !options->force && isatty(code_fd);
    int same = same_file(code_fd, restored_name);
    if (code_fd > 0)
        close(code_fd);
    if (terminal) {
        fprintf(stderr, "decomprima: code file '%s' is a terminal; use -f to read codes from it\n",
                code_name);
        return DECOMPRIMA_CODE_FILE_ERROR;
    }
    if (same) {
        fprintf(stderr, "decomprima: restored file '%s' is the code file itself\n", restored_name);
        return DECOMPRIMA_WRITE_ERROR;
    }
    struct code_input input;
    int error = code_input_open(code_name, &input);
    if (error != 0) {
        report("cannot read code file", code_name, error);
        return DECOMPRIMA_CODE_FILE_ERROR;
    }
    if (input.checking && input.file.size < small_code_file)
        code_input_finish(&input);
    // Salvage is for damaged code files.
    if (!input.feeding && input.info.state == trailer_damaged && !salvage_mode) {
        code_input_finish(&input);
        report_damaged(code_name, NULL);
        return DECOMPRIMA_DAMAGED;
    }
#ifndef _WIN32
    if (is_stream(restored_name) || same_file(1, restored_name))
        return restore_to_fd(&input, code_name, 1, NULL);
#endif

    struct output_file out;
    int status;
    switch (output_claim(&out, restored_name, options->force)) {
    case output_new:
        return restore_to_new_file(&input, code_name, &out, options);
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
#ifndef _WIN32
    if (input.feeding || input.info.state != trailer_absent) {
        int fd = open(restored_name, O_WRONLY | O_TRUNC);
        if (fd < 0) {
            report("cannot create or write restored file", restored_name, errno);
            code_input_finish(&input);
            return DECOMPRIMA_WRITE_ERROR;
        }
        status = restore_to_fd(&input, code_name, fd, restored_name);
        close(fd);
        return status;
    }
#endif
    status = run_library(input.path, (char *)restored_name, code_name, restored_name, NULL, 0);
    code_input_finish(&input);
    if (status >= 3 && !restored(status))
        report_stop(code_name, status, -1, "written to", restored_name);
    return status;
}
