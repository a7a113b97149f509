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
static const char *volatile pending_temp;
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

/* The length of path's directory part, its last separator included. */
static size_t directory_length(const char *path)
{
    const char *slash = strrchr(path, '/');
#ifdef _WIN32
    const char *backslash = strrchr(path, '\\');
    if (backslash != NULL && (slash == NULL || backslash > slash))
        slash = backslash;
    if (slash == NULL && path[0] != '\0' && path[1] == ':')
        slash = path + 1;  // "C:name"
#endif
    return slash == NULL ? 0 : (size_t)(slash - path) + 1;
}

/* A new hidden name beside path, such as "dir/.decomprima-1a2b3c4d", short
   so that it fits wherever path does, tried until one is free: make(name)
   returns 1 when it took the name, 0 to try another (errno EEXIST) or
   to give up. Returns the name, or NULL with errno set. */
static char *take_name(const char *path, int (*make)(struct output_file *, const char *),
                       struct output_file *out)
{
    size_t dir_length = directory_length(path);
    static const char prefix[] = ".decomprima-";
    char *name = malloc(dir_length + sizeof prefix + 8);
    if (name == NULL)
        return NULL;
    memcpy(name, path, dir_length);
    unsigned long long seed = (unsigned long long)getpid() << 32 ^ (unsigned long long)time(NULL) ^
                              (unsigned long long)(size_t)name;
    for (int attempt = 0; attempt < 100; attempt++) {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        snprintf(name + dir_length, sizeof prefix + 8, "%s%08lx", prefix,
                 (unsigned long)(seed >> 32));
        if (make(out, name))
            return name;
        if (errno != EEXIST)
            break;
    }
    int error = errno;
    free(name);
    errno = error;
    return NULL;
}

/* Creates the hidden file name, pending removal by a signal. */
static int create_named(struct output_file *out, const char *name)
{
    // A signal comes before the file exists or after it is pending.
    block_signals(1);
    // Its owner's alone until output_commit() gives it its bits.
    out->fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_BINARY, 0600);
    if (out->fd >= 0)
        pending_temp = name;
    block_signals(0);
    return out->fd >= 0;
}

#ifdef O_TMPFILE
/* The magic link through which an unnamed file is linked and reached. */
static char *fd_link(int fd)
{
    char *link = malloc(32);
    if (link != NULL)
        snprintf(link, 32, "/proc/self/fd/%d", fd);
    return link;
}

/* An unnamed file in path's directory: nothing is left of it, whatever
   ends the process, until output_commit() links it under path. Where the
   file system has no such files, or /proc is not there to link one
   through, the hidden name serves. */
static int make_unnamed(struct output_file *out)
{
    size_t dir_length = directory_length(out->path);
    char *dir = malloc(dir_length + 2);
    if (dir == NULL)
        return 0;
    memcpy(dir, out->path, dir_length);
    strcpy(dir + dir_length, dir_length == 0 ? "." : "");
    int fd = open(dir, O_TMPFILE | O_WRONLY, 0600);
    free(dir);
    char *link = fd >= 0 ? fd_link(fd) : NULL;
    // The caller's descriptor may close before the commit; this one
    // keeps the file until then.
    int caller_fd = link != NULL && access(link, F_OK) == 0 ? dup(fd) : -1;
    if (caller_fd < 0) {
        if (fd >= 0)
            close(fd);
        free(link);
        return 0;
    }
    out->fd = caller_fd;
    out->held_fd = fd;
    out->temp_path = link;
    out->unnamed = 1;
    return 1;
}
#endif

/* Creates the file that becomes path: an unnamed one, or one of a hidden
   name beside path. */
static int make_temp(struct output_file *out)
{
#ifdef O_TMPFILE
    if (make_unnamed(out))
        return 1;
#endif
    remove_on_signals();
    out->temp_path = take_name(out->path, create_named, out);
    return out->temp_path != NULL;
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
    out->unnamed = 0;
    out->held_fd = -1;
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
    out->unnamed = 0;
    out->held_fd = -1;
}

#ifdef O_TMPFILE
/* Links the unnamed file at name, taking the name only if it is free. */
static int link_named(struct output_file *out, const char *name)
{
    block_signals(1);
    int linked = linkat(AT_FDCWD, out->temp_path, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0;
    if (linked)
        pending_temp = name;
    block_signals(0);
    return linked;
}

/* Gives the unnamed file the user's name: linked there if the name is
   free; with force, linked under a hidden name and renamed over it, so
   that the name always holds a whole file. */
static int publish_unnamed(struct output_file *out)
{
    if (!out->force)
        return linkat(AT_FDCWD, out->temp_path, AT_FDCWD, out->path, AT_SYMLINK_FOLLOW);
    remove_on_signals();
    char *name = take_name(out->path, link_named, out);
    if (name == NULL)
        return -1;
    int result = rename(name, out->path);
    int error = errno;
    if (result != 0)
        unlink(name);
    pending_temp = NULL;
    free(name);
    errno = error;
    return result;
}
#endif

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
#ifdef O_TMPFILE
    if (out->unnamed) {
        // Linked through its own descriptor, once the caller's has shown
        // every byte written.
        if (out->fd >= 0 && close(out->fd) != 0)
            error = errno;
        out->fd = -1;
        if (error == 0 && publish_unnamed(out) != 0)
            error = errno;
        close(out->held_fd);
        forget(out);
        errno = error;
        return error == 0 ? 0 : -1;
    }
#endif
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
    if (out->unnamed)
        close(out->held_fd);
    else if (out->temp_path != NULL)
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
