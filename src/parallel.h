/*
 * The threaded decode of large code files: workers that find generations
 * ahead of the decoding loop and restore them into windows of their own,
 * for the loop to take in order; a worker then writes what it restored
 * into a regular restored file itself, where the loop leaves room.
 */
#ifndef DECOMPRIMA_PARALLEL_H
#define DECOMPRIMA_PARALLEL_H

#include <cstdint>

/* Starts workers for a large code file (size bytes; 0 for anything but a
   regular file or bytes in memory), which they take to open with an
   initialization code and read through read_code_file_at(); false when
   the decode stays on the loop alone. They restore from then on, but
   write nothing before restore_into(). */
bool start_parallel(uint64_t size);
/* The restored file, open as fd, once it is open. */
void restore_into(int fd);
/* At the start of the generation that opens at file bit start, whose
   first byte goes at offset of the restored file: whether a worker has
   restored it, and then its bytes, or null where that worker writes them
   itself, at offset, and the loop only leaves room for them; their length,
   the file bit after the control code that closes the last of them, and
   that code. The bytes stay valid until release_generation(). */
bool take_generation(uint64_t start, uint64_t offset, const uint8_t **bytes, uint32_t *length,
                     uint64_t *end, uint32_t *control);
void release_generation();
/* Ends the workers, once every byte the loop has taken is written; also
   on a fatal stop. */
void stop_parallel();
/* The errno of the first write of a worker that failed since
   start_parallel(), else 0. */
int restored_write_error();

#endif /* DECOMPRIMA_PARALLEL_H */
