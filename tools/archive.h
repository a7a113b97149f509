/*
 * decomprima -t and decomprima -m: many code files in one call.
 */
#ifndef DECOMPRIMA_TOOLS_ARCHIVE_H
#define DECOMPRIMA_TOOLS_ARCHIVE_H

#ifdef __cplusplus
extern "C" {
#endif

/* decomprima -t: checks each code file (one from a terminal only with
   force); returns the worst exit status. */
int test_code_files(char **names, int count, int verbose, int force);

/* decomprima -m: restores each X.lzw to X beside it with restore_file();
   with jobs above 1, in that many worker processes at once. Returns the
   worst exit status. */
struct restore_options;
int restore_code_files(char **names, int count, const struct restore_options *options, int jobs);

#ifdef __cplusplus
}
#endif

#endif
