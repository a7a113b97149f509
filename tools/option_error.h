/*
 * The one-line report of an option that getopt_long() refused, shared by
 * the command-line tools.
 */
#ifndef DECOMPRIMA_TOOLS_OPTION_ERROR_H
#define DECOMPRIMA_TOOLS_OPTION_ERROR_H

#include <getopt.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reports, as "PROGRAM: unknown option '-x'; see 'PROGRAM --help'" and the
   like, the option that getopt_long() just refused by returning refusal
   ('?', or ':' for a missing value when the option string starts with
   ':'), and returns the usage status, 64. */
int report_option_error(const char *program, char **argv, const struct option *long_options,
                        int refusal);

#ifdef __cplusplus
}
#endif

#endif
