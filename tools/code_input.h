/*
 * A code file as decomprima reads it, with its checksum trailer
 * (trailer.h): from a file or a pipe; the restored bytes hashed and checked
 * against the trailer; the line for a code file that fails it.
 */
#ifndef DECOMPRIMA_TOOLS_CODE_INPUT_H
#define DECOMPRIMA_TOOLS_CODE_INPUT_H

#include "restore.h"
#include "trailer.h"

#include <stddef.h>
#include <stdint.h>
#ifndef _WIN32
#  include <pthread.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A code file as the decoder reads it. A regular file's trailer is known
   before the restore; a pipe passes through a feeder thread that hashes
   it on the way and tells the trailer once the input has ended. */
struct code_input {
    const char *name; /* the user's name for it, "-" for standard input */
    char *path;       /* what the library opens */
    char pipe_path[32];
    struct trailer_info info; /* until finished, for a file: what its magic says */
    int checking;             /* file is being hashed */
    struct trailer_file file;
    int feeding;
    int piped;                        /* read through the feeder */
    int check_error;                  /* the checker's, where one ran */
    struct trailer_info checked_info; /* the checker's */
    int64_t size; /* bytes in all: a file's, a pipe's once finished; -1: unknown */
    unsigned char tail[TRAILER_SIZE]; /* a pipe's last bytes, once finished */
#ifndef _WIN32
    pthread_t feeder;
    int feed_error; /* reading standard input failed (the feeder's) */
    pthread_t checker;
    int check_thread; /* checker runs, until joined */
#endif
};

/* name is a path or "-" for standard input, open for reading as fd (0
   for "-"), which the input takes over. Returns 0, or an errno value when
   the trailer cannot be read. */
int code_input_open(const char *name, int fd, struct code_input *input);
/* Closes this process's end of a feeder's pipe once the decoder is done
   with it: the feeder must see the decoder stop reading. */
void code_input_release(struct code_input *input);
/* Checks a file's trailer on a thread of its own while the restore runs
   (where threads are to be had); code_input_finish() takes its verdict. */
void code_input_check_meanwhile(struct code_input *input);
/* Gives up a code input that will not be restored. */
void code_input_abandon(struct code_input *input);
/* The trailer, once the library has read what it needs; for a pipe, waits
   until the feeder has read the rest of the input. A file that cannot be
   read to its end counts as damaged. */
struct trailer_info code_input_finish(struct code_input *input);

/* The restored bytes, counted and (with hash) hashed as the decoder
   writes them: take_restored() is the decoder's watcher (restore.h), with
   a struct restored_bytes as its context. */
struct restored_bytes {
    uint64_t length;
    struct trailer_hash *hash;
};
void take_restored(void *context, const uint8_t *bytes, size_t length);

/* Whether restored bytes (length, hash) are the ones the trailer names. */
int restored_matches(const struct trailer_info *info, uint64_t length, uint64_t hash);

/* What a code file's bytes after its codes say of it. */
struct code_check {
    /* absent: a bare stream, nothing to check; present: every trailer
       sound and naming its stream's restored bytes; damaged: problem says
       what was found */
    enum trailer_state state;
    char problem[112];
    int streams; /* streams restored, one after another */
};

/*
 * Restores input (restore.h: restored_path or restored_fd), stream by
 * stream: a code file is one stream of codes, or several written one
 * after another (cat a.lzw b.lzw), each closed by its end code and its
 * trailer. Whatever follows an end code must be exactly its trailer,
 * then nothing or the next stream; a bare stream has nothing after its
 * end code's byte. Finishes input. Returns the restore's status (that of
 * the stream that stopped, with errno saying why for 1 and 2) and, after
 * 0, the verdict in check; *restored_length counts every byte restored.
 * watcher, where not NULL, sees every stream's bytes as restore.h says.
 */
int restore_streams(struct code_input *input, const char *restored_path, int restored_fd,
                    restored_watcher *watcher, void *context, uint64_t *restored_length,
                    struct code_check *check);

/* How the lines name a code file: "standard input" for "-". */
const char *code_file_shown(const char *name);

/* The line for a code file that is a terminal, refused without -f. */
void report_terminal(const char *code_name);

/* The line for a code file found damaged: problem says what was found
   ("checksum mismatch", ...), what_became what became of its bytes. */
void report_damaged(const char *code_name, const char *problem, const char *what_became);

#ifdef __cplusplus
}
#endif

#endif
