/* Preloaded into the tools by a CLI test: a file system as NFS and some
   FUSE ones are, where renameat2() refuses every flag and open() makes no
   unnamed file (O_TMPFILE), so that the tools' fallbacks (a hidden
   temporary name, link()) are what gives a new file its name. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/types.h>

int renameat2(int old_dir, const char *old_path, int new_dir, const char *new_path,
              unsigned int flags)
{
    (void)old_dir;
    (void)old_path;
    (void)new_dir;
    (void)new_path;
    (void)flags;
    errno = EINVAL;
    return -1;
}

typedef int open_function(const char *, int, ...);

static int open_through(const char *name, const char *path, int flags, mode_t mode)
{
#ifdef O_TMPFILE
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
#endif
    open_function *next = (open_function *)dlsym(RTLD_NEXT, name);
    return next(path, flags, mode);
}

int open(const char *path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = (mode_t)va_arg(arguments, unsigned int);
    va_end(arguments);
    return open_through("open", path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = (mode_t)va_arg(arguments, unsigned int);
    va_end(arguments);
    return open_through("open64", path, flags, mode);
}
