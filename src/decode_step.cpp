/*
 * The workers' decode of a generation: the decode step over a
 * generation's codes in a window of the worker's own, which never slides.
 * It writes only the tables and the window it is handed.
 */
#include "decode_step.h"

inline_callees bool decode_generation(const uint8_t *bytes, uint32_t bit, uint32_t codes,
                                      uint8_t *window, uint32_t *spans, uint16_t *prefixes,
                                      uint32_t *position, bool &mostly_literals)
{
    uint8_t *out = window + *position;
    uint8_t *prev = out;
    uint32_t next = first_entry;
    uint32_t width = bit_counter_min_decoding;
    uint32_t stopped;
    if (codes > 0) {
        if (strings_window_takes(*position, 1) == 0)
            return false;
        unpack_codes(prefixes + next + 1, bytes, bit, width, 1);
        bit += width;
        if (decode_step<step_mode::opening>(prefixes[next + 1], next, out, prev, window, spans,
                                            prefixes) != step_result::decoded)
            return false;
    }
    for (uint32_t left = codes - (codes > 0 ? 1 : 0); left > 0;) {
        uint32_t count = batch_limit(next, width);
        if (count > left)
            count = left;
        uint32_t fit = strings_window_takes(static_cast<uint32_t>(out - window),
                                            longest_of_batch(next, count));
        if (fit < count) {
            /* This window never slides: a generation it cannot hold is
               left to the decoding loop. */
            if (fit == 0)
                return false;
            count = fit;
        }
        if (decode_batch(bytes, bit, width, count, next, out, prev, mostly_literals, window, spans,
                         prefixes, stopped) != step_result::decoded)
            return false;
        left -= count;
        width = code_width_after(next, width);
    }
    *position = static_cast<uint32_t>(out - window);
    return true;
}
