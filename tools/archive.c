#include "archive.h"

#include "decomprima.h"
#include "restore_file.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#ifdef _WIN32
#  include <io.h>
#else
#  include <signal.h>
#  include <sys/wait.h>
#  include <time.h>
#  include <unistd.h>
#endif

#ifndef O_BINARY
#  define O_BINARY 0
#endif

static unsigned char block[1 << 18];

void report_damaged(const char *code_name, const char *what_became)
{
    fprintf(stderr, "decomprima: %s: damaged code file (checksum mismatch%s%s)\n", code_name,
            what_became != NULL ? ", " : "", what_became != NULL ? what_became : "");
}

int restored_matches(const struct trailer_info *info, uint64_t length, uint64_t hash)
{
    return info->state != trailer_present ||
           (info->restored_length == length && info->restored_hash == hash);
}

/* Reads all of fd, hashing it. Returns 0 or an errno value. */
static int hash_fd(int fd, uint64_t *length, uint64_t *hash)
{
    struct trailer_hash *h = trailer_hash_new();
    if (h == NULL)
        return ENOMEM;
    int error = 0;
    *length = 0;
    for (;;) {
        ssize_t n = read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? errno : 0;
            break;
        }
        trailer_hash_update(h, block, (size_t)n);
        *length += (uint64_t)n;
    }
    *hash = trailer_hash_digest(h);
    trailer_hash_free(h);
    return error;
}

int hash_restored_file(const char *path, uint64_t *length, uint64_t *hash)
{
    int fd = open(path, O_RDONLY | O_BINARY);
    if (fd < 0)
        return errno;
    int error = hash_fd(fd, length, hash);
    close(fd);
    return error;
}

#ifndef _WIN32
int follow_restored_file(const char *path, pid_t child, struct code_input *input, int *status,
                         uint64_t *length, uint64_t *hash)
{
    int fd = open(path, O_RDONLY | O_BINARY);
    int error = fd < 0 ? errno : 0;
    struct trailer_hash *h = trailer_hash_new();
    if (h == NULL && error == 0)
        error = ENOMEM;
    int done = 0;
    *length = 0;
    for (;;) {
        ssize_t n = error == 0 ? read(fd, block, sizeof block) : 0;
        if (n > 0) {
            trailer_hash_update(h, block, (size_t)n);
            *length += (uint64_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            error = errno;
        if (done)
            break;
        /* At the end of what the child has written so far: once it has
           ended, what it wrote is read to the end once more. */
        int raw = 0;
        pid_t ended = waitpid(child, error != 0 ? &raw : &raw, error != 0 ? 0 : WNOHANG);
        if (ended == child) {
            *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            done = 1;
            if (error != 0)
                break;
        } else if (ended < 0 && errno != EINTR) {
            *status = 1;
            done = 1;
        } else if (!code_input_step(input)) {
            struct timespec pause = {0, 1000000};
            nanosleep(&pause, NULL);
        }
    }
    if (fd >= 0)
        close(fd);
    *hash = h != NULL ? trailer_hash_digest(h) : 0;
    trailer_hash_free(h);
    return error;
}

/* The feeder: copies standard input to the library's pipe, reads the rest
   of the input once the library has stopped at its end code, and sends
   the trailer it found. */
struct verdict {
    int error; /* reading standard input failed */
    struct trailer_info info;
};

static void feed(int to_library, int verdict_fd)
{
    signal(SIGPIPE, SIG_IGN);
    struct verdict v = {0, {trailer_absent, 0, 0}};
    struct trailer_scan scan;
    if (!trailer_scan_start(&scan))
        _exit(1);
    int library_reads = 1;
    for (;;) {
        ssize_t n = read(0, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            v.error = n < 0 ? errno : 0;
            break;
        }
        trailer_scan_feed(&scan, block, (size_t)n);
        for (ssize_t done = 0; library_reads && done < n;) {
            ssize_t w = write(to_library, block + done, (size_t)(n - done));
            if (w >= 0)
                done += w;
            else if (errno != EINTR)
                library_reads = 0; /* it has read its end code */
        }
    }
    close(to_library);
    v.info = trailer_scan_finish(&scan);
    if (write(verdict_fd, &v, sizeof v) != (ssize_t)sizeof v)
        _exit(1);
    _exit(0);
}
#endif

int code_input_open(const char *name, struct code_input *input)
{
    memset(input, 0, sizeof *input);
    input->info.state = trailer_absent;
    input->path = (char *)name;
    int fd = 0;
    if (strcmp(name, "-") == 0) {
        strcpy(input->pipe_path, "/dev/stdin");
        input->path = input->pipe_path;
    } else if ((fd = open(name, O_RDONLY | O_BINARY)) < 0) {
        return 0; /* the library says why */
    }
    struct stat st;
    int regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (regular) {
        /* Standard input is hashed through a descriptor of its own, which
           moves no offset that others share (the library opens
           /dev/stdin afresh too). */
        int own_fd = fd == 0 ? open("/dev/stdin", O_RDONLY | O_BINARY) : fd;
        int error = own_fd < 0 ? errno : trailer_file_start(&input->file, own_fd);
        input->info = input->file.info;
        input->checking = own_fd >= 0;
        if (error == 0 && input->info.state == trailer_damaged) {
            /* Within two bits of the magic: a damaged trailer or, rarely, a
               bare stream, which the whole file tells apart. */
            code_input_finish(input);
        }
        if (error != 0 && own_fd >= 0) {
            trailer_hash_free(input->file.hash);
            close(own_fd);
            input->checking = 0;
        }
        return error;
    }
    if (fd != 0) {
        close(fd);
        return 0; /* a directory or device: the library reads it or says why */
    }
#ifdef _WIN32
    return 0;
#else
    int data[2], verdict[2], error;
    if (pipe(data) != 0)
        return errno;
    if (pipe(verdict) != 0) {
        error = errno;
        close(data[0]);
        close(data[1]);
        return error;
    }
    fflush(NULL);
    pid_t feeder = fork();
    if (feeder < 0) {
        error = errno;
        close(data[0]);
        close(data[1]);
        close(verdict[0]);
        close(verdict[1]);
        return error;
    }
    if (feeder == 0) {
        close(data[0]);
        close(verdict[0]);
        feed(data[1], verdict[1]);
    }
    close(data[1]);
    close(verdict[1]);
    input->feeding = 1;
    input->feeder = feeder;
    input->verdict_fd = verdict[0];
    snprintf(input->pipe_path, sizeof input->pipe_path, "/dev/fd/%d", data[0]);
    input->path = input->pipe_path;
    return 0;
#endif
}

void code_input_release(struct code_input *input)
{
#ifdef _WIN32
    (void)input;
#else
    int fd;
    if (input->feeding && sscanf(input->pipe_path, "/dev/fd/%d", &fd) == 1 && fd >= 0) {
        close(fd);
        strcpy(input->pipe_path, "/dev/fd/-1");
    }
#endif
}

void code_input_abandon(struct code_input *input)
{
    if (input->checking) {
        trailer_hash_free(input->file.hash);
        close(input->file.fd);
        input->checking = 0;
    }
#ifndef _WIN32
    if (input->feeding) {
        kill(input->feeder, SIGKILL);
        code_input_finish(input);
    }
#endif
}

int code_input_step(struct code_input *input)
{
    return input->checking && trailer_file_step(&input->file);
}

struct trailer_info code_input_finish(struct code_input *input)
{
    if (input->checking) {
        if (trailer_file_finish(&input->file, &input->info) != 0)
            input->info.state = trailer_damaged;
        close(input->file.fd);
        input->checking = 0;
    }
#ifndef _WIN32
    if (input->feeding) {
        code_input_release(input);
        struct verdict v = {0, {trailer_absent, 0, 0}};
        ssize_t n;
        while ((n = read(input->verdict_fd, &v, sizeof v)) < 0 && errno == EINTR)
            ;
        close(input->verdict_fd);
        while (waitpid(input->feeder, NULL, 0) < 0 && errno == EINTR)
            ;
        input->feeding = 0;
        if (n == (ssize_t)sizeof v && v.error == 0)
            input->info = v.info;
    }
#endif
    return input->info;
}

#ifdef _WIN32
int test_code_files(char **names, int count, int verbose)
{
    (void)names;
    (void)count;
    (void)verbose;
    return 64;
}

int restore_code_files(char **names, int count, const struct restore_options *options, int jobs)
{
    (void)names;
    (void)count;
    (void)options;
    (void)jobs;
    return 64;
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
    int read_error = child < 0 ? errno : hash_fd(restored[0], &length, &hash);
    close(restored[0]);
    int status = child < 0 ? 1 : wait_status(child);
    struct trailer_info info = code_input_finish(&input);

    if (read_error != 0 && status == 0) {
        report_errno("cannot check code file", name, read_error);
        return 1;
    }
    if (info.state == trailer_damaged || (status == 0 && !restored_matches(&info, length, hash))) {
        report_damaged(name, NULL);
        return EXIT_DAMAGED;
    }
    switch (status) {
    case 0:
        if (verbose)
            fprintf(stderr, "decomprima: %s: OK (%" PRIu64 " bytes, %s)\n", name, length,
                    info.state == trailer_present ? "checksum matches" : "no checksum");
        return 0;
    case 3:
        fprintf(stderr, "decomprima: %s: out of memory for the dictionary\n", name);
        return 3;
    case 4:
    case 5:
        fprintf(stderr, "decomprima: %s: %s (%" PRIu64 " byte%s restored before the fault)\n", name,
                status == 4 ? "invalid code file" : "dictionary overflow", length,
                length == 1 ? "" : "s");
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
