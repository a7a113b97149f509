/*
 * decomprima [-f] CODE_FILE RESTORED_FILE: command-line host of the library.
 * Exits with the library's result (0, 1 or 2); an invalid code file ends
 * the process inside the library with status 3, 4 or 5 and its own
 * message. A code file with a checksum trailer (trailer.h) is checked
 * against the restored bytes: status 6 when they differ. -t and -m
 * (archive.c) check and restore many code files.
 *
 * The library replaces whatever the restored path names; this host keeps
 * a user's file from being replaced by mistake (swapped arguments, a
 * command run twice) unless -f says so.
 */
#include "archive.h"
#include "decomprima.h"
#include "output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#  include <sys/wait.h>
#endif

#ifdef _WIN32
#  define lstat stat  // no symbolic links to tell from their files there
#endif

#define EXIT_WRITE_ERROR 2
#define EXIT_USAGE 64

static const char usage[] =
    "Usage: decomprima [-f] [-T N] CODE_FILE RESTORED_FILE\n"
    "       decomprima -m [-f] [-j N] [-T N] CODE_FILE.lzw...\n"
    "       decomprima -t [-v] CODE_FILE...\n"
    "Restores RESTORED_FILE from the LZW code file CODE_FILE. '-' stands for\n"
    "standard input (CODE_FILE) or standard output (RESTORED_FILE). A code\n"
    "file's checksum, where it has one, is checked against the restored bytes.\n"
    "\n"
    "  -m, --many     restore each X.lzw to X beside it, with its permissions\n"
    "  -t, --test     check each code file, writing nothing\n"
    "  -v, --verbose  with -t, print a line for every file\n"
    "  -j, --jobs=N   with -m, restore N files at once (0: one per processor)\n"
    "  -f, --force    replace RESTORED_FILE if it exists\n"
    "  -T, --threads=N  decode a large code file on N threads; 1 decodes on one,\n"
    "                 0 (the default) on as many as the processors, at most 8\n"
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
    "  6  damaged code file: the restored bytes fail its checksum\n"
    "With -m and -t, the highest status of any file.\n"
    " 64  wrong usage\n";

static void report(const char *what, const char *path, int error)
{
    if (error != 0)
        fprintf(stderr, "decomprima: %s '%s': %s\n", what, path, strerror(error));
    else
        fprintf(stderr, "decomprima: %s '%s'\n", what, path);
}

static int is_stream(const char *path) { return strcmp(path, "-") == 0; }

/* Calls the library and reports a failure under the names the user gave.
   created says that this host made the restored file, so that a code file
   that cannot be read leaves no trace. */
static int run_library(char *code_path, char *restored_path, const char *code_name,
                       const char *restored_name, int created)
{
    errno = 0;
    int result = decomprima(code_path, restored_path);
    int error = errno;
    if (result == 1) {
        report("cannot read code file", code_name, error);
        if (created)
            remove(restored_path);
    } else if (result == 2) {
        report("cannot create or write restored file", restored_name, error);
    }
    return result;
}

/* A restored file that fails the checksum goes, where this host may remove
   it: a file it made, or a regular file that -f let it replace (never what
   a symbolic link such as /dev/stdout leads to). */
static int fail_damaged(const char *code_name, const char *restored_path, int removable)
{
    struct stat st;
    if (removable && lstat(restored_path, &st) == 0 && S_ISREG(st.st_mode) &&
        remove(restored_path) == 0) {
        report_damaged(code_name, "restored file removed");
    } else {
        report_damaged(code_name, NULL);
    }
    return EXIT_DAMAGED;
}

/* Below the size at which the library starts threads. */
#define small_code_file (1 << 21)

/* Restores into a restored file that the library writes by name, then
   checks what it wrote against the code file's trailer. */
static int restore(const char *code_name, char *restored_path, const char *restored_name,
                   int created, int removable)
{
    struct code_input input;
    int error = code_input_open(code_name, &input);
    if (error != 0) {
        report("cannot read code file", code_name, error);
        if (created)
            remove(restored_path);
        return 1;
    }
    /* A small code file is checked whole before it is restored, and its
       restored file read back after: cheaper than a second process. A
       damaged file is then not restored at all. */
    int small = input.checking && input.file.size < small_code_file;
    if (small)
        code_input_finish(&input);
    if (!input.feeding && input.info.state == trailer_damaged) {
        if (created)
            remove(restored_path);
        report_damaged(code_name, NULL);
        return EXIT_DAMAGED;
    }
    uint64_t length = 0, hash = 0;
    int result, followed = 0;
#ifndef _WIN32
    if (!small && (input.feeding || input.info.state == trailer_present)) {
        followed = 1;
        /* The restored bytes are hashed as they are written, beside the
           decode, while they are still in the caches. */
        /* Made (or emptied) before the child starts, so that it can be
           read from the start; the library would make it the same way. */
        int fd = open(restored_path, O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd >= 0)
            created = removable = 1;
        else
            fd = open(restored_path, O_WRONLY | O_TRUNC);
        if (fd >= 0)
            close(fd);
        fflush(NULL);
        pid_t child = fork();
        if (child == 0)
            _exit(run_library(input.path, restored_path, code_name, restored_name, created));
        code_input_release(&input);
        result = 1;
        error = child < 0 ? errno : follow_restored_file(restored_path, child, &input, &result, &length, &hash);
        if (error != 0 && result == 0) {
            report("cannot check restored file", restored_name, error);
            return EXIT_WRITE_ERROR;
        }
    } else
#endif
        result = run_library(input.path, restored_path, code_name, restored_name, created);
    struct trailer_info info = code_input_finish(&input);
    /* A damaged file is reported as such, whatever the library made of
       it; its fatal stop, if any, said more about the damage than about
       the file. */
    if (result == 1 || result == 2 || info.state == trailer_absent)
        return result;
    if (info.state == trailer_damaged)
        return fail_damaged(code_name, restored_path, removable);
    if (result != 0)
        return result;
    if (!followed && info.state == trailer_present) {
        error = hash_restored_file(restored_path, &length, &hash);
        if (error != 0) {
            report("cannot check restored file", restored_name, error);
            return EXIT_WRITE_ERROR;
        }
    }
    if (info.state == trailer_damaged || !restored_matches(&info, length, hash))
        return fail_damaged(code_name, restored_path, removable);
    return 0;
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
   output would truncate a file it was redirected to (or appending to); a
   device or FIFO cannot be read back to check its bytes. So a child
   restores into a pipe and this process copies the pipe to out_fd,
   hashing the bytes on the way, then exits as the child did. */
static int restore_to_fd(const char *code_name, int out_fd, const char *restored_name)
{
    struct code_input input;
    int error = code_input_open(code_name, &input);
    if (error != 0) {
        report("cannot read code file", code_name, error);
        return 1;
    }
    if (!input.feeding && input.info.state == trailer_damaged) {
        report_damaged(code_name, NULL);
        return EXIT_DAMAGED;
    }
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        report("cannot create or write restored file", restored_name, errno);
        code_input_finish(&input);
        return EXIT_WRITE_ERROR;
    }
    fflush(NULL);
    pid_t child = fork();
    if (child < 0) {
        report("cannot create or write restored file", restored_name, errno);
        code_input_finish(&input);
        return EXIT_WRITE_ERROR;
    }
    if (child == 0) {
        close(pipe_fds[0]);
        char pipe_path[32];
        snprintf(pipe_path, sizeof pipe_path, "/dev/fd/%d", pipe_fds[1]);
        _exit(run_library(input.path, pipe_path, code_name, restored_name, 0));
    }
    close(pipe_fds[1]);
    code_input_release(&input);

    struct trailer_hash *hash = trailer_hash_new();
    uint64_t length = 0;
    static char buffer[1 << 16];
    int write_error = hash == NULL ? ENOMEM : 0;
    ssize_t n;
    while (write_error == 0 && (n = read(pipe_fds[0], buffer, sizeof buffer)) != 0) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            write_error = errno;
            break;
        }
        trailer_hash_update(hash, buffer, (size_t)n);
        length += (uint64_t)n;
        for (ssize_t done = 0; done < n && write_error == 0;) {
            ssize_t w = write(out_fd, buffer + done, (size_t)(n - done));
            if (w >= 0)
                done += w;
            else if (errno != EINTR)
                write_error = errno;
        }
    }
    close(pipe_fds[0]);  // a child still writing ends on SIGPIPE

    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR)
        ;
    struct trailer_info info = code_input_finish(&input);
    uint64_t digest = hash != NULL ? trailer_hash_digest(hash) : 0;
    trailer_hash_free(hash);
    if (write_error != 0) {
        report("cannot create or write restored file", restored_name, write_error);
        return EXIT_WRITE_ERROR;
    }
    status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (status == 0 &&
        (info.state == trailer_damaged || !restored_matches(&info, length, digest))) {
        report_damaged(code_name, NULL);
        return EXIT_DAMAGED;
    }
    return status;
}
#endif

int restore_named(char *code_name, char *restored_name, int force, const char *mode_from)
{
#ifdef _WIN32
    if (is_stream(code_name) || is_stream(restored_name)) {
        fputs("decomprima: '-' (standard input or output) is not supported on Windows\n", stderr);
        return EXIT_USAGE;
    }
#else
    if (is_stream(restored_name))
        return restore_to_fd(code_name, 1, restored_name);
#endif
    int created = 0;
    int refused = claim_restored_path(code_name, restored_name, force, &created);
    if (refused >= 0)
        return refused;
#ifndef _WIN32
    struct stat st;
    if (!created && stat(restored_name, &st) == 0 && !S_ISREG(st.st_mode) &&
        !S_ISDIR(st.st_mode)) {
        int fd = open(restored_name, O_WRONLY | O_TRUNC);
        if (fd < 0) {
            report("cannot create or write restored file", restored_name, errno);
            return EXIT_WRITE_ERROR;
        }
        int result = restore_to_fd(code_name, fd, restored_name);
        close(fd);
        return result;
    }
#endif
    int result = restore(code_name, restored_name, restored_name, created, created || force);
    struct stat code_st;
    if (result == 0 && mode_from != NULL && stat(mode_from, &code_st) == 0)
        chmod(restored_name, code_st.st_mode & 07777);
    return result;
}

int main(int argc, char **argv)
{
    static const struct option long_options[] = {{"force", no_argument, NULL, 'f'},
                                                 {"help", no_argument, NULL, 'h'},
                                                 {"threads", required_argument, NULL, 'T'},
                                                 {"version", no_argument, NULL, 'V'},
                                                 {"many", no_argument, NULL, 'm'},
                                                 {"test", no_argument, NULL, 't'},
                                                 {"verbose", no_argument, NULL, 'v'},
                                                 {"jobs", required_argument, NULL, 'j'},
                                                 {NULL, 0, NULL, 0}};
    int force = 0, many = 0, test = 0, verbose = 0, option;
    long jobs = 1;
    opterr = 0;  // errors are reported below, in one line
    while ((option = getopt_long(argc, argv, "fhT:Vmtvj:", long_options, NULL)) != -1) {
        switch (option) {
        case 'f':
            force = 1;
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
            char *end;
            jobs = strtol(optarg, &end, 10);
            if (*optarg == '\0' || *end != '\0' || jobs < 0 || jobs > 1024) {
                fprintf(stderr, "decomprima: invalid job count '%s'; see 'decomprima --help'\n",
                        optarg);
                return EXIT_USAGE;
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
    if (many || test) {
        if (many && test) {
            fputs("decomprima: -m and -t do not go together; see 'decomprima --help'\n", stderr);
            return EXIT_USAGE;
        }
        if (optind == argc) {
            fprintf(stderr, "Usage: decomprima %s; see 'decomprima --help'\n",
                    many ? "-m [-f] [-j N] [-T N] CODE_FILE.lzw..." : "-t [-v] CODE_FILE...");
            return EXIT_USAGE;
        }
#ifdef _WIN32
        (void)verbose;
        fputs("decomprima: -m and -t are not supported on Windows\n", stderr);
        return EXIT_USAGE;
#else
        return many ? restore_code_files(argv + optind, argc - optind, force, (int)jobs)
                    : test_code_files(argv + optind, argc - optind, verbose);
#endif
    }
    if (argc - optind != 2) {
        fputs("Usage: decomprima [-f] [-T N] CODE_FILE RESTORED_FILE; see 'decomprima --help'\n",
              stderr);
        return EXIT_USAGE;
    }
    return restore_named(argv[optind], argv[optind + 1], force, NULL);
}
