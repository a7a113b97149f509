/*
 * decomprima -t and decomprima -m: many code files in one call, each in a
 * child of its own.
 */
#ifndef DECOMPRIMA_TOOLS_ARCHIVE_H
#define DECOMPRIMA_TOOLS_ARCHIVE_H

#ifdef __cplusplus
extern "C" {
#endif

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
