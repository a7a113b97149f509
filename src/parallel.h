/*
 * The threaded decode of large code files: workers that find generations
 * ahead of the decoding loop and restore them into windows of their own,
 * for the loop to write out in order.
 */
#ifndef DECOMPRIMA_PARALLEL_H
#define DECOMPRIMA_PARALLEL_H

#include <cstdint>

/* Starts workers for a large code file (size bytes; 0 for anything but a
   regular file) whose descriptor is fd, after the opening initialization
   code; false when the decode stays on the loop alone. */
bool start_parallel(int fd, uint64_t size);
/* At the start of the generation that opens at file bit start: whether a
   worker has restored it, and then its bytes, the file bit after the
   control code that closes it, and that code. The bytes stay valid until
   release_generation(). */
bool take_generation(uint64_t start, const uint8_t **bytes, uint32_t *length, uint64_t *end,
                     uint32_t *control);
void release_generation();
/* Ends the workers; also on a fatal stop. */
void stop_parallel();

#endif /* DECOMPRIMA_PARALLEL_H */
