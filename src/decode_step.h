/*
 * The generation decoder: the decode step, which decodes one code of any
 * kind, and the batches of codes it runs in. The decoding loop and the
 * workers that restore generations ahead of it both decode through here,
 * each with its own tables (window, spans, prefixes): the loop with
 * output_window, entry_span and entry_prefix, a worker with its own.
 *
 * The step reports what it met; what to do about it is the caller's: the
 * loop stops the decode at a fault, a worker leaves the generation to the
 * loop. Nothing here ends a decode.
 */
#ifndef DECOMPRIMA_DECODE_STEP_H
#define DECOMPRIMA_DECODE_STEP_H

#include "branch_hints.h"
#include "code_format.h"
#include "code_reader.h"
#include "dictionary.h"
#include "output_window.h"

#include <cstdint>

/* Where the decode step's code comes from, which decides what the step
   must test itself. */
enum class step_mode {
    /* Unpacked in a batch, which has settled the width, the block's end,
       the window's room and the full table for all its codes. */
    batch,
    /* The same, on data of mostly literals: a batch whose literals are
       stored as their byte instead of copied from where they stand (see
       decode_codes; the step itself meets only its other codes). On data
       that mixes literals and strings one copy for all keeps the branches
       predictable; on data of mostly literals the store is cheaper. */
    batch_literals_stored,
    /* Read on its own: at the block's end, past the file's end, or with a
       full table, where the step makes the capacity test. */
    alone,
    /* The first code after an initialization code: it has no previous
       string, so it makes no entry and may only be a literal or a control
       code. */
    opening,
};

/* What one code was. Anything but decoded leaves the state as it was
   before the code. */
enum class step_result {
    decoded,
    /* An initialization or end code: the caller resets or ends. */
    control,
    /* A code above the next free code, or a string code that opens a
       generation. */
    invalid,
    /* A literal or string code while the table is full. */
    table_full,
};

/* Writes the string of code, length bytes, at out from its nodes, and
   notes that it stands there now. Out of the step's way: it runs only for
   strings older than the window's history. */
static never_inline void walk_string(uint32_t code, uint8_t *out, uint32_t length,
                                     const uint8_t *window, uint32_t *spans)
{
    write_link(code, out, length);
    spans[code] = make_span(static_cast<uint32_t>(out - window), length);
}

/*
 * The decode step: every kind of code, once. It decodes code, which
 * makes entry next (but in opening mode), writes its string at out and
 * appends the entry; prev is where the previous code's string starts (it
 * ends at out, and the window still holds it).
 */
template <step_mode mode>
static step_inline step_result decode_step(uint32_t code, uint32_t &next, uint8_t *&out,
                                           uint8_t *&prev, uint8_t *window, uint32_t *spans,
                                           uint16_t *prefixes)
{
    /* The capacity test, after the range test: a code above the next free
       one is an invalid file even when the table is full. */
    if (mode == step_mode::alone && next == index_dic_max && !is_control_code(code) && code <= next)
        return step_result::table_full;

    uint32_t length;
    if (likely(code < next)) {
        uint32_t span = spans[code];
        length = span_length(span);
        if (likely(span_in_window(span))) {
            /* A literal (k stands at k) or a string the window still
               holds. */
            copy_string(out, window + span_start(span), length);
        } else {
            /* The control codes, whose spans say "not in the window" from
               the set-up on, so that this one rare-path test catches them
               too. */
            if (is_control_code(code))
                return step_result::control;
            /* A string whose bytes have left the window, which only the
               decoding loop's window ever slides. */
            walk_string(code, out, length, window, spans);
        }
    } else {
        /* The range test: a code above the entry being made is invalid,
           and so is that entry itself where there is no previous string
           to extend (it would be its own predecessor). */
        if (code > next || mode == step_mode::opening)
            return step_result::invalid;
        /* The entry being made: the previous string, then its own first
           byte. */
        length = static_cast<uint32_t>(out - prev);
        copy_string(out, prev, length);
        out[length++] = *prev;
    }

    if (mode == step_mode::opening) {
        /* No entry: the code is the prefix of the first one. */
        prefixes[next] = static_cast<uint16_t>(code);
    } else {
        /* The new entry is the previous string followed by this one's
           first byte: it stands, whole, where the previous string starts.
           Its prefix is in prefixes already. */
        add_string(spans, next, static_cast<uint32_t>(prev - window),
                   static_cast<uint32_t>(out - prev) + 1);
        next++;
    }
    prev = out;
    out += length;
    return step_result::decoded;
}

/* Codes decoded between two tests of the block's end, the window's room,
   the width and the full table. */
constexpr uint32_t batch_codes = 64;

/* How many codes a batch from entry next at width bits may hold: it ends
   where the next append would widen the codes, or fill the table. */
inline uint32_t batch_limit(uint32_t next, uint32_t width)
{
    uint32_t widen_at = widen_point(width);
    if (widen_at > index_dic_max)
        widen_at = index_dic_max;
    uint32_t codes = widen_at - next;
    return codes < batch_codes ? codes : batch_codes;
}

/* No string of count codes from entry next on is longer than the entry
   after the last of them. */
inline uint32_t longest_of_batch(uint32_t next, uint32_t count)
{
    return next + count - initialization_code;
}

/* What decode_codes() returns when every code decoded: above every code. */
constexpr uint32_t no_code_stopped = UINT32_MAX;

/* The decode step for a code of a batch of mostly literals that is not a
   copy from the window: the entry being made, a string that left the
   window, a control code, an invalid code. Out of the batch's way, with
   the batch's position and next entry's span in and out. */
static never_inline step_result decode_rare(uint32_t code, uint32_t next, size_t &position,
                                            uint32_t &entry, uint8_t *window, uint32_t *spans,
                                            uint16_t *prefixes)
{
    uint8_t *out = window + position;
    uint8_t *prev = window + span_start(entry);
    const step_result result =
        decode_step<step_mode::batch>(code, next, out, prev, window, spans, prefixes);
    position = static_cast<size_t>(out - window);
    entry = make_span(static_cast<uint32_t>(prev - window), static_cast<uint32_t>(out - prev) + 1);
    return result;
}

/* The count codes unpacked at prefixes[next + 1] (the code that makes
   entry e is the prefix of entry e + 1), up to the first that does not
   decode, which it returns (else no_code_stopped). In a batch that code is
   a control code or an invalid one: the batch has ruled out a full table.
   A function of its own, called once per batch: its few values stay in
   registers, where inside the decoding loop, among all the loop keeps, the
   table addresses would be loaded again on every code. They come in and
   go back through the pointers, once.

   On mostly literals (random data) the decode step's pointers cost more
   than its work: a literal is one byte and an entry of two. So that loop
   keeps a window position and the span of the entry the next code makes
   (the previous string's, one byte longer): a literal is a byte stored,
   the entry appended and the next one's span made from the position. A
   string the window holds is copied the same way; any other code goes
   through the decode step.

   Its start is aligned to a cache line, so that where its loops fall in
   the lines does not move with every change to the code before it, and a
   measurement of one change does not also measure a new layout
   (decomprima_bench memory, random bytes). */
template <step_mode mode>
static never_inline line_aligned uint32_t decode_codes(uint32_t count, uint32_t *next_io,
                                                       uint8_t **out_io, uint8_t **prev_io,
                                                       uint8_t *window, uint32_t *spans,
                                                       uint16_t *prefixes)
{
    if (mode != step_mode::batch_literals_stored) {
        uint32_t next = *next_io;
        uint8_t *out = *out_io, *prev = *prev_io;
        const uint16_t *code = prefixes + next + 1;
        const uint16_t *last = code + count;
        uint32_t stopped = no_code_stopped;
        do {
            if (decode_step<mode>(*code, next, out, prev, window, spans, prefixes) !=
                step_result::decoded) {
                stopped = *code;
                break;
            }
        } while (++code != last);
        *next_io = next;
        *out_io = out;
        *prev_io = prev;
        return stopped;
    }

    const uint32_t first = *next_io;
    /* The batch's codes and the entries they make, by one index. */
    const uint16_t *codes = prefixes + first + 1;
    uint32_t *entries = spans + first;
    size_t position = static_cast<size_t>(*out_io - window);
    const uint32_t previous = static_cast<uint32_t>(*prev_io - window);
    uint32_t entry = make_span(previous, static_cast<uint32_t>(position) - previous + 1);
    uint32_t stopped = no_code_stopped;
    /* One code of any kind, the one at index at; false when it stops the
       batch. */
    const auto decode_one = [&](size_t at) {
        const uint32_t code = codes[at];
        if (code < initialization_code) {
            window[position] = static_cast<uint8_t>(code);
            entries[at] = entry;
            entry = make_span(static_cast<uint32_t>(position), 2);
            position++;
            return true;
        }
        /* Below the entry being made (a test the literals above skip), so
           its span is one of this generation's. */
        const uint32_t span =
            code - static_cast<uint32_t>(at) < first ? spans[code] : span_gone << span_length_bits;
        if (unlikely(!span_in_window(span))) {
            /* Copies, so that only this path keeps them in memory. */
            size_t rare_position = position;
            uint32_t rare_entry = entry;
            if (decode_rare(code, first + static_cast<uint32_t>(at), rare_position, rare_entry,
                            window, spans, prefixes) != step_result::decoded) {
                stopped = code;
                return false;
            }
            position = rare_position;
            entry = rare_entry;
            return true;
        }
        const uint32_t length = span_length(span);
        copy_string(window + position, window + span_start(span), length);
        /* Appends the entry (add_string, by its span as it stands). */
        entries[at] = entry;
        /* Lengths stay below 4095, so adding the 1 never carries into the
           start. */
        entry = make_span(static_cast<uint32_t>(position), length + 1);
        position += length;
        return true;
    };
    size_t i = 0;
    const size_t end = count;
    /* Where fewer than two codes are left. */
    const size_t pairs_end = end - 1;
    for (;;) {
        if (i < pairs_end) {
            /* Two literals, the common case, with one test and one loop
               step for both: their two codes, loaded as one word, have no
               bit set above the low byte of each. */
            uint32_t pair;
            std::memcpy(&pair, codes + i, sizeof pair);
            if (likely((pair & 0xFF00FF00u) == 0)) {
                const uint32_t high = pair >> 16;
                window[position] = static_cast<uint8_t>(little_endian_machine ? pair : high);
                window[position + 1] = static_cast<uint8_t>(little_endian_machine ? high : pair);
                entries[i] = entry;
                const uint32_t second = make_span(static_cast<uint32_t>(position), 2);
                entries[i + 1] = second;
                entry = second + make_span(1, 0);
                position += 2;
                i += 2;
                continue;
            }
            /* Not both literals: both codes one by one, so that a string
               fails one pair test, not two. */
            if (!decode_one(i))
                break;
            i++;
        } else if (i == end) {
            break;
        }
        if (!decode_one(i))
            break;
        i++;
    }
    *next_io = first + static_cast<uint32_t>(i);
    *out_io = window + position;
    *prev_io = window + span_start(entry);
    return stopped;
}

/* A batch: count codes of width bits, all standing whole in bytes from
   bit on, whose strings the window takes. Moves bit past the codes
   decoded and past the code that stopped them, if one did (then its
   result, and the code in stopped). mostly_literals says whether the last
   batch restored under 1.125 bytes per code, that is, fewer than one code
   in 8 was a string (a string has 2 bytes or more): random data sits
   there for most of a generation, mixed data well above it. */
static step_inline step_result decode_batch(const uint8_t *bytes, uint32_t &bit, uint32_t width,
                                            uint32_t count, uint32_t &next, uint8_t *&out,
                                            uint8_t *&prev, bool &mostly_literals, uint8_t *window,
                                            uint32_t *spans, uint16_t *prefixes, uint32_t &stopped)
{
    unpack_codes(prefixes + next + 1, bytes, bit, width, count);
    const uint32_t first = next;
    const uint8_t *batch_out = out;
    stopped =
        mostly_literals
            ? decode_codes<step_mode::batch_literals_stored>(count, &next, &out, &prev, window,
                                                             spans, prefixes)
            : decode_codes<step_mode::batch>(count, &next, &out, &prev, window, spans, prefixes);
    mostly_literals = static_cast<uint32_t>(out - batch_out) < count + count / 8;
    if (stopped == no_code_stopped) {
        bit += (next - first) * width;
        return step_result::decoded;
    }
    bit += (next - first + 1) * width;
    return is_control_code(stopped) ? step_result::control : step_result::invalid;
}

/* How a generation's decode ended (decode_generation_codes). */
struct generation_stop {
    /* control: a control code; invalid or table_full: a fault of the code
       file; decoded: the source's codes are all decoded, or (code
       no_code_stopped) the window cannot take the next string. */
    step_result result;
    /* The control code, or the code that did not decode. */
    uint32_t code;
    /* The width the generation's codes had reached. */
    uint32_t width;
    /* Literal and string codes decoded, the opening one included. */
    uint32_t codes;
};

/*
 * The generation decoder: the one loop over codes, which every caller
 * drives (the decoding loop, the workers, salvage). It decodes the
 * generation whose opening code (the one after an initialization code) is
 * the source's next, in batches of codes that stand whole in the source
 * and whose strings the window takes, a code alone where none does, up to
 * the first code that does not decode, which it returns. The table, fresh
 * from the initialization code, makes entry next onwards; out is where the
 * generation's bytes go, and prev ends where the last code's string
 * starts.
 *
 * What differs between callers is the source, whose inline members say
 * where codes come from and what the window does when full:
 *   done(next, opening)       true once the codes at hand are decoded
 *   whole(width, next, limit) how many of at most limit codes of width
 *                             bits stand whole, ready for a batch
 *   alone(width, next, out)   the next code, read alone
 *   batch(...)                decode_batch() over count codes
 *   make_room(width, next, out, prev)  lets the window take more (slides
 *                             it, or gets past its boundary); false where
 *                             it cannot
 *   boundary()                where strings must start at the latest
 *   window, spans, prefixes   the tables
 */
template <class source_type>
static step_inline generation_stop decode_generation_codes(source_type &source, uint32_t &next,
                                                           uint8_t *&out, uint8_t *&prev,
                                                           bool &mostly_literals)
{
    uint8_t *const window = source.window;
    uint32_t *const spans = source.spans;
    uint16_t *const prefixes = source.prefixes;
    uint32_t width = bit_counter_min_decoding;
    bool opening = true;
    prev = out;
    /* The opening code makes no entry; every later one makes one. */
    const auto stop = [&](step_result result, uint32_t code) {
        return generation_stop{result, code, width, opening ? 0 : next - first_entry + 1};
    };
    for (;;) {
        if (source.done(next, opening))
            return stop(step_result::decoded, 0);
        /* Where no batch of codes stands whole, a code goes alone, as
           does the opening code. */
        uint32_t count = opening ? 0 : source.whole(width, next, batch_limit(next, width));
        const uint32_t codes = count > 0 ? count : 1;
        const uint32_t longest = longest_of_batch(next, codes);
        uint32_t fit =
            strings_window_takes(static_cast<uint32_t>(out - window), longest, source.boundary());
        if (fit < codes) {
            if (!source.make_room(width, next, out, prev))
                return stop(step_result::decoded, no_code_stopped);
            fit = strings_window_takes(static_cast<uint32_t>(out - window), longest,
                                       source.boundary());
            if (fit == 0)
                return stop(step_result::decoded, no_code_stopped);
            if (count > fit)
                count = fit;
        }

        step_result result;
        uint32_t code;
        if (count == 0) {
            code = source.alone(width, next, out);
            prefixes[next + 1] = static_cast<uint16_t>(code);
            result = opening ? decode_step<step_mode::opening>(code, next, out, prev, window, spans,
                                                               prefixes)
                             : decode_step<step_mode::alone>(code, next, out, prev, window, spans,
                                                             prefixes);
        } else {
            result = source.batch(width, count, next, out, prev, mostly_literals, code);
        }
        if (result != step_result::decoded)
            return stop(result, code);
        opening = false;
        width = code_width_after(next, width);
    }
}

/* A worker's decode of one generation that the scan has found: codes
   literal and string codes from bit of bytes on, then its control code,
   into window (output_window_size bytes, its tables set up by
   start_tables) from *position on, which it moves past the restored bytes.
   False, leaving the generation to the decoding loop, at any code that
   does not decode or when the window cannot hold the bytes.
   mostly_literals (see decode_batch) goes from one generation of a chunk
   to the next, as in the loop: random bytes cleared every few hundred
   codes would otherwise start each generation on the slower path. */
bool decode_generation(const uint8_t *bytes, uint32_t bit, uint32_t codes, uint8_t *window,
                       uint32_t *spans, uint16_t *prefixes, uint32_t *position,
                       bool &mostly_literals);

#endif /* DECOMPRIMA_DECODE_STEP_H */
