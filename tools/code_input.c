#include "code_input.h"

#include "restore.h"
#include "statuses.h"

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
#  include <unistd.h>
#endif

#ifndef O_BINARY
#  define O_BINARY 0
#endif

const char *code_file_shown(const char *name)
{
    return strcmp(name, "-") == 0 ? "standard input" : name;
}

void report_terminal(const char *code_name)
{
    if (strcmp(code_name, "-") == 0)
        fputs("decomprima: standard input is a terminal; use -f to read codes from it\n", stderr);
    else
        fprintf(stderr, "decomprima: code file '%s' is a terminal; use -f to read codes from it\n",
                code_name);
}

void report_damaged(const char *code_name, const char *problem, const char *what_became)
{
    fprintf(stderr, "decomprima: %s: damaged code file (%s%s%s)\n", code_name, problem,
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
/* Starts a helper thread (the feeder, the checker) with the signals that
   end the tool blocked: the main thread takes them, and removes the
   temporary file it is making (output_file.h), whose name is pending
   only there. And the decoder's broken pipe (SIGPIPE) ends only the
   feeder's writes. */
static int start_helper(pthread_t *thread, void *(*run)(void *), void *argument)
{
    sigset_t blocked, before;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGHUP);
    sigaddset(&blocked, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &blocked, &before);
    const int error = pthread_create(thread, NULL, run, argument);
    pthread_sigmask(SIG_SETMASK, &before, NULL);
    return error;
}

/* The feeder: copies standard input to the decoder's pipe, reads the
   rest of the input once the decoder has stopped at its end code, and
   leaves the trailer it found in the input. */
struct feed_start {
    struct code_input *input;
    int from;
    int to_decoder;
};

static void *feed(void *argument)
{
    struct feed_start start = *(struct feed_start *)argument;
    free(argument);
    struct trailer_info info = {trailer_absent, 0, 0};
    struct trailer_scan scan;
    static unsigned char block[TRAILER_BLOCK_SIZE];
    int error = trailer_scan_start(&scan) ? 0 : ENOMEM;
    int decoder_reads = 1;
    int64_t total = 0;
    while (error == 0) {
        ssize_t n = read(start.from, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? errno : 0;
            break;
        }
        total += n;
        trailer_scan_feed(&scan, block, (size_t)n);
        for (ssize_t done = 0; decoder_reads && done < n;) {
            ssize_t w = write(start.to_decoder, block + done, (size_t)(n - done));
            if (w >= 0)
                done += w;
            else if (errno != EINTR)
                decoder_reads = 0; /* it has read its end code */
        }
    }
    close(start.to_decoder);
    if (start.from != 0)
        close(start.from);
    memcpy(start.input->tail, scan.tail, scan.tail_size);
    info = trailer_scan_finish(&scan);
    // A SIGPIPE of this thread's writes stays pending here, never
    // delivered: the thread ends without unblocking it.
    start.input->feed_error = error;
    if (error == 0) {
        start.input->info = info;
        start.input->size = total;
    }
    return NULL;
}
#endif

int code_input_open(const char *name, int fd, struct code_input *input)
{
    memset(input, 0, sizeof *input);
    input->info.state = trailer_absent;
    input->size = -1;
    input->name = name;
    input->path = (char *)name;
    if (strcmp(name, "-") == 0) {
        strcpy(input->pipe_path, "/dev/stdin");
        input->path = input->pipe_path;
    }
    struct stat st;
    int regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (regular) {
        input->size = (int64_t)st.st_size;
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
#ifdef _WIN32
    if (fd != 0)
        close(fd);
    return 0;
#else
    /* A pipe under any name (a FIFO, /dev/stdin, a process substitution)
       is read once, through the feeder, as standard input is; a directory
       or device is left to the decoder, which reads it or says why. */
    if (fd != 0 && !S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode)) {
        close(fd);
        return 0;
    }
    int data[2];
    if (pipe(data) != 0)
        return errno;
    struct feed_start *start = malloc(sizeof *start);
    int error = start == NULL ? ENOMEM : 0;
    if (start != NULL) {
        start->input = input;
        start->from = fd;
        start->to_decoder = data[1];
        error = start_helper(&input->feeder, feed, start);
    }
    if (error != 0) {
        free(start);
        close(data[0]);
        close(data[1]);
        if (fd != 0)
            close(fd);
        return error;
    }
    input->feeding = 1;
    input->piped = 1;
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

#ifndef _WIN32
static void *check_trailer(void *argument)
{
    struct code_input *input = argument;
    input->check_error = trailer_file_finish(&input->file, &input->checked_info);
    return NULL;
}
#endif

void code_input_check_meanwhile(struct code_input *input)
{
#ifdef _WIN32
    (void)input;
#else
    if (input->checking && input->file.hash != NULL && !input->check_thread &&
        start_helper(&input->checker, check_trailer, input) == 0)
        input->check_thread = 1;
#endif
}

/* Waits for the checker, if one runs; true when it did. */
static int join_checker(struct code_input *input)
{
#ifndef _WIN32
    if (input->check_thread) {
        pthread_join(input->checker, NULL);
        input->check_thread = 0;
        return 1;
    }
#else
    (void)input;
#endif
    return 0;
}

void code_input_abandon(struct code_input *input)
{
    join_checker(input);
    if (input->checking) {
        trailer_hash_free(input->file.hash);
        close(input->file.fd);
        input->checking = 0;
    }
#ifndef _WIN32
    // The feeder reads the rest of standard input, as it does after a
    // restore.
    if (input->feeding)
        code_input_finish(input);
#endif
}

struct trailer_info code_input_finish(struct code_input *input)
{
    if (input->checking) {
        int error;
        if (join_checker(input)) {
            error = input->check_error;
            input->info = input->checked_info;
        } else {
            error = trailer_file_finish(&input->file, &input->info);
        }
        if (error != 0)
            input->info.state = trailer_damaged;
        close(input->file.fd);
        input->checking = 0;
    }
#ifndef _WIN32
    if (input->feeding) {
        code_input_release(input);
        pthread_join(input->feeder, NULL);
        input->feeding = 0;
    }
#endif
    return input->info;
}

/* One stream's restored bytes, counted and hashed, and counted with all
   the streams' too. */
struct stream_bytes {
    uint64_t *all;
    uint64_t length;
    struct trailer_hash *hash;
    restored_watcher *then; /* the caller's, if any */
    void *then_context;
};

static void take_stream(void *context, const uint8_t *bytes, size_t length)
{
    struct stream_bytes *stream = context;
    *stream->all += length;
    stream->length += length;
    if (stream->hash != NULL)
        trailer_hash_update(stream->hash, bytes, length);
    if (stream->then != NULL)
        stream->then(stream->then_context, bytes, length);
}

static void found(struct code_check *check, const char *format, uint64_t count)
{
    check->state = trailer_damaged;
    snprintf(check->problem, sizeof check->problem, format, count, count == 1 ? "" : "s");
}

/* The verdict on the 24 bytes after a stream's end code, judged (info)
   with the stream's codes: true when they are its sound trailer and name
   its restored bytes. */
static int judge_trailer(struct code_check *check, const struct trailer_info *info,
                         const unsigned char tail[TRAILER_SIZE], const struct stream_bytes *stream)
{
    if (info->state == trailer_present) {
        if (restored_matches(info, stream->length, trailer_hash_digest(stream->hash))) {
            check->state = trailer_present;
            return 1;
        }
        found(check, "checksum mismatch", 0);
        return 0;
    }
    int distance = trailer_magic_distance(tail, TRAILER_SIZE);
    if (distance == 0)
        found(check, "checksum mismatch", 0);
    else if (distance <= 2)
        found(check, "damaged trailer", 0);
    else
        found(check, "%" PRIu64 " byte%s after the end code, no trailer", TRAILER_SIZE);
    return 0;
}

#ifdef _WIN32
#  define seek_restored(fd, offset) _lseeki64(fd, offset, SEEK_SET)
#  define restored_offset(fd) _lseeki64(fd, 0, SEEK_CUR)
#else
#  define seek_restored(fd, offset) lseek(fd, (off_t)(offset), SEEK_SET)
#  define restored_offset(fd) ((int64_t)lseek(fd, 0, SEEK_CUR))
#endif

static void hash_restored(void *context, const uint8_t *bytes, size_t length)
{
    trailer_hash_update(context, bytes, length);
}

/* Hashes the restored bytes of the stream at start once more, decoding it
   into nothing; 0 or an errno value. */
static int hash_again(const char *path, uint64_t start, struct trailer_hash **hash)
{
#ifdef _WIN32
    int null_fd = open("NUL", O_WRONLY | O_BINARY);
#else
    int null_fd = open("/dev/null", O_WRONLY);
#endif
    if (null_fd < 0)
        return errno;
    uint64_t end;
    *hash = trailer_hash_new();
    int error = *hash == NULL ? ENOMEM : 0;
    if (error == 0 &&
        restore_code_member(path, start, NULL, null_fd, hash_restored, *hash, &end) != 0)
        error = errno != 0 ? errno : EIO;
    close(null_fd);
    return error;
}

int restore_streams(struct code_input *input, const char *restored_path, int restored_fd,
                    restored_watcher *watcher, void *context, uint64_t *restored_length,
                    struct code_check *check)
{
    check->state = trailer_absent;
    check->problem[0] = '\0';
    check->streams = 0;
    *restored_length = 0;
    // A file whose end shows no trailer is most likely a bare stream: its
    // bytes are hashed only if a trailer turns up after its codes.
    const int hashed = input->piped || input->info.state != trailer_absent;
    struct stream_bytes stream = {restored_length, 0, hashed ? trailer_hash_new() : NULL, watcher,
                                  context};
    if (hashed && stream.hash == NULL) {
        code_input_abandon(input);
        errno = ENOMEM;
        return DECOMPRIMA_WRITE_ERROR;
    }
    // Later streams go on where the first one's bytes end.
    const int64_t restored_start = restored_fd >= 0 ? restored_offset(restored_fd) : -1;
    uint64_t start = 0, end = 0;
    errno = 0;
    int status =
        restore_code_member(input->path, 0, restored_path, restored_fd, take_stream, &stream, &end);
    int error = errno;
    // The feeder of a pipe sees the decoder stop reading once this end
    // is closed too.
    code_input_release(input);
    // The first stream's trailer, where it ends the file, has been judged
    // with the whole file: then this is the verdict.
    struct trailer_info info = code_input_finish(input);
    // A stop in a code file whose trailer fails is its damage's.
    if (status != DECOMPRIMA_RESTORED && info.state == trailer_damaged)
        found(check, "checksum mismatch", 0);
    const int64_t size = input->size;
    const int piped = input->piped;
    int code_fd = -1;
    while (status == DECOMPRIMA_RESTORED) {
        check->streams++;
        // A device or a terminal tells no end: its codes are all there is.
        if (size < 0 || end >= (uint64_t)size)
            break;
        const uint64_t after = (uint64_t)size - end;
        if (after < TRAILER_SIZE) {
            found(check, "%" PRIu64 " byte%s after the end code, too few for a trailer", after);
            break;
        }
        unsigned char tail[TRAILER_SIZE];
        if (piped)
            memcpy(tail, input->tail, TRAILER_SIZE);
        if (piped && after > TRAILER_SIZE) {
            found(check,
                  "%" PRIu64
                  " byte%s after the end code; from a pipe only one code file "
                  "is read",
                  after);
            break;
        }
        if (!piped &&
            !(after == TRAILER_SIZE && check->streams == 1 && info.state == trailer_present)) {
            if (code_fd < 0 && (code_fd = open(input->path, O_RDONLY | O_BINARY)) < 0) {
                error = errno;
                status = DECOMPRIMA_CODE_FILE_ERROR;
                break;
            }
            int judge_error = trailer_judge_at(code_fd, (int64_t)start, (int64_t)end, &info, tail);
            if (judge_error != 0) {
                error = judge_error;
                status = DECOMPRIMA_CODE_FILE_ERROR;
                break;
            }
        }
        if (stream.hash == NULL && info.state == trailer_present) {
            int hash_error = hash_again(input->path, start, &stream.hash);
            if (hash_error != 0) {
                error = hash_error;
                status = DECOMPRIMA_CODE_FILE_ERROR;
                break;
            }
        }
        if (!judge_trailer(check, &info, tail, &stream))
            break;
        if (after == TRAILER_SIZE)
            break;
        // More bytes after a sound trailer: the next stream, which opens
        // with the initialization code, or bytes that belong to none.
        unsigned char opening[2] = {0, 0xFF};
        start = end + TRAILER_SIZE;
        if (after < TRAILER_SIZE + 2 || seek_restored(code_fd, start) < 0 ||
            read(code_fd, opening, 2) != 2 || opening[0] != 0x80 || (opening[1] & 0x80) != 0) {
            found(check, "%" PRIu64 " byte%s after the trailer", after - TRAILER_SIZE);
            break;
        }
        trailer_hash_free(stream.hash);
        stream.length = 0;
        if ((stream.hash = trailer_hash_new()) == NULL) {
            error = ENOMEM;
            status = DECOMPRIMA_WRITE_ERROR;
            break;
        }
        int to_fd = restored_fd;
        if (restored_fd >= 0 && restored_start >= 0)
            seek_restored(restored_fd, restored_start + (int64_t)*restored_length);
        if (restored_fd < 0 && (to_fd = open(restored_path, O_WRONLY | O_APPEND | O_BINARY)) < 0) {
            error = errno;
            status = DECOMPRIMA_WRITE_ERROR;
            break;
        }
        errno = 0;
        status = restore_code_member(input->path, start, NULL, to_fd, take_stream, &stream, &end);
        error = errno;
        if (to_fd != restored_fd)
            close(to_fd);
    }
    if (code_fd >= 0)
        close(code_fd);
    trailer_hash_free(stream.hash);
    errno = error;
    return status;
}
