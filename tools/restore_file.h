/*
 * decomprima's restore of one code file to one path, with every check
 * before it and every report and clean-up after it.
 */
#ifndef DECOMPRIMA_TOOLS_RESTORE_FILE_H
#define DECOMPRIMA_TOOLS_RESTORE_FILE_H

#include "statuses.h"

struct restore_options {
    int force;         /* replace an existing restored file; read codes from a terminal */
    int keep_partial;  /* after a fatal stop, keep what was restored under the restored name */
    int copy_mode;     /* a new restored file takes the code file's permission bits and
                          times (output_keep_attributes()) */
    int salvage;       /* restore through salvage.h, which goes on after damage (status 7) */
    int name_messages; /* the library's message, too, names the code file (-m -j) */
};

/* Restores restored_name from code_name ('-' stands for standard input
   and output) and returns the exit status (statuses.h): the library's
   result or fatal status (or salvage's), 6 for a code file that fails its
   checksum (code_input.h), or 2 for a restored file refused or not
   written. Every failure is reported in one line naming the file (after
   the library's own message, for a fatal stop), and leaves no file of its
   making behind (but with keep_partial). */
int restore_file(const char *code_name, const char *restored_name,
                 const struct restore_options *options);

#endif
