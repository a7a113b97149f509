#include "code_input.h"

#include <errno.h>
#include <fcntl.h>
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

void take_restored(void *context, const uint8_t *bytes, size_t length)
{
    struct restored_bytes *restored = context;
    restored->length += length;
    if (restored->hash != NULL)
        trailer_hash_update(restored->hash, bytes, length);
}

#ifndef _WIN32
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
        ssize_t n = read(0, trailer_block, TRAILER_BLOCK_SIZE);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            v.error = n < 0 ? errno : 0;
            break;
        }
        trailer_scan_feed(&scan, trailer_block, (size_t)n);
        for (ssize_t done = 0; library_reads && done < n;) {
            ssize_t w = write(to_library, trailer_block + done, (size_t)(n - done));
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
