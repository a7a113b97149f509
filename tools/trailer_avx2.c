/*
 * XXH3's update built for AVX2, which the tools' other code does not
 * assume: trailer.c calls it where the processor has AVX2. It hashes
 * twice as fast as the SSE2 build, and the state it keeps is the same, so
 * the two builds can take turns on one hash.
 */
#include "trailer_avx2.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

void trailer_update_avx2(void *state, const void *data, size_t size)
{
    XXH3_64bits_update((XXH3_state_t *)state, data, size);
}
