/*
 * decomprima CODE_FILE RESTORED_FILE (the synopsis below): the
 * command-line host of the library. The restore itself, its checks and
 * its reports are restore_file()'s; -m and -t (many files) are
 * archive.c's; here are the options.
 */
#include "archive.h"
#include "option_error.h"
#include "restore_file.h"

#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Each form's synopsis, in the help and in the one line that a wrong
   count of operands prints; the man page and the README show the same
   (tests/option_docs.py compares them). */
static const char synopsis_restore[] =
    "decomprima [-f] [--keep-partial] [--salvage] [-T N] CODE_FILE RESTORED_FILE";
static const char synopsis_many[] =
    "decomprima -m [-f] [--keep-partial] [-j N] [-T N] CODE_FILE.lzw...";
static const char synopsis_test[] = "decomprima -t [-f] [-v] [-T N] CODE_FILE...";

/* The help, after the synopses. */
static const char usage[] =
    "Restores RESTORED_FILE from the LZW code file CODE_FILE. '-' stands for\n"
    "standard input (CODE_FILE) or standard output (RESTORED_FILE). A code\n"
    "file's checksum, where it has one, is checked against the restored bytes.\n"
    "\n"
    "  -m, --many     restore each X.lzw to X beside it, with its permissions\n"
    "  -t, --test     check each code file, writing nothing\n"
    "  -v, --verbose  with -t, print a line for every file\n"
    "  -j, --jobs=N   with -m, restore N files at once (0: one per processor)\n"
    "  -f, --force    replace RESTORED_FILE if it exists; read codes from a terminal\n"
    "  --keep-partial after an invalid code file, keep the bytes restored before\n"
    "                 the fault as RESTORED_FILE (removed by default)\n"
    "  --salvage      restore every part of a damaged CODE_FILE that the damage\n"
    "                 did not touch, and report what was skipped\n"
    "  -T, --threads=N  decode a large code file on N threads; 1 decodes on one,\n"
    "                 0 (the default) on as many as the processors, at most 8\n"
    "  -h, --help     print this help and exit\n"
    "  -V, --version  print the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0  restored\n"
    "  1  the code file could not be opened or read, or it is a terminal\n"
    "  2  the restored file could not be created or written completely, or it\n"
    "     exists (without -f), or it is the code file\n"
    "  3  out of memory for the dictionary\n"
    "  4  invalid code file (\"Fichier de codes invalide!\")\n"
    "  5  dictionary overflow (\"Depassement de capacite du dictionary!\")\n"
    "  6  damaged code file: it fails its checksum\n"
    "  7  salvaged: damaged parts of the code file were skipped (--salvage)\n"
    "With -m and -t, the highest status of any file.\n"
    " 64  wrong usage\n";

/* An option given in a form it does not apply to: one line and the
   usage status. */
static int misplaced(const char *option, const char *why)
{
    fprintf(stderr, "decomprima: option '%s' %s; see 'decomprima --help'\n", option, why);
    return DECOMPRIMA_USAGE;
}

/* The library reads its thread count from the environment. Returns 0, or
   the usage status after reporting a count that is none. */
static int set_threads(const char *count)
{
    char *end;
    long threads = strtol(count, &end, 10);
    if (*count == '\0' || *end != '\0' || threads < 0 || threads > 1024) {
        fprintf(stderr, "decomprima: invalid thread count '%s'; see 'decomprima --help'\n", count);
        return DECOMPRIMA_USAGE;
    }
#ifdef _WIN32
    _putenv_s("DECOMPRIMA_THREADS", threads == 0 ? "" : count);
#else
    if (threads == 0)
        unsetenv("DECOMPRIMA_THREADS");
    else
        setenv("DECOMPRIMA_THREADS", count, 1);
#endif
    return 0;
}

int main(int argc, char **argv)
{
    enum { keep_partial_option = 256, salvage_option };
    static const struct option long_options[] = {
        {"force", no_argument, NULL, 'f'},
        {"help", no_argument, NULL, 'h'},
        {"keep-partial", no_argument, NULL, keep_partial_option},
        {"salvage", no_argument, NULL, salvage_option},
        {"threads", required_argument, NULL, 'T'},
        {"version", no_argument, NULL, 'V'},
        {"many", no_argument, NULL, 'm'},
        {"test", no_argument, NULL, 't'},
        {"verbose", no_argument, NULL, 'v'},
        {"jobs", required_argument, NULL, 'j'},
        {NULL, 0, NULL, 0}};
#ifdef SIGXFSZ
    // A file size limit fails the library's write, which is reported,
    // rather than ending the restore.
    signal(SIGXFSZ, SIG_IGN);
#endif
    struct restore_options options = {0, 0, 0, 0, 0};
    int many = 0, test = 0, verbose = 0, jobs_given = 0, option;
    long jobs = 1;
    opterr = 0;  // errors are reported below, in one line
    while ((option = getopt_long(argc, argv, ":fhT:Vmtvj:", long_options, NULL)) != -1) {
        switch (option) {
        case 'f':
            options.force = 1;
            break;
        case 'm':
            many = 1;
            break;
        case 't':
            test = 1;
            break;
        case 'v':
            verbose = 1;
            break;
        case 'j': {
            jobs_given = 1;
            char *end;
            jobs = strtol(optarg, &end, 10);
            if (*optarg == '\0' || *end != '\0' || jobs < 0 || jobs > 1024) {
                fprintf(stderr, "decomprima: invalid job count '%s'; see 'decomprima --help'\n",
                        optarg);
                return DECOMPRIMA_USAGE;
            }
            if (jobs == 0) {
#ifdef _SC_NPROCESSORS_ONLN
                jobs = sysconf(_SC_NPROCESSORS_ONLN);
#endif
                if (jobs < 1)
                    jobs = 1;
            }
            break;
        }
        case keep_partial_option:
            options.keep_partial = 1;
            break;
        case salvage_option:
            options.salvage = 1;
            break;
        case 'T':
            if (set_threads(optarg) != 0)
                return DECOMPRIMA_USAGE;
            break;
        case 'h':
            printf("Usage: %s\n       %s\n       %s\n%s", synopsis_restore, synopsis_many,
                   synopsis_test, usage);
            return 0;
        case 'V':
            printf("decomprima %s\n", DECOMPRIMA_VERSION);
            return 0;
        default:
            return report_option_error("decomprima", argv, long_options, option);
        }
    }
    if (many && test) {
        fputs("decomprima: -m and -t do not go together; see 'decomprima --help'\n", stderr);
        return DECOMPRIMA_USAGE;
    }
    // Each option in the forms it applies to (the synopses).
    if (jobs_given && !many)
        return misplaced("-j", "needs -m");
    if (verbose && !test)
        return misplaced("-v", "needs -t");
    if (options.salvage && (many || test))
        return misplaced("--salvage", many ? "does not go with -m" : "does not go with -t");
    if (options.keep_partial && test)
        return misplaced("--keep-partial", "does not go with -t");
    if (many || test) {
        if (optind == argc) {
            fprintf(stderr, "Usage: %s; see 'decomprima --help'\n",
                    many ? synopsis_many : synopsis_test);
            return DECOMPRIMA_USAGE;
        }
#ifdef _WIN32
        (void)verbose;
        fputs("decomprima: -m and -t are not supported on Windows\n", stderr);
        return DECOMPRIMA_USAGE;
#else
        options.copy_mode = many;
        // Restores side by side: each line of theirs names its file.
        options.name_messages = many && jobs > 1 && argc - optind > 1;
        return many ? restore_code_files(argv + optind, argc - optind, &options, (int)jobs)
                    : test_code_files(argv + optind, argc - optind, verbose, options.force);
#endif
    }
    if (argc - optind != 2) {
        fprintf(stderr, "Usage: %s; see 'decomprima --help'\n", synopsis_restore);
        return DECOMPRIMA_USAGE;
    }
    const char *code_name = argv[optind], *restored_name = argv[optind + 1];
#ifdef _WIN32
    if (strcmp(code_name, "-") == 0 || strcmp(restored_name, "-") == 0) {
        fputs("decomprima: '-' (standard input or output) is not supported on Windows\n", stderr);
        return DECOMPRIMA_USAGE;
    }
#endif
    return restore_file(code_name, restored_name, &options);
}
