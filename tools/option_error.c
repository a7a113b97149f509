#include "option_error.h"

#include "statuses.h"

#include <stdio.h>
#include <string.h>

/* The long option that arg ("--name" or "--name=value", the name perhaps
   shortened) names, as getopt_long() took it: its value is optopt. */
static const struct option *long_option(const char *arg, const struct option *long_options)
{
    if (optopt == 0 || strncmp(arg, "--", 2) != 0)
        return NULL;
    size_t length = strcspn(arg + 2, "=");
    for (const struct option *o = long_options; o->name != NULL; o++)
        if (o->val == optopt && strncmp(o->name, arg + 2, length) == 0)
            return o;
    return NULL;
}

int report_option_error(const char *program, char **argv, const struct option *long_options,
                        int refusal)
{
    // getopt_long() has moved past a long option but not always past a
    // cluster of short ones: optopt tells which was refused.
    const char *arg = argv[optind - 1];
    const struct option *named = long_option(arg, long_options);
    if (refusal == ':' && named != NULL)
        fprintf(stderr, "%s: option '--%s' needs a value; see '%s --help'\n", program, named->name,
                program);
    else if (refusal == ':')
        fprintf(stderr, "%s: option '-%c' needs a value; see '%s --help'\n", program, optopt,
                program);
    else if (named != NULL)
        fprintf(stderr, "%s: option '--%s' takes no value; see '%s --help'\n", program, named->name,
                program);
    else if (optopt != 0)
        fprintf(stderr, "%s: unknown option '-%c'; see '%s --help'\n", program, optopt, program);
    else
        fprintf(stderr, "%s: unknown option '%s'; see '%s --help'\n", program, arg, program);
    return DECOMPRIMA_USAGE;
}
