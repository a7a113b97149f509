/*
 * How the command-line tools claim the file they write without ever
 * replacing a user's file by mistake.
 */
#ifndef DECOMPRIMA_TOOLS_OUTPUT_FILE_H
#define DECOMPRIMA_TOOLS_OUTPUT_FILE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Nonzero when path names the regular file open as fd, under any name
   (the same path, a symbolic or hard link). */
int same_file(int fd, const char *path);

enum output_claim {
    output_created, /* a new file, made here; *fd is open for writing */
    output_open,    /* a device, FIFO or directory, the file that is standard
                       output, or an error: the caller opens path as usual
                       and reports what fails */
    output_exists   /* an existing file, which only -f may replace */
};

/* Creates path with O_EXCL, so that no file which appears under that name
   between a check and the creation can be replaced. */
enum output_claim claim_output(const char *path, int *fd);

#ifdef __cplusplus
}
#endif

#endif
