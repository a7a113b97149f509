/*
 * The scan of a generation's codes: where a generation ends, found
 * without decoding it. The width of every code follows from how many
 * codes came since the initialization code, so reading the codes alone
 * finds the control code that closes the generation. The threads scan
 * ahead of the decoding loop with it (ring.cpp fills their chunks with
 * scan_generation and predict_generation), and salvage checks the
 * generations it finds after damage with it (salvage.cpp, codes held in
 * range). The tests call these functions through the threaded decode's
 * probe (parallel_probe.h).
 *
 * Pure functions of the bytes they are given: they own no variable and
 * write nothing but their arguments.
 */
#ifndef DECOMPRIMA_SCAN_H
#define DECOMPRIMA_SCAN_H

#include "code_format.h"
#include "decode_step.h"

#include <cstdint>

/* How a scan of a generation ended (the probe, parallel_probe.h, gives
   these as 0, 1, 2). */
enum class scan_end {
    /* A control code closed it: control holds it, bit is past it. */
    closed,
    /* budget codes or more checked out, none of them closing it. */
    enough,
    /* The codes ended first, the opening code is a string code, or a full
       table is followed by a literal or string code; with in_range, also
       a code above the entry being made (which the decode step refuses). */
    broken,
};

/*
 * Scans the generation whose opening code is at bit of bytes, of which
 * the first available_bits hold codes, as the decoding loop reads them:
 * moves bit past the codes scanned (past the control code, when closed)
 * and counts its literal and string codes in codes. Stops with enough at
 * the first batch that starts with budget codes or more counted.
 */
template <bool in_range>
inline scan_end scan_generation_codes(const uint8_t *bytes, uint64_t available_bits, uint32_t &bit,
                                      uint32_t &codes, uint32_t &control,
                                      uint32_t budget = UINT32_MAX)
{
    uint32_t width = bit_counter_min_decoding;
    uint32_t next = first_entry;
    uint16_t unpacked[batch_codes + 4];
    codes = 0;
    control = 0;

    /* The opening code: a literal, or a control code at once. */
    if (bit + width > available_bits)
        return scan_end::broken;
    unpack_codes(unpacked, bytes, bit, width, 1);
    bit += width;
    if (is_control_code(unpacked[0])) {
        control = unpacked[0];
        return scan_end::closed;
    }
    if (unpacked[0] > end_information_code)
        return scan_end::broken;
    codes = 1;
    for (;;) {
        if (codes >= budget)
            return scan_end::enough;
        /* A full table takes only a control code. */
        uint32_t count = next == index_dic_max ? 1 : batch_limit(next, width);
        if (bit + static_cast<uint64_t>(count) * width > available_bits) {
            count = static_cast<uint32_t>((available_bits - bit) / width);
            if (count == 0)
                return scan_end::broken;
        }
        unpack_codes(unpacked, bytes, bit, width, count);
        /* Most batches hold neither a control code nor (in range) a code
           past its entry: one pass the compiler vectorizes. Code i of the
           batch makes entry next + i. */
        bool any = false;
        for (uint32_t i = 0; i < count; i++) {
            any |= static_cast<uint16_t>(unpacked[i] - initialization_code) <= 1;
            if (in_range)
                any |= unpacked[i] > next + i;
        }
        if (any) {
            uint32_t i = 0;
            while (static_cast<uint16_t>(unpacked[i] - initialization_code) > 1 &&
                   !(in_range && unpacked[i] > next + i))
                i++;
            bit += (i + 1) * width;
            codes += i;
            if (!is_control_code(unpacked[i]))
                return scan_end::broken;
            control = unpacked[i];
            return scan_end::closed;
        }
        if (next == index_dic_max)
            return scan_end::broken;
        bit += count * width;
        codes += count;
        next += count;
        width = code_width_after(next, width);
    }
}

/* Finds where the generation opening at bit of bytes (available_bits of
   them) ends: its codes and its control code. The width of each code
   follows from how many came before it, so only the control codes need
   looking for; an invalid code is the worker's to find, and then the
   loop's. False where the loop must go on alone: an opening string code, a
   full table not followed by a control code, the end of the file (whose FF
   bytes only the loop reads). */
inline bool scan_generation(const uint8_t *bytes, uint64_t available_bits, uint32_t &bit,
                            uint32_t &codes, uint32_t &control)
{
    /* Codes past their entry are the decode's to find: the worker gives
       the generation up there. */
    return scan_generation_codes<false>(bytes, available_bits, bit, codes, control) ==
           scan_end::closed;
}

/* Streams written by clearing at a fixed table size have generations of
   one length: if the code where the previous generation's length (codes)
   puts the end is a control code, that is taken as this generation's end,
   without a scan. Should an earlier control code have been missed, the
   worker finds it (the decode step stops there), leaves the generation to
   the loop, and the loop's next start will not be the scan's: the scan
   starts again from the loop. */
inline bool predict_generation(const uint8_t *bytes, uint64_t available_bits, uint32_t codes,
                               uint32_t &bit, uint32_t &control)
{
    uint64_t at = bit + generation_code_bits(codes);
    uint32_t width = code_width(generation_next(codes));
    if (codes == 0 || at + width > available_bits)
        return false;
    uint16_t code[4];
    unpack_codes(code, bytes, static_cast<uint32_t>(at), width, 1);
    if (!is_control_code(code[0]))
        return false;
    control = code[0];
    bit = static_cast<uint32_t>(at + width);
    return true;
}

#endif /* DECOMPRIMA_SCAN_H */
