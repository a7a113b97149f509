/*
 * The decoder as the command-line tool builds it in: the library's unit
 * and salvage's loop in one translation unit, so that the parts (and their
 * process-wide variables) exist once in the tool. The tool thus loads no
 * shared library of this project.
 */
#define DECOMPRIMA_NO_SEARCH_COUNTS
// clang-format off
// NOLINTBEGIN(bugprone-suspicious-include)
#include "decoder.cpp"
#include "salvage.cpp"
// NOLINTEND(bugprone-suspicious-include)
// clang-format on
