/*
 * The workers' decode of a generation: the decode step over a
 * generation's codes in a window of the worker's own, which never slides.
 * It writes only the tables and the window it is handed.
 */
#include "decode_step.h"

/* A generation's codes in memory, all of them whole, into a window that
   never slides: one it cannot hold is left to the decoding loop. */
struct memory_source {
    uint8_t *window;
    uint32_t *spans;
    uint16_t *prefixes;
    const uint8_t *bytes;
    uint32_t bit;
    /* Literal and string codes, the opening one included. */
    uint32_t codes;

    bool done(uint32_t next, bool opening) const
    {
        /* The opening code makes no entry; every later one makes one. */
        return codes == (opening ? 0 : next - first_entry + 1);
    }
    uint32_t whole(uint32_t, uint32_t next, uint32_t limit) const
    {
        const uint32_t left = codes - (next - first_entry + 1);
        return limit < left ? limit : left;
    }
    uint32_t alone(uint32_t width, uint32_t, const uint8_t *)
    {
        uint16_t code[4];
        unpack_codes(code, bytes, bit, width, 1);
        bit += width;
        return code[0];
    }
    step_result batch(uint32_t width, uint32_t count, uint32_t &next, uint8_t *&out, uint8_t *&prev,
                      bool &mostly_literals, uint32_t &stopped)
    {
        return decode_batch(bytes, bit, width, count, next, out, prev, mostly_literals, window,
                            spans, prefixes, stopped);
    }
    static bool make_room(uint32_t, uint32_t, uint8_t *&, uint8_t *&) { return true; }
    static uint32_t boundary() { return output_limit; }
};

inline_callees bool decode_generation(const uint8_t *bytes, uint32_t bit, uint32_t codes,
                                      uint8_t *window, uint32_t *spans, uint16_t *prefixes,
                                      uint32_t *position, bool &mostly_literals)
{
    memory_source source{window, spans, prefixes, bytes, bit, codes};
    uint8_t *out = window + *position;
    uint8_t *prev;
    uint32_t next = first_entry;
    const generation_stop stop = decode_generation_codes(source, next, out, prev, mostly_literals);
    /* Its control code was the scan's: any code that stops the decode
       before, or a window too small, leaves the generation to the loop. */
    if (stop.result != step_result::decoded || stop.code == no_code_stopped)
        return false;
    *position = static_cast<uint32_t>(out - window);
    return true;
}
