/*
 * The library's restore for hosts built from the decoder's parts (the
 * command-line tool, the fuzzers): decomprima() without its fatal stop.
 * Never exported from the shared library, whose names are hidden.
 */
#ifndef DECOMPRIMA_RESTORE_H
#define DECOMPRIMA_RESTORE_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Restores restored_path from code_path as decomprima() does, with the
 * same results and errno, but where decomprima() would end the process it
 * returns that status (statuses.h: 3, 4 or 5) and writes nothing to
 * stderr; the restored file is closed, holding every byte decoded before
 * the fault. A write that failed gives 2 whatever the codes held, with
 * errno saying why.
 */
int restore_code_file(const char *code_path, const char *restored_path);

#ifdef __cplusplus
}
#endif

#endif /* DECOMPRIMA_RESTORE_H */
