/*
 * Salvage: the restore of a damaged code file, for the command-line tool
 * (decomprima --salvage). It is not part of the library's export: the tool
 * links its own copy of the decoder's parts (src/salvage.cpp), whose names
 * stay hidden inside the tool.
 *
 * While the code file is sound, salvage restores exactly what decomprima()
 * restores. Where decomprima() would stop (an invalid code, a full table,
 * the end of the file before the end code) or where an end code has more
 * than fill bits after it, salvage reports the damage and goes on at the
 * next generation that checks out, first where the damaged generation's
 * code count puts it, then by a search bit by bit.
 */
#ifndef DECOMPRIMA_SALVAGE_H
#define DECOMPRIMA_SALVAGE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A salvage returns DECOMPRIMA_SALVAGE_SKIPPED (statuses.h) when it
   skipped damaged parts of the code file; its other results are the
   library's: 0 restored whole, 1 the code file could not be read, 2 the
   restored file could not be written, 3 out of memory (each with errno
   set, 3 without a message). */
#include "restore.h"
#include "statuses.h"

/* Restores restored_path (or, where that is NULL, the open descriptor
   restored_fd, from its offset on) from code_path; reports each damaged
   stretch on report, naming the code file code_name, with the restored
   bytes the damage may have made wrong. watcher, if not NULL, sees the
   restored bytes as restore.h says. When it returns 0 or
   DECOMPRIMA_SALVAGE_SKIPPED, the caller ends the report with
   salvage_summary() once it knows the checksum's verdict. */
int decomprima_salvage(const char *code_path, const char *restored_path, int restored_fd,
                       restored_watcher *watcher, void *context, const char *code_name,
                       FILE *report);

/* The last salvage's summary, which ends its report. checksum is the
   verdict of the code file's checksum on the restored bytes: with none,
   or one that matches, a salvage that found no damage found none; one
   that fails where salvage found no damage locates nothing, and every
   restored byte is named suspect. */
enum { salvage_no_checksum, salvage_checksum_matches, salvage_checksum_fails };
void salvage_summary(FILE *report, const char *code_name, int checksum);

/* The same over a code file in memory (size bytes at code, of which the
   last trailer_bytes are a trailer after the codes), restoring to dest;
   its report ends with its summary. */
int salvage_code_bytes(const uint8_t *code, uint64_t size, uint64_t trailer_bytes, FILE *dest,
                       const char *code_name, FILE *report);

/* The search's test at every bit of a code file, for the benchmark's
   measure of false starts: how many offsets pass each stage. A sound
   code file's own generations are counted apart (those after its first):
   every other offset that passes is a false start. */
struct salvage_search_counts {
    uint64_t offsets;  /* bits tried */
    uint64_t pattern;  /* the 9 bits before read 256 */
    uint64_t literal;  /* and the code at the offset is a literal */
    uint64_t closed;   /* and a control code closes its generation */
    uint64_t accepted; /* and the test accepts it */
    uint64_t own;      /* accepted, and one of the file's own generations */
};
void salvage_count_openings(const uint8_t *code, uint64_t size,
                            struct salvage_search_counts *counts);

#ifdef __cplusplus
}
#endif

#endif /* DECOMPRIMA_SALVAGE_H */
