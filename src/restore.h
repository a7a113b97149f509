/*
 * The library's restore for hosts built from the decoder's parts (the
 * command-line tool, the fuzzers): decomprima() without its fatal stop.
 * Never exported from the shared library, whose names are hidden.
 */
#ifndef DECOMPRIMA_RESTORE_H
#define DECOMPRIMA_RESTORE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sees every restored byte, in file order, as it is written (see
   output_window.h). */
typedef void restored_watcher(void *context, const uint8_t *bytes, size_t length);

/*
 * Restores restored_path from code_path as decomprima() does, with the
 * same results and errno, but where decomprima() would end the process it
 * returns that status (statuses.h: 3, 4 or 5) and writes nothing to
 * stderr; the restored file is closed, holding every byte decoded before
 * the fault. A write that failed gives 2 whatever the codes held, with
 * errno saying why.
 *
 * With restored_path NULL and restored_fd open, the bytes go to that
 * descriptor from its offset on (standard output, a device), which stays
 * open. watcher, if not NULL, is called with context and every restored
 * byte, in order, before it is written.
 */
int restore_code_file(const char *code_path, const char *restored_path, int restored_fd,
                      restored_watcher *watcher, void *context);

/*
 * The same restore from a code file held in memory, bytes[0, size), into
 * restored_fd as above: as from a regular file of those bytes, threads
 * included, with the same results, restored bytes and errno (a null
 * bytes with size 0 is an empty code file). For hosts that hold the codes
 * already and have no file to name them by; the bytes must stay until it
 * returns.
 */
int restore_code_bytes(const uint8_t *bytes, size_t size, int restored_fd,
                       restored_watcher *watcher, void *context);

/*
 * restore_code_file() for one stream of several in a code file: the codes
 * are read from byte start on (of a regular file; any other is read from
 * where it stands, with start 0), and after a restore that reached the
 * end code (status 0), *end is the byte just past the end code's last
 * byte, counted from the file's start (past its end when the end code
 * took bits the file lacks). The threaded decode stays for streams at
 * start 0.
 */
int restore_code_member(const char *code_path, uint64_t start, const char *restored_path,
                        int restored_fd, restored_watcher *watcher, void *context, uint64_t *end);

#ifdef __cplusplus
}
#endif

#endif /* DECOMPRIMA_RESTORE_H */
