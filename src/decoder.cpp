/*
 * The decoder as one translation unit: its parts, bottom up, so that the
 * decoding loop has the code reader, the dictionary and the window inlined
 * into it (one call per batch of codes) without depending on how the
 * build glues sources together.
 */
#include "code_reader.cpp"
#include "decode_step.cpp"
#include "decomprima.cpp"
#include "dictionary.cpp"
#include "output_window.cpp"
#include "parallel.cpp"
