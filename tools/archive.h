/*
 * What the command-line host does with the checksum trailer (trailer.h)
 * and with many code files at once: reading a code file's trailer, from a
 * file or a pipe; checking restored bytes against it; decomprima -t and
 * decomprima -m.
 */
#ifndef DECOMPRIMA_TOOLS_ARCHIVE_H
#define DECOMPRIMA_TOOLS_ARCHIVE_H

#include "trailer.h"

#include <stdint.h>
#ifndef _WIN32
#  include <sys/types.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The code file is damaged: its trailer's checksum does not match. */
#define EXIT_DAMAGED 6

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

/* decomprima -t: checks each code file; returns the worst exit status. */
int test_code_files(char **names, int count, int verbose);

/* decomprima -m: restores each X.lzw to X beside it with restore_file(),
   which runs the library in a child of its own, so that a bad file ends
   only that child; with jobs above 1, each file in a child of this
   process, up to jobs at once. Returns the worst exit status. */
struct restore_options;
int restore_code_files(char **names, int count, const struct restore_options *options, int jobs);

#ifdef __cplusplus
}
#endif

#endif
