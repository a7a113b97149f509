/*
 * How the command-line tools write a file under the user's name: a new
 * file is written without a name in the same directory (Linux's O_TMPFILE;
 * elsewhere, or where the file system has none, under a hidden temporary
 * name) and takes its name only once it is complete, without replacing a
 * file that appeared there meanwhile (unless forced), or is removed; a
 * failed run leaves the directory as it was, and so does, for a file
 * without a name, a process killed outright. Until it takes its name, the
 * new file is readable by its owner alone: it may hold the bytes of a file
 * that others may not read.
 */
#ifndef DECOMPRIMA_TOOLS_OUTPUT_FILE_H
#define DECOMPRIMA_TOOLS_OUTPUT_FILE_H

#ifdef __cplusplus
extern "C" {
#endif

struct stat;

/* Nonzero when path names the regular file open as fd, under any name
   (the same path, a symbolic or hard link). */
int same_file(int fd, const char *path);

enum output_kind {
    output_new,      /* written under temp_path, open as fd, until output_commit() */
    output_in_place, /* a device, FIFO or socket: the caller opens path as usual */
    output_stdout,   /* the regular file that is standard output: written through
                        fd 1, which the shell opened (appending, for >>) */
    output_exists,   /* an existing file, which only force may replace */
    output_failed    /* errno says why (no such directory, a directory, ...) */
};

struct output_file {
    const char *path; /* the user's name for it */
    char *temp_path;  /* output_new: a name that reaches it until committed: its
                         hidden name, or /proc/self/fd/N for an unnamed file */
    int fd;           /* output_new: open for writing, or -1 once the caller closed it */
    int force;        /* output_commit() replaces a file that has the name by then */
    unsigned mode;    /* the permission bits output_commit() gives it: a new file's
                         (umask(2)), or its source's (output_keep_attributes()) */
    int unnamed;      /* output_new: a file without a name (O_TMPFILE), which nothing
                         outlives until output_commit() links it through held_fd */
    int held_fd;      /* an unnamed file's own descriptor, which the caller leaves alone */
};

/* Finds out how to write path, and for a new file (or, with force, one
   that replaces a regular file) creates the temporary file. Until
   output_commit() or output_discard(), SIGINT, SIGTERM and SIGHUP remove
   that file before they end the process. */
enum output_kind output_claim(struct output_file *out, const char *path, int force);

/* Gives the new file what gzip and xz give the file they write from
   source: its access and modification times, at once (so call it after
   the last write), and its permission bits (set-user-ID, set-group-ID and
   sticky included) at output_commit(); its owner and group where the
   process may give them, and where the group cannot be given, no more
   access for the file's group than for others, so that the new file is
   never more readable than source. Returns 0, or -1 with errno set where
   the times could not be set. */
int output_keep_attributes(struct output_file *out, const struct stat *source);

/* Gives the temporary file its permission bits (mode), closes fd if still
   open, then gives the file the user's name. Returns 0, or -1 with errno
   set (EEXIST: a file appeared under that name meanwhile and force was not
   given); the temporary file is removed on failure. */
int output_commit(struct output_file *out);

/* Closes fd if still open and removes the temporary file. */
void output_discard(struct output_file *out);

/* The bytes written to the temporary file so far, or -1. */
long long output_size(const struct output_file *out);

#ifdef __cplusplus
}
#endif

#endif
