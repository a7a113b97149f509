/* Preloaded into the tools by a CLI test: renameat2() refuses every flag,
   as NFS and some FUSE filesystems do, so that the tools' fallback to
   link() is what gives a new file its name. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>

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
