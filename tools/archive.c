#include "archive.h"

#include "code_input.h"
#include "restore.h"
#include "restore_file.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#ifndef _WIN32
#  include <signal.h>
#  include <sys/mman.h>
#  include <sys/wait.h>
#  include <unistd.h>
#  ifdef __linux__
#    include <sys/prctl.h>
#  endif
#endif

#ifndef O_BINARY
#  define O_BINARY 0
#endif

#ifdef _WIN32
int test_code_files(char **names, int count, int verbose, int force)
{
    (void)names;
    (void)count;
    (void)verbose;
    (void)force;
    return DECOMPRIMA_USAGE;
}

int restore_code_files(char **names, int count, const struct restore_options *options, int jobs)
{
    (void)names;
    (void)count;
    (void)options;
    (void)jobs;
    return DECOMPRIMA_USAGE;
}
#else

/* "cannot read code file 'x'", or for "-" "cannot read standard input":
   one name for it in every line. */
static void report_errno(const char *what, const char *path, int error)
{
    if (strcmp(path, "-") == 0)
        fprintf(stderr, "decomprima: %.12s standard input: %s\n", what, strerror(error));
    else
        fprintf(stderr, "decomprima: %s '%s': %s\n", what, path, strerror(error));
}

static int test_one(const char *name, int verbose, int force)
{
    int fd = 0;
    if (strcmp(name, "-") != 0) {
        fd = open(name, O_RDONLY | O_BINARY);
        struct stat st;
        int error = fd < 0 ? errno : fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
        if (error != 0) {
            if (fd >= 0)
                close(fd);
            report_errno("cannot read code file", name, error);
            return 1;
        }
    }
    // As a restore: codes are not typed in without -f.
    if (!force && isatty(fd)) {
        if (fd > 0)
            close(fd);
        report_terminal(name);
        return 1;
    }
    struct code_input input;
    int error = code_input_open(name, fd, &input);
    if (error != 0) {
        report_errno("cannot read code file", name, error);
        return 1;
    }
    const char *shown = code_file_shown(name);
    // Restored into nothing, hashed on the way; this tool prints the one
    // line about the file.
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd < 0) {
        int read_error = errno;
        code_input_abandon(&input);
        report_errno("cannot check code file", name, read_error);
        return 1;
    }
    uint64_t length = 0;
    struct code_check check;
    int status = restore_streams(&input, NULL, null_fd, NULL, NULL, &length, &check);
    int read_error = errno;
    close(null_fd);
    if (status == DECOMPRIMA_WRITE_ERROR && read_error == ENOMEM) {
        report_errno("cannot check code file", name, read_error);
        return 1;
    }
    if (status != DECOMPRIMA_CODE_FILE_ERROR && check.state == trailer_damaged) {
        report_damaged(shown, check.problem, NULL);
        return DECOMPRIMA_DAMAGED;
    }
    switch (status) {
    case 0:
        if (verbose && check.streams > 1)
            fprintf(stderr, "decomprima: %s: OK (%" PRIu64 " bytes in %d streams, %s)\n", shown,
                    length, check.streams,
                    check.state == trailer_present ? "checksums match" : "no checksum");
        else if (verbose)
            fprintf(stderr, "decomprima: %s: OK (%" PRIu64 " bytes, %s)\n", shown, length,
                    check.state == trailer_present ? "checksum matches" : "no checksum");
        return 0;
    case DECOMPRIMA_OUT_OF_MEMORY:
        fprintf(stderr, "decomprima: %s: %s\n", shown, decomprima_stop_name(status));
        return status;
    case DECOMPRIMA_INVALID_CODE_FILE:
    case DECOMPRIMA_DICTIONARY_OVERFLOW:
        fprintf(stderr, "decomprima: %s: %s (%" PRIu64 " byte%s restored before the fault)\n",
                shown, decomprima_stop_name(status), length, length == 1 ? "" : "s");
        return status;
    default:
        fprintf(stderr, "decomprima: %s: cannot check code file (status %d)\n", shown, status);
        return status == 2 ? 2 : 1;
    }
}

int test_code_files(char **names, int count, int verbose, int force)
{
    int worst = 0;
    for (int i = 0; i < count; i++) {
        int status = test_one(names[i], verbose, force);
        if (status > worst)
            worst = status;
    }
    return worst;
}

static const char suffix[] = ".lzw";

/* The restored name, X for X.lzw; NULL for any other name. */
static char *restored_name_of(const char *name)
{
    size_t length = strlen(name), suffix_length = sizeof suffix - 1;
    if (length <= suffix_length || strcmp(name + length - suffix_length, suffix) != 0 ||
        name[length - suffix_length - 1] == '/')
        return NULL;
    char *restored = malloc(length - suffix_length + 1);
    if (restored != NULL) {
        memcpy(restored, name, length - suffix_length);
        restored[length - suffix_length] = '\0';
    }
    return restored;
}

/* Restores names[i] to the name without its suffix; the exit status. */
static int restore_one(const char *name, const struct restore_options *options)
{
    char *restored = restored_name_of(name);
    if (restored == NULL) {
        size_t length = strlen(name), suffix_length = sizeof suffix - 1;
        if (length < suffix_length || strcmp(name + length - suffix_length, suffix) != 0)
            fprintf(stderr, "decomprima: %s: unknown suffix (not .lzw), skipped\n", name);
        else if (length == suffix_length || name[length - suffix_length - 1] == '/')
            fprintf(stderr, "decomprima: %s: no name before .lzw to restore to, skipped\n", name);
        else
            report_errno("cannot restore code file", name, ENOMEM);
        return DECOMPRIMA_WRITE_ERROR;
    }
    int status = restore_file(name, restored, options);
    free(restored);
    return status;
}

/* What the workers of -m -j share: the next file to take, and the worst
   status so far. */
struct shared_run {
    int next;
    int worst;
};

static void raise_worst(int *worst, int status)
{
    int seen = __atomic_load_n(worst, __ATOMIC_RELAXED);
    while (status > seen && !__atomic_compare_exchange_n(worst, &seen, status, 0, __ATOMIC_RELAXED,
                                                         __ATOMIC_RELAXED))
        ;
}

/* The workers, while the tool waits for them; a signal that ends the
   tool ends them first. */
static pid_t *workers;
static int worker_count;
static volatile sig_atomic_t ending_signal;

static void pass_signal(int signal_number)
{
    ending_signal = signal_number;
    for (int i = 0; i < worker_count; i++)
        if (workers[i] > 0)
            kill(workers[i], signal_number);
}

/*
 * -m with jobs above 1: that many worker processes, started once, each
 * taking the next file until none is left (the decoder's state is
 * process-wide, so one process restores one file at a time). SIGINT,
 * SIGTERM or SIGHUP sent to the tool alone goes on to the workers, which
 * remove their temporary files as they end; the tool waits for them before
 * it ends by the same signal, so that no file appears after it has gone.
 */
int restore_code_files(char **names, int count, const struct restore_options *options, int jobs)
{
    if (jobs > count)
        jobs = count;
    if (jobs <= 1) {
        int worst = 0;
        for (int i = 0; i < count; i++) {
            int status = restore_one(names[i], options);
            if (status > worst)
                worst = status;
        }
        return worst;
    }
    struct shared_run *run =
        mmap(NULL, sizeof *run, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    pid_t *started = calloc((size_t)jobs, sizeof *started);
    if (run == MAP_FAILED || started == NULL) {
        report_errno("cannot restore code files", names[0], ENOMEM);
        return DECOMPRIMA_CODE_FILE_ERROR;
    }
    run->next = 0;
    run->worst = 0;
    struct sigaction pass, saved[3];
    memset(&pass, 0, sizeof pass);
    pass.sa_handler = pass_signal;
    sigemptyset(&pass.sa_mask);
    const int ending[3] = {SIGINT, SIGTERM, SIGHUP};
    // Workers are recorded before a signal may be passed on to them.
    sigset_t block, before;
    sigemptyset(&block);
    for (int k = 0; k < 3; k++)
        sigaddset(&block, ending[k]);
    sigprocmask(SIG_BLOCK, &block, &before);
    workers = started;
    worker_count = 0;
    // A signal ignored by whoever started the tool (nohup, a background
    // job) stays ignored, by the tool and its workers alike.
    for (int k = 0; k < 3; k++)
        if (sigaction(ending[k], NULL, &saved[k]) == 0 && saved[k].sa_handler != SIG_IGN)
            sigaction(ending[k], &pass, NULL);
    const pid_t parent = getpid();
    fflush(NULL);
    for (int w = 0; w < jobs; w++) {
        pid_t child = fork();
        if (child == 0) {
            for (int k = 0; k < 3; k++)
                sigaction(ending[k], &saved[k], NULL);
            sigprocmask(SIG_SETMASK, &before, NULL);
#  ifdef __linux__
            // A tool ended without a word (SIGKILL) still ends its workers,
            // by a signal that lets them remove their temporary files.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent)
                _exit(128 + SIGTERM);
#  endif
            for (;;) {
                int i = __atomic_fetch_add(&run->next, 1, __ATOMIC_RELAXED);
                if (i >= count)
                    break;
                raise_worst(&run->worst, restore_one(names[i], options));
            }
            fflush(NULL);
            _exit(0);
        }
        if (child < 0) {
            report_errno("cannot restore code files", names[0], errno);
            raise_worst(&run->worst, DECOMPRIMA_CODE_FILE_ERROR);
            break;
        }
        started[worker_count++] = child;
    }
    sigprocmask(SIG_SETMASK, &before, NULL);
    int worst = 0;
    for (int w = 0; w < worker_count; w++) {
        int raw = 0;
        while (waitpid(started[w], &raw, 0) < 0 && errno == EINTR)
            ;
        started[w] = 0;
        int code = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        if (code > worst)
            worst = code;
    }
    for (int k = 0; k < 3; k++)
        sigaction(ending[k], &saved[k], NULL);
    workers = NULL;
    worker_count = 0;
    free(started);
    if (run->worst > worst)
        worst = run->worst;
    munmap(run, sizeof *run);
    if (ending_signal != 0) {
        signal(ending_signal, SIG_DFL);
        raise(ending_signal);
    }
    return worst;
}
#endif
