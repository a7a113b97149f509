#include "archive.h"

#include "code_input.h"
#include "decomprima.h"
#include "restore_file.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#ifndef _WIN32
#  include <sys/wait.h>
#  include <unistd.h>
#endif

#ifndef O_BINARY
#  define O_BINARY 0
#endif

#ifdef _WIN32
int test_code_files(char **names, int count, int verbose)
{
    (void)names;
    (void)count;
    (void)verbose;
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

static void report_errno(const char *what, const char *path, int error)
{
    fprintf(stderr, "decomprima: %s '%s': %s\n", what, path, strerror(error));
}

static int wait_status(pid_t child)
{
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR)
        ;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

static int test_one(const char *name, int verbose)
{
    if (strcmp(name, "-") != 0) {
        int fd = open(name, O_RDONLY | O_BINARY);
        struct stat st;
        int error = fd < 0 ? errno : fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
        if (fd >= 0)
            close(fd);
        if (error != 0) {
            report_errno("cannot read code file", name, error);
            return 1;
        }
    }
    struct code_input input;
    int error = code_input_open(name, &input);
    if (error != 0) {
        report_errno("cannot read code file", name, error);
        return 1;
    }
    int restored[2];
    if (pipe(restored) != 0) {
        report_errno("cannot check code file", name, errno);
        code_input_finish(&input);
        return 1;
    }
    fflush(NULL);
    pid_t child = fork();
    if (child == 0) {
        /* This process prints the one line about the file. */
        int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0)
            dup2(null_fd, 2);
        close(restored[0]);
        char restored_path[32];
        snprintf(restored_path, sizeof restored_path, "/dev/fd/%d", restored[1]);
        _exit(decomprima(input.path, restored_path));
    }
    close(restored[1]);
    code_input_release(&input);
    uint64_t length = 0, hash = 0;
    int read_error = child < 0 ? errno : hash_descriptor(restored[0], &length, &hash);
    close(restored[0]);
    int status = child < 0 ? 1 : wait_status(child);
    struct trailer_info info = code_input_finish(&input);

    if (read_error != 0 && status == 0) {
        report_errno("cannot check code file", name, read_error);
        return 1;
    }
    if (info.state == trailer_damaged || (status == 0 && !restored_matches(&info, length, hash))) {
        report_damaged(name, NULL);
        return DECOMPRIMA_DAMAGED;
    }
    switch (status) {
    case 0:
        if (verbose)
            fprintf(stderr, "decomprima: %s: OK (%" PRIu64 " bytes, %s)\n", name, length,
                    info.state == trailer_present ? "checksum matches" : "no checksum");
        return 0;
    case DECOMPRIMA_OUT_OF_MEMORY:
        fprintf(stderr, "decomprima: %s: %s\n", name, decomprima_stop_name(status));
        return status;
    case DECOMPRIMA_INVALID_CODE_FILE:
    case DECOMPRIMA_DICTIONARY_OVERFLOW:
        fprintf(stderr, "decomprima: %s: %s (%" PRIu64 " byte%s restored before the fault)\n", name,
                decomprima_stop_name(status), length, length == 1 ? "" : "s");
        return status;
    default:
        fprintf(stderr, "decomprima: %s: cannot check code file (status %d)\n", name, status);
        return status == 2 ? 2 : 1;
    }
}

int test_code_files(char **names, int count, int verbose)
{
    int worst = 0;
    for (int i = 0; i < count; i++) {
        int status = test_one(names[i], verbose);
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

int restore_code_files(char **names, int count, const struct restore_options *options, int jobs)
{
    int worst = 0, running = 0;
    for (int i = 0; i < count || running > 0;) {
        if (i < count && running < jobs) {
            char *restored = restored_name_of(names[i]);
            if (restored == NULL) {
                fprintf(stderr, "decomprima: %s: unknown suffix (not .lzw), skipped\n", names[i]);
                if (worst < 2)
                    worst = 2;
                i++;
                continue;
            }
            if (jobs == 1) {
                /* restore_file() runs the library in a child of its own
                   already: one file at a time needs no second one. */
                int status = restore_file(names[i], restored, options);
                free(restored);
                if (status > worst)
                    worst = status;
                i++;
                continue;
            }
            fflush(NULL);
            pid_t child = fork();
            if (child == 0)
                _exit(restore_file(names[i], restored, options));
            free(restored);
            if (child < 0) {
                report_errno("cannot restore code file", names[i], errno);
                if (worst < 1)
                    worst = 1;
            } else {
                running++;
            }
            i++;
            continue;
        }
        int status = 0;
        pid_t child;
        while ((child = wait(&status)) < 0 && errno == EINTR)
            ;
        if (child < 0)
            break;
        running--;
        int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (code > worst)
            worst = code;
    }
    return worst;
}
#endif
