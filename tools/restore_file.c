#include "restore_file.h"

#include "decomprima.h"
#include "output_file.h"
#include "salvage.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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
    switch (status) {
    case 3:
        snprintf(what, sizeof what, "out of memory for the dictionary");
        break;
    case 4:
        snprintf(what, sizeof what, "invalid code file");
        break;
    case 5:
        snprintf(what, sizeof what, "dictionary overflow");
        break;
    case 0:
        snprintf(what, sizeof what, "not restored");
        break;
    default:
        snprintf(what, sizeof what, "restore ended by signal %d", status - 128);
        break;
    }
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

/* --salvage: the tool's own salvage restores instead of the library. A
   salvaged file is a restored file like any other (status 0, or 7 when
   damaged parts were skipped), and salvage never ends the process. */
static int salvage_mode;

/* A restore that gave the restored file its final bytes. */
static int restored(int status)
{
    return status == 0 || (salvage_mode && status == DECOMPRIMA_SALVAGE_SKIPPED);
}

/* The library's call, under the user's names: a result of 1 or 2 is
   reported here, where errno still says why. */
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
        return EXIT_WRITE_ERROR;
    }
    if (out != NULL)
        output_watch_child(child);
    int status = wait_library(child);
    if (out != NULL)
        output_watch_child(0);
    return status;
}

/* The library opens the restored file by name, and reopening standard
   output would truncate a file it was redirected to (or appending to).
   So the child restores into a pipe and this process copies the pipe to
   standard output. */
static int restore_to_stdout(char *code_path, const char *code_name)
{
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        report("cannot create or write restored file", "-", errno);
        return EXIT_WRITE_ERROR;
    }
    char pipe_path[32];
    snprintf(pipe_path, sizeof pipe_path, "/dev/fd/%d", pipe_fds[1]);
    pid_t child = start_library(code_path, pipe_path, code_name, "-", pipe_fds[0]);
    int start_error = errno;
    close(pipe_fds[1]);
    if (child < 0) {
        close(pipe_fds[0]);
        report("cannot create or write restored file", "-", start_error);
        return EXIT_WRITE_ERROR;
    }

    static char buffer[1 << 16];
    long long copied = 0;
    int write_error = 0;
    ssize_t n;
    while (write_error == 0 && (n = read(pipe_fds[0], buffer, sizeof buffer)) != 0) {
        if (n < 0) {
            if (errno != EINTR)
                write_error = errno;
            continue;
        }
        for (ssize_t done = 0; done < n && write_error == 0;) {
            ssize_t w = write(1, buffer + done, (size_t)(n - done));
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
    if (write_error != 0) {
        report("cannot create or write restored file", "-", write_error);
        return EXIT_WRITE_ERROR;
    }
    if (status >= 3 && !restored(status))
        report_stop(code_name, status, copied, "written to standard output", NULL);
    return status;
}
#endif

static int restore_to_new_file(char *code_path, const char *code_name, struct output_file *out,
                               int keep_partial)
{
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
    int status = run_library(code_path, restored_path, code_name, out->path, out, keep_partial);
    if (restored(status)) {
        const char *restored_name = out->path;
        if (output_commit(out) == 0)
            return status;
        if (errno == EEXIST)
            fprintf(stderr, "decomprima: restored file '%s' exists; use -f to overwrite\n",
                    restored_name);
        else
            report("cannot create or write restored file", restored_name, errno);
        return EXIT_WRITE_ERROR;
    }
    if (status == 1 || status == 2)
        output_discard(out);
    else
        finish_stop(out, code_name, status, keep_partial);
    return status;
}

int restore_file(const char *code_name, const char *restored_name,
                 const struct restore_options *options)
{
    salvage_mode = options->salvage;
    // The library takes non-const paths, which it does not change.
    char stdin_path[] = "/dev/stdin";
    char *code_path = is_stream(code_name) ? stdin_path : (char *)code_name;

    // Checked before anything is created: a code file that cannot be
    // read is the more useful message.
    int code_fd = is_stream(code_name) ? 0 : open(code_name, O_RDONLY | O_BINARY);
    if (code_fd < 0) {
        report("cannot read code file", code_name, errno);
        return EXIT_CODE_FILE_ERROR;
    }
    int terminal = !options->force && isatty(code_fd);
    int same = same_file(code_fd, restored_name);
    if (code_fd > 0)
        close(code_fd);
    if (terminal) {
        fprintf(stderr, "decomprima: code file '%s' is a terminal; use -f to read codes from it\n",
                code_name);
        return EXIT_CODE_FILE_ERROR;
    }
    if (same) {
        fprintf(stderr, "decomprima: restored file '%s' is the code file itself\n", restored_name);
        return EXIT_WRITE_ERROR;
    }
#ifndef _WIN32
    if (is_stream(restored_name) || same_file(1, restored_name))
        return restore_to_stdout(code_path, code_name);
#endif

    struct output_file out;
    int status;
    switch (output_claim(&out, restored_name, options->force)) {
    case output_new:
        return restore_to_new_file(code_path, code_name, &out, options->keep_partial);
    case output_exists:
        fprintf(stderr, "decomprima: restored file '%s' exists; use -f to overwrite\n",
                restored_name);
        return EXIT_WRITE_ERROR;
    case output_failed:
        report("cannot create or write restored file", restored_name, errno);
        return EXIT_WRITE_ERROR;
    case output_in_place:
    case output_stdout:  // Windows: opened by name, as any file there
        break;
    }
    status = run_library(code_path, (char *)restored_name, code_name, restored_name, NULL, 0);
    if (status >= 3 && !restored(status))
        report_stop(code_name, status, -1, "written to", restored_name);
    return status;
}
