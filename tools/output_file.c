#include "output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#  include <io.h>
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

enum output_claim claim_output(const char *path, int *fd)
{
    *fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_BINARY, 0666);
    if (*fd >= 0)
        return output_created;
    struct stat st;
    if (errno != EEXIST || (stat(path, &st) == 0 &&
                            (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISDIR(st.st_mode))))
        return output_open;
    // /dev/stdout with standard output redirected to a file: the shell has
    // made that file for this output already.
    return same_file(1, path) ? output_open : output_exists;
}
