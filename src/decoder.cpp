/*
 * The decoder as one translation unit: its parts, bottom up, so that the
 * decoding loop has the code reader, the dictionary and the window inlined
 * into it (one call per batch of codes) without depending on how the
 * build glues sources together. The map of the parts is in
 * decomprima_internal.h.
 */
#include "decomprima_internal.h"

// The parts are sources, included on purpose.
// clang-format off
// NOLINTBEGIN(bugprone-suspicious-include)
#include "output_window.cpp"
#include "dictionary.cpp"
#include "code_reader.cpp"
#include "decode_step.cpp"
#include "ring.cpp"
#include "scheduler.cpp"
#include "parallel.cpp"
#include "decomprima.cpp"
// NOLINTEND(bugprone-suspicious-include)
// clang-format on
#define DECOMPRIMA_DECODER_PARTS
