/*
 * The checksum trailer that decomprima-encode writes after the code
 * stream, and its verification. Decoders stop at the end code, so the
 * trailer changes nothing for any reader of the codes; the tools check it.
 *
 * The last 24 bytes of a code file that carries one:
 *
 *   offset  size  field
 *        0     4  magic, the bytes 89 4C 5A 57
 *        4     8  restored length in bytes, unsigned, little-endian
 *       12     8  XXH3-64 of the restored bytes, little-endian
 *       20     4  the low 32 bits of XXH3-64 of every byte of the file
 *                 before the trailer followed by bytes 4 to 19 of the
 *                 trailer, little-endian
 *
 * The trailer stands at the very end of the file, so finding it never
 * depends on where the end code is: a flipped bit that moves or hides the
 * end code still leaves it in place. The last field covers every byte but
 * the magic and itself: a change in the codes, in the fill bits after the
 * end code or in the two other fields fails it; a change in the magic
 * leaves it matching and so shows the trailer as damaged. A file ends in
 * a trailer when its magic is within two bits of the right one and either
 * the magic is exact or the check matches; anything else is a bare stream,
 * read without a look at more than its last 24 bytes.
 */
#ifndef DECOMPRIMA_TOOLS_TRAILER_H
#define DECOMPRIMA_TOOLS_TRAILER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TRAILER_SIZE 24

/* The block that the tools read code files and restored files through
   to hash them: one, so that a process's first touch of its pages (a
   fault each) is paid once. */
#define TRAILER_BLOCK_SIZE (1 << 18)
extern unsigned char trailer_block[TRAILER_BLOCK_SIZE];

/* A running XXH3-64. */
struct trailer_hash;
struct trailer_hash *trailer_hash_new(void); /* NULL without memory */
void trailer_hash_free(struct trailer_hash *hash);
void trailer_hash_update(struct trailer_hash *hash, const void *data, size_t size);
uint64_t trailer_hash_digest(const struct trailer_hash *hash);

/* The code stream of an empty input when a trailer follows: the codes 256
   and 257. A zero-byte code file cannot carry a trailer, since decoders
   would read the trailer as codes. */
#define TRAILER_EMPTY_STREAM "\x80\x40\x40"
#define TRAILER_EMPTY_STREAM_SIZE 3

/* Makes the trailer; code_hash has seen every byte written before it and
   is used up. */
void trailer_make(unsigned char trailer[TRAILER_SIZE], uint64_t restored_length,
                  uint64_t restored_hash, struct trailer_hash *code_hash);

enum trailer_state {
    trailer_absent,  /* a bare stream: nothing to check */
    trailer_present, /* a sound trailer: restored_length and restored_hash hold */
    trailer_damaged  /* the file or its trailer changed since it was written */
};

struct trailer_info {
    enum trailer_state state;
    uint64_t restored_length;
    uint64_t restored_hash;
};

/* Reads a whole code file as it passes, keeping back its last 24 bytes. */
struct trailer_scan {
    struct trailer_hash *hash;
    unsigned char tail[TRAILER_SIZE];
    size_t tail_size;
};
int trailer_scan_start(struct trailer_scan *scan); /* 0 without memory */
void trailer_scan_feed(struct trailer_scan *scan, const unsigned char *data, size_t size);
struct trailer_info trailer_scan_finish(struct trailer_scan *scan);

/* The trailer of a regular code file, read from its last 24 bytes at once
   and checked against the file piece by piece, so that the hashing can
   fill the time a restore leaves free. */
struct trailer_file {
    int fd;
    int64_t size, done;
    int error;
    unsigned char tail[TRAILER_SIZE];
    struct trailer_hash *hash; /* NULL: a bare stream, nothing to hash */
    struct trailer_info info;  /* until finished: what the magic says */
};
/* Reads the last 24 bytes of the file open as fd; 0 or an errno value. */
int trailer_file_start(struct trailer_file *file, int fd);
/* Hashes the next block; returns nonzero while blocks remain. */
int trailer_file_step(struct trailer_file *file);
/* Hashes what remains and judges the trailer; 0 or an errno value. */
int trailer_file_finish(struct trailer_file *file, struct trailer_info *info);

/* Where a code file holds more than the end code's byte, the trailer
   stands right after it (decomprima reads code files that follow one
   another, each with its trailer). */

/* How many bits of the first size bytes (at most 4) differ from the
   magic's. */
int trailer_magic_distance(const unsigned char *bytes, size_t size);
/* Judges the 24 bytes at end of the code file open as fd, left in tail,
   as the trailer of the stream whose codes are the bytes from start to
   end, which it hashes: a sound trailer (present); the magic within two
   bits, whatever its check says (damaged: no codes stand there); or none
   (absent). 0 or an errno value (EIO for a file shorter than end + 24). */
int trailer_judge_at(int fd, int64_t start, int64_t end, struct trailer_info *info,
                     unsigned char tail[TRAILER_SIZE]);

#ifdef __cplusplus
}
#endif

#endif
