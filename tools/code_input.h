/*
 * A code file as decomprima reads it, with its checksum trailer
 * (trailer.h): from a file or a pipe; the restored bytes hashed and checked
 * against the trailer; the line for a code file that fails it.
 */
#ifndef DECOMPRIMA_TOOLS_CODE_INPUT_H
#define DECOMPRIMA_TOOLS_CODE_INPUT_H

#include "trailer.h"

#include <stdint.h>
#ifndef _WIN32
#  include <sys/types.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A code file as the library reads it. A regular file's trailer is known
   before the restore; a pipe passes through a feeder process that hashes
   it on the way and tells the trailer once the input has ended. */
struct code_input {
    char *path; /* what the library opens */
    char pipe_path[32];
    struct trailer_info info; /* until finished, for a file: what its magic says */
    int checking;             /* file is being hashed */
    struct trailer_file file;
    int feeding;
#ifndef _WIN32
    pid_t feeder;
    int verdict_fd;
#endif
};

/* name is a path or "-" for standard input. Returns 0, or an errno value
   when the trailer cannot be read; a file that cannot be opened is left
   to the library to report (info: no trailer). */
int code_input_open(const char *name, struct code_input *input);
/* Closes this process's end of a feeder's pipe, once the library (in this
   process or a child) has it open: the feeder must see the library stop
   reading. */
void code_input_release(struct code_input *input);
/* Gives up a code input that will not be restored. */
void code_input_abandon(struct code_input *input);
/* Hashes a block of a code file whose trailer is still being checked;
   nonzero while blocks remain. */
int code_input_step(struct code_input *input);
/* The trailer, once the library has read what it needs; for a pipe, waits
   until the feeder has read the rest of the input. A file that cannot be
   read to its end counts as damaged. */
struct trailer_info code_input_finish(struct code_input *input);

/* Reads all of fd, hashing it; 0 or an errno value. */
int hash_descriptor(int fd, uint64_t *length, uint64_t *hash);
/* Hashes the restored file at path; 0 or an errno value. */
int hash_restored_file(const char *path, uint64_t *length, uint64_t *hash);

#ifndef _WIN32
/* Hashes the restored file at path as the child process that restores it
   writes it, until the child has ended, and the code file in the pauses; *status is its exit status (or
   128 + a signal). Returns 0 or an errno value. */
int follow_restored_file(const char *path, pid_t child, struct code_input *input, int *status,
                         uint64_t *length, uint64_t *hash);
#endif

/* Whether restored bytes (length, hash) are the ones the trailer names. */
int restored_matches(const struct trailer_info *info, uint64_t length, uint64_t hash);

/* The line for a code file that fails its checksum. */
void report_damaged(const char *code_name, const char *what_became);

#ifdef __cplusplus
}
#endif

#endif
