/*
 * XXH3's update where the processor has AVX2 (trailer_avx2.c).
 */
#ifndef DECOMPRIMA_TOOLS_TRAILER_AVX2_H
#define DECOMPRIMA_TOOLS_TRAILER_AVX2_H

#include <stddef.h>

/* state is an XXH3_state_t. */
void trailer_update_avx2(void *state, const void *data, size_t size);

#endif
