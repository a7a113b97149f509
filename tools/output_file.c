#ifndef _WIN32
#  define _GNU_SOURCE  // renameat2() and RENAME_NOREPLACE
#endif
#include "output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#ifdef _WIN32
#  include <io.h>
#  include <process.h>
#  include <sys/utime.h>
#  include <windows.h>
#else
#  include <unistd.h>
#endif

#ifndef O_BINARY
#  define O_BINARY 0  // only Windows tells binary files from text files
#endif

int same_file(int fd, const char *path)
{
#ifdef _WIN32
    // The C runtime's stat() has no file identity there.
    HANDLE open_file = (HANDLE)_get_osfhandle(fd);
    HANDLE other = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (other == INVALID_HANDLE_VALUE)
        return 0;
    BY_HANDLE_FILE_INFORMATION a, b;
    int same = GetFileType(open_file) == FILE_TYPE_DISK &&
               GetFileInformationByHandle(open_file, &a) && GetFileInformationByHandle(other, &b) &&
               a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
               a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
    CloseHandle(other);
    return same;
#else
    struct stat a, b;
    return fstat(fd, &a) == 0 && S_ISREG(a.st_mode) && stat(path, &b) == 0 &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
#endif
}

/* The temporary file a signal must not leave behind. */
static char *volatile pending_temp;
#ifndef _WIN32
static void remove_and_end(int signal_number)
{
    if (pending_temp != NULL)
        unlink(pending_temp);
    signal(signal_number, SIG_DFL);
    raise(signal_number);  // delivered when this handler returns
}

static const int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP};
#  define CLEANUP_SIGNALS (sizeof cleanup_signals / sizeof cleanup_signals[0])

static void block_signals(int block)
{
    static sigset_t saved;
    if (!block) {
        sigprocmask(SIG_SETMASK, &saved, NULL);
        return;
    }
    sigset_t set;
    sigemptyset(&set);
    for (size_t i = 0; i < CLEANUP_SIGNALS; i++)
        sigaddset(&set, cleanup_signals[i]);
    sigprocmask(SIG_BLOCK, &set, &saved);
}

static void remove_on_signals(void)
{
    static int installed;
    if (installed)
        return;
    installed = 1;
    for (size_t i = 0; i < CLEANUP_SIGNALS; i++) {
        struct sigaction action;
        // A signal ignored by whoever started the tool (nohup) stays ignored.
        if (sigaction(cleanup_signals[i], NULL, &action) == 0 && action.sa_handler == SIG_IGN)
            continue;
        memset(&action, 0, sizeof action);
        action.sa_handler = remove_and_end;
        sigemptyset(&action.sa_mask);
        sigaction(cleanup_signals[i], &action, NULL);
    }
}
#else
static void remove_on_signals(void) {}
static void block_signals(int block) { (void)block; }
#endif

/* Creates a file of a new name beside path, such as "dir/.decomprima-1a2b3c4d";
   the name is hidden and short, so that it fits wherever path does. */
static int make_temp(struct output_file *out)
{
    const char *slash = strrchr(out->path, '/');
#ifdef _WIN32
    const char *backslash = strrchr(out->path, '\\');
    if (backslash != NULL && (slash == NULL || backslash > slash))
        slash = backslash;
    if (slash == NULL && out->path[0] != '\0' && out->path[1] == ':')
        slash = out->path + 1;  // "C:name"
#endif
    size_t dir_length = slash == NULL ? 0 : (size_t)(slash - out->path) + 1;
    static const char prefix[] = ".decomprima-";
    char *name = malloc(dir_length + sizeof prefix + 8);
    if (name == NULL)
        return 0;
    memcpy(name, out->path, dir_length);
    unsigned long long seed = (unsigned long long)getpid() << 32 ^ (unsigned long long)time(NULL) ^
                              (unsigned long long)(size_t)name;
    remove_on_signals();
    for (int attempt = 0; attempt < 100; attempt++) {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        snprintf(name + dir_length, sizeof prefix + 8, "%s%08lx", prefix,
                 (unsigned long)(seed >> 32));
        // A signal comes before the file exists or after it is pending.
        block_signals(1);
        // Its owner's alone until output_commit() gives it its bits.
        out->fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_BINARY, 0600);
        if (out->fd >= 0)
            pending_temp = name;
        block_signals(0);
        if (out->fd >= 0) {
            out->temp_path = name;
            return 1;
        }
        if (errno != EEXIST)
            break;
    }
    int error = errno;
    free(name);
    errno = error;
    return 0;
}

/* The permission bits of a file that open() creates with 0666. */
static unsigned new_file_mode(void)
{
#ifdef _WIN32
    return 0666;
#else
    // umask() cannot be read without being set; no other thread of the
    // tools creates files meanwhile.
    static int known;
    static unsigned mode;
    if (!known) {
        mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~(unsigned)mask;
        known = 1;
    }
    return mode;
#endif
}

enum output_kind output_claim(struct output_file *out, const char *path, int force)
{
    out->path = path;
    out->temp_path = NULL;
    out->fd = -1;
    out->force = force;
    out->mode = new_file_mode();
    struct stat st;
    if (stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return output_failed;
        }
        if (!S_ISREG(st.st_mode))
            return output_in_place;
        if (same_file(1, path))
            return output_stdout;
        if (!force)
            return output_exists;
    } else if (errno != ENOENT) {
        return output_failed;
    }
#ifndef _WIN32
    else if (!force && lstat(path, &st) == 0) {
        return output_exists;  // a symbolic link to nothing
    }
#endif
    return make_temp(out) ? output_new : output_failed;
}

/* Gives from the name to, replacing a file there only with force. */
static int publish(const char *from, const char *to, int force)
{
#ifdef _WIN32
    if (MoveFileExA(from, to, force ? MOVEFILE_REPLACE_EXISTING : 0))
        return 0;
    DWORD error = GetLastError();
    errno = error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? EEXIST : EACCES;
    return -1;
#else
    if (force)
        return rename(from, to);
#  ifdef RENAME_NOREPLACE
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return 0;
    // Filesystems without the flag (NFS, some FUSE ones) take a link.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return -1;
#  endif
    if (link(from, to) != 0)
        return -1;
    unlink(from);
    return 0;
#endif
}

static void forget(struct output_file *out)
{
    pending_temp = NULL;
    free(out->temp_path);
    out->temp_path = NULL;
}

int output_commit(struct output_file *out)
{
#ifndef _WIN32
    // A file system without permission bits (FAT) leaves the file its
    // owner's alone, which is no reason to fail.
    if (out->fd >= 0)
        (void)fchmod(out->fd, (mode_t)out->mode);
    else
        (void)chmod(out->temp_path, (mode_t)out->mode);
#endif
    int error = 0;
    if (out->fd >= 0 && close(out->fd) != 0)
        error = errno;
    out->fd = -1;
    if (error == 0 && publish(out->temp_path, out->path, out->force) != 0)
        error = errno;
    if (error != 0)
        unlink(out->temp_path);
    forget(out);
    errno = error;
    return error == 0 ? 0 : -1;
}

void output_discard(struct output_file *out)
{
    if (out->fd >= 0)
        close(out->fd);
    out->fd = -1;
    if (out->temp_path != NULL)
        unlink(out->temp_path);
    forget(out);
}

int output_keep_attributes(struct output_file *out, const struct stat *source)
{
#ifdef _WIN32
    // Windows has no permission bits but the read-only attribute, which a
    // file still to be renamed must not take; the times are kept.
    struct _utimbuf times = {source->st_atime, source->st_mtime};
    return (out->fd >= 0 ? _futime(out->fd, &times) : _utime(out->temp_path, &times)) == 0 ? 0 : -1;
#else
    unsigned mode = source->st_mode & 07777;
    struct stat now;
    int known = out->fd >= 0 ? fstat(out->fd, &now) == 0 : stat(out->temp_path, &now) == 0;
    if (known && (now.st_uid != source->st_uid || now.st_gid != source->st_gid)) {
        // The owner only root may give; the group, any member of it.
        int owned = out->fd >= 0 ? fchown(out->fd, source->st_uid, source->st_gid) == 0
                                 : chown(out->temp_path, source->st_uid, source->st_gid) == 0;
        if (!owned && now.st_gid != source->st_gid &&
            (out->fd >= 0 ? fchown(out->fd, (uid_t)-1, source->st_gid)
                          : chown(out->temp_path, (uid_t)-1, source->st_gid)) != 0) {
            unsigned shared = mode >> 3 & mode & 07;  // what the group and others both may
            mode = (mode & ~070u) | shared << 3;
        }
    }
    out->mode = mode;
    struct timespec times[2] = {source->st_atim, source->st_mtim};
    return (out->fd >= 0 ? futimens(out->fd, times)
                         : utimensat(AT_FDCWD, out->temp_path, times, 0)) == 0
               ? 0
               : -1;
#endif
}

long long output_size(const struct output_file *out)
{
    struct stat st;
    if (out->fd >= 0 ? fstat(out->fd, &st) != 0 : stat(out->temp_path, &st) != 0)
        return -1;
    return (long long)st.st_size;
}
