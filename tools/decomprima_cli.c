/*
 * decomprima [-f] CODE_FILE RESTORED_FILE: command-line host of the library.
 * Exits with the library's result (0, 1 or 2); an invalid code file ends
 * the process inside the library with status 3, 4 or 5 and its own
 * message. With --salvage the tool restores through its own copy of the
 * decoder's parts (salvage.h), which goes on after damage: status 7 when
 * it skipped any.
 *
 * The library replaces whatever the restored path names; this host keeps
 * a user's file from being replaced by mistake (swapped arguments, a
 * command run twice) unless -f says so.
 */
#include "decomprima.h"
#include "output_file.h"
#include "salvage.h"

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#ifndef _WIN32
#  include <sys/wait.h>
#endif

#define EXIT_WRITE_ERROR 2
#define EXIT_USAGE 64

static const char usage[] =
    "Usage: decomprima [-f] [-T N] [--salvage] CODE_FILE RESTORED_FILE\n"
    "Restores RESTORED_FILE from the LZW code file CODE_FILE. '-' stands for\n"
    "standard input (CODE_FILE) or standard output (RESTORED_FILE).\n"
    "\n"
    "  -f, --force    replace RESTORED_FILE if it exists\n"
    "  -T, --threads=N  decode a large code file on N threads; 1 decodes on one,\n"
    "                 0 (the default) on as many as the processors, at most 8\n"
    "  --salvage      restore every part of a damaged CODE_FILE that the damage\n"
    "                 did not touch, and report what was skipped\n"
    "  -h, --help     print this help and exit\n"
    "  -V, --version  print the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0  restored\n"
    "  1  the code file could not be opened or read\n"
    "  2  the restored file could not be created or written completely, or it\n"
    "     exists (without -f), or it is the code file\n"
    "  3  out of memory for the dictionary\n"
    "  4  invalid code file (\"Fichier de codes invalide!\")\n"
    "  5  dictionary overflow (\"Depassement de capacite du dictionary!\")\n"
    "  7  salvaged: damaged parts of the code file were skipped (--salvage)\n"
    " 64  wrong usage\n";

static void report(const char *what, const char *path, int error)
{
    if (error != 0)
        fprintf(stderr, "decomprima: %s '%s': %s\n", what, path, strerror(error));
    else
        fprintf(stderr, "decomprima: %s '%s'\n", what, path);
}

static int is_stream(const char *path) { return strcmp(path, "-") == 0; }

/* --salvage: restore with decomprima_salvage() instead of the library. */
static int salvage;

/* Restores and reports a failure under the names the user gave. created
   says that this host made the restored file, so that a code file that
   cannot be read leaves no trace. */
static int restore(char *code_path, char *restored_path, const char *code_name,
                   const char *restored_name, int created)
{
    errno = 0;
    int result = salvage ? decomprima_salvage(code_path, restored_path, code_name, stderr)
                         : decomprima(code_path, restored_path);
    int error = errno;
    if (result == 1) {
        report("cannot read code file", code_name, error);
        if (created)
            remove(restored_path);
    } else if (result == 2) {
        report("cannot create or write restored file", restored_name, error);
    } else if (result == 3 && salvage) {
        report("out of memory for the dictionary restoring", restored_name, 0);
    }
    return result;
}

/* Refuses a restored path that names the code file or, without force, an
   existing file (output_file.h). A code file that cannot be opened is
   left to the library to report first, as the more useful message.
   Returns -1 to go on, or the exit status; *created tells whether the
   restored file was made here. */
static int claim_restored_path(const char *code_path, const char *restored_path, int force,
                               int *created)
{
    *created = 0;
    int code_fd = is_stream(code_path) ? 0 : open(code_path, O_RDONLY);
    if (code_fd < 0)
        return -1;
    int same = same_file(code_fd, restored_path);
    if (code_fd > 0)
        close(code_fd);
    if (same) {
        fprintf(stderr, "decomprima: restored file '%s' is the code file itself\n", restored_path);
        return EXIT_WRITE_ERROR;
    }
    if (force)
        return -1;
    int fd;
    switch (claim_output(restored_path, &fd)) {
    case output_created:
        close(fd);
        *created = 1;
        return -1;
    case output_open:
        return -1;
    case output_exists:
        break;
    }
    fprintf(stderr, "decomprima: restored file '%s' exists; use -f to overwrite\n", restored_path);
    return EXIT_WRITE_ERROR;
}

#ifndef _WIN32
/* The library opens the restored file by name, and reopening standard
   output would truncate a file it was redirected to (or appending to).
   So a child restores into a pipe and this process copies the pipe to
   standard output, then exits as the child did. */
static int restore_to_stdout(char *code_path, const char *code_name)
{
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        report("cannot create or write restored file", "-", errno);
        return EXIT_WRITE_ERROR;
    }
    fflush(NULL);
    pid_t child = fork();
    if (child < 0) {
        report("cannot create or write restored file", "-", errno);
        return EXIT_WRITE_ERROR;
    }
    if (child == 0) {
        close(pipe_fds[0]);
        char pipe_path[32];
        snprintf(pipe_path, sizeof pipe_path, "/dev/fd/%d", pipe_fds[1]);
        _exit(restore(code_path, pipe_path, code_name, "-", 0));
    }
    close(pipe_fds[1]);

    static char buffer[1 << 16];
    int write_error = 0;
    ssize_t n;
    while ((n = read(pipe_fds[0], buffer, sizeof buffer)) != 0) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            write_error = errno;
            break;
        }
        for (ssize_t done = 0; done < n && write_error == 0;) {
            ssize_t w = write(1, buffer + done, (size_t)(n - done));
            if (w >= 0)
                done += w;
            else if (errno != EINTR)
                write_error = errno;
        }
        if (write_error != 0)
            break;
    }
    close(pipe_fds[0]);  // a child still writing ends on SIGPIPE

    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR)
        ;
    if (write_error != 0) {
        report("cannot create or write restored file", "-", write_error);
        return EXIT_WRITE_ERROR;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
#endif

int main(int argc, char **argv)
{
    enum { salvage_option = 256 };
    static const struct option long_options[] = {{"force", no_argument, NULL, 'f'},
                                                 {"help", no_argument, NULL, 'h'},
                                                 {"salvage", no_argument, NULL, salvage_option},
                                                 {"threads", required_argument, NULL, 'T'},
                                                 {"version", no_argument, NULL, 'V'},
                                                 {NULL, 0, NULL, 0}};
    int force = 0, option;
    opterr = 0;  // errors are reported below, in one line
    while ((option = getopt_long(argc, argv, "fhT:V", long_options, NULL)) != -1) {
        switch (option) {
        case 'f':
            force = 1;
            break;
        case salvage_option:
            salvage = 1;
            break;
        case 'T': {
            /* The library reads its thread count from the environment. */
            char *end;
            long threads = strtol(optarg, &end, 10);
            if (*optarg == '\0' || *end != '\0' || threads < 0 || threads > 1024) {
                fprintf(stderr, "decomprima: invalid thread count '%s'; see 'decomprima --help'\n",
                        optarg);
                return EXIT_USAGE;
            }
#ifdef _WIN32
            _putenv_s("DECOMPRIMA_THREADS", threads == 0 ? "" : optarg);
#else
            if (threads == 0)
                unsetenv("DECOMPRIMA_THREADS");
            else
                setenv("DECOMPRIMA_THREADS", optarg, 1);
#endif
            break;
        }
        case 'h':
            fputs(usage, stdout);
            return 0;
        case 'V':
            printf("decomprima %s\n", DECOMPRIMA_VERSION);
            return 0;
        default:
            if (optopt != 0)
                fprintf(stderr, "decomprima: unknown option '-%c'; see 'decomprima --help'\n",
                        optopt);
            else
                fprintf(stderr, "decomprima: unknown option '%s'; see 'decomprima --help'\n",
                        argv[optind - 1]);
            return EXIT_USAGE;
        }
    }
    if (argc - optind != 2) {
        fputs("Usage: decomprima [-f] [-T N] CODE_FILE RESTORED_FILE; see 'decomprima --help'\n",
              stderr);
        return EXIT_USAGE;
    }
    char *code_name = argv[optind], *restored_name = argv[optind + 1];
    char stdin_path[] = "/dev/stdin";
    char *code_path = is_stream(code_name) ? stdin_path : code_name;

#ifdef _WIN32
    if (is_stream(code_name) || is_stream(restored_name)) {
        fputs("decomprima: '-' (standard input or output) is not supported on Windows\n", stderr);
        return EXIT_USAGE;
    }
#else
    if (is_stream(restored_name))
        return restore_to_stdout(code_path, code_name);
#endif
    int created = 0;
    int refused = claim_restored_path(code_name, restored_name, force, &created);
    if (refused >= 0)
        return refused;
    return restore(code_path, restored_name, code_name, restored_name, created);
}
