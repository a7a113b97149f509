/*
 * Salvage (see salvage.h): its own loop over the decoder's parts, built
 * into the command-line tool, never into the library. Like decoder.cpp it
 * includes the parts in order, so that the loop has them inlined; the
 * library's entry, its fatal stop and the threaded path are left out:
 * nothing here ends the process, and salvage runs on one thread.
 *
 * The code file passes through a window of its own, which keeps what the
 * search may look back at: a damaged stretch is searched bit by bit, and
 * a generation found there is checked to its closing control code (and
 * beyond) before any of its bytes is written.
 */
#include "decomprima_internal.h"

// The tool's unit (tool_decoder.cpp) has included the parts already.
#ifndef DECOMPRIMA_DECODER_PARTS
// clang-format off
#include "output_window.cpp"  // NOLINT(bugprone-suspicious-include)
#include "dictionary.cpp"     // NOLINT(bugprone-suspicious-include)
#include "code_reader.cpp"    // NOLINT(bugprone-suspicious-include)
#include "decode_step.cpp"    // NOLINT(bugprone-suspicious-include)
// clang-format on
#endif

#include "salvage.h"
#include "scan.h"

#include <cerrno>
#ifndef DECOMPRIMA_NO_SEARCH_COUNTS
#  include <vector>
#endif
#if defined(_WIN32)
#  include <io.h>
#else
#  include <unistd.h>
#endif

/* The fuzz build shrinks the window so that inputs of a few KiB slide
   it. */
#ifndef DECOMPRIMA_SALVAGE_WINDOW_SIZE
#  define DECOMPRIMA_SALVAGE_WINDOW_SIZE (1u << 17)
#endif

/*
 * The code file's window: code_window[0, window_bytes) holds the file's
 * bytes from window_first on. Bytes before keep_bit's byte may be dropped
 * when it slides; nothing reads them again. Once the source has ended,
 * code_bits is the codes' length (the file's, less a trailer) and FF bytes
 * follow them, so that a code read past the end is made of 1 bits (always
 * above the next free code), as the library's reader reads it; until
 * then code_bits is no_end. The last trailer_bytes bytes held are not
 * offered as codes until the source has ended, when they become the
 * trailer.
 *
 * What salvage reads ahead of keep_bit is bounded: a generation's codes
 * (at most generation_reach bytes) from where it starts, and, from a
 * place the search or the count tries within them, another generation
 * and the codes after it that must check out.
 */
constexpr uint64_t no_end = UINT64_MAX;
constexpr uint32_t generation_reach =
    static_cast<uint32_t>(generation_code_bits(generation_codes_max) / 8) + 4;
constexpr uint32_t code_window_size = DECOMPRIMA_SALVAGE_WINDOW_SIZE;
static_assert(code_window_size >= 3 * generation_reach, "the window holds what salvage reads");
constexpr uint32_t code_window_padding = 16;
static uint8_t code_window[code_window_size + code_window_padding];
static uint64_t window_first;
static uint32_t window_bytes;
static uint64_t keep_bit;
static uint64_t code_bits;
static uint64_t trailer_bytes;
/* The bits of codes the window offers, from the file's start. */
static uint64_t window_code_bits;

/* Where the code file comes from: a stream, or bytes in memory. */
static FILE *source_stream;
static const uint8_t *source_memory;
static uint64_t source_memory_left;
/* Whether the first read failed (a directory, say). */
static bool source_unreadable;

static size_t read_source(uint8_t *into, size_t size)
{
    if (source_stream == nullptr) {
        size_t n = size < source_memory_left ? size : static_cast<size_t>(source_memory_left);
        /* An empty input may come without any bytes to point at. */
        if (n == 0)
            return 0;
        std::memcpy(into, source_memory, n);
        source_memory += n;
        source_memory_left -= n;
        return n;
    }
    size_t n = fread(into, 1, size, source_stream);
    /* As in the library's reader, a failed read counts as the end; only
       a code file that gives nothing at all is unreadable. */
    if (n == 0 && ferror(source_stream) && window_first == 0 && window_bytes == 0)
        source_unreadable = true;
    return n;
}

/* decomprima-encode's checksum trailer (tools/trailer.h) ends a code
   file: its 24 bytes, which begin with the magic 89 4C 5A 57, are no
   codes. Recognised by the exact magic; one whose magic is damaged reads
   as bytes after the end code. */
constexpr uint32_t checksum_trailer_size = 24;
constexpr uint8_t checksum_trailer_magic[4] = {0x89, 0x4C, 0x5A, 0x57};

static void end_of_source()
{
    uint64_t held = window_first + window_bytes;
    if (trailer_bytes == 0 && held >= checksum_trailer_size &&
        window_bytes >= checksum_trailer_size &&
        std::memcmp(code_window + window_bytes - checksum_trailer_size, checksum_trailer_magic,
                    sizeof checksum_trailer_magic) == 0)
        trailer_bytes = checksum_trailer_size;
    uint64_t trailer = trailer_bytes < held ? trailer_bytes : held;
    code_bits = (held - trailer) * 8;
    uint32_t codes_end = static_cast<uint32_t>(held - trailer - window_first);
    std::memset(code_window + codes_end, 0xFF, window_bytes - codes_end + code_window_padding);
    window_code_bits = code_bits;
}

/* Reads on until the window holds the codes up to bit, or the codes end;
   returns how far they reach, in bits from the file's start. */
static never_inline uint64_t read_codes_until(uint64_t bit)
{
    while (code_bits == no_end && window_code_bits < bit) {
        /* keep_bit may lie beyond what was read so far. */
        uint64_t drop = (keep_bit >> 3) - window_first;
        if (drop > window_bytes)
            drop = window_bytes;
        if (drop > 0) {
            std::memmove(code_window, code_window + drop, window_bytes - drop);
            window_first += drop;
            window_bytes -= static_cast<uint32_t>(drop);
        }
        size_t n = window_bytes < code_window_size
                       ? read_source(code_window + window_bytes, code_window_size - window_bytes)
                       : 0;
        window_bytes += static_cast<uint32_t>(n);
        if (n == 0) {
            end_of_source();
            break;
        }
        uint64_t held = window_first + window_bytes;
        window_code_bits = held > trailer_bytes ? (held - trailer_bytes) * 8 : 0;
    }
    return window_code_bits;
}

static inline uint64_t codes_until(uint64_t bit)
{
    return bit <= window_code_bits ? window_code_bits : read_codes_until(bit);
}

/* The window's bytes from the one that holds bit. */
static inline const uint8_t *code_bytes_at(uint64_t bit)
{
    return code_window + ((bit >> 3) - window_first);
}

/* Whether the window slid during the generation being decoded: its bytes
   have then partly left the window and can no longer be cut back. */
static bool generation_slid;

/* What salvage found, for the summary. */
static uint64_t whole_generations, damaged_stretches, skipped_code_bytes;
/* Bytes after the end code in which no generation was found. */
static uint64_t ignored_code_bytes;

/* A generation found after damage counts only once it checks out (see
   opening_checks_out): it closes, it has short_generation_codes codes
   (but at the count's place), evidence_codes codes check out from its
   start on, and phase_codes of them after its close. On random bits a
   code at 9 bits is within the table with a probability of
   (next + 1) / 512, about one half for the first codes, so a false start
   needs the 256 (2^-9), a literal (2^-1), 63 codes in range (about
   2^-51), a control code closing the generation by chance (about 2^-7),
   then a literal and 63 codes in range again (about 2^-52): under
   2^-119 per bit. Code files misread at a shifted phase are another
   matter: the first codes of a generation of text or image data are
   mostly small literals, and read a few bits off they stay in range for
   long, close by chance and go on at a new phase in the same kind of
   codes; measured with salvage_search on the benchmark's code files
   (bench/README.md, "Salvage"), false starts ended within the first
   thousand codes, hence evidence_codes. */
constexpr uint32_t evidence_codes = 1024;
constexpr uint32_t phase_codes = 64;
constexpr uint32_t short_generation_codes = 64;

/* No generation was found after the damage. */
constexpr uint64_t no_start = UINT64_MAX;

/* The code of width bits at bit, which the window holds. */
static uint32_t code_at(uint64_t bit, uint32_t width)
{
    uint64_t bits = load_big_endian64(code_bytes_at(bit)) << (bit & 7);
    return static_cast<uint32_t>(bits >> (64 - width));
}

/* True when nothing but the fill bits of its last byte follows bit. */
static bool only_fill_after(uint64_t bit)
{
    uint64_t boundary = (bit + 7) / 8 * 8;
    return codes_until(boundary + 8) <= boundary;
}

static uint64_t restored_now() { return output_offset_of(output_position); }

/* How a generation's decode ended. */
struct generation_end {
    /* control or a fault; decoded when the code limit was reached. */
    step_result result;
    /* The control code, or the code that did not decode. */
    uint32_t code;
    /* Literal and string codes decoded. */
    uint32_t codes;
    /* Past the control code; after a fault, at the code that showed it. */
    uint64_t bit;
};

/* Salvage's codes (decode_generation_codes): from its window on the code
   file, at most limit literal and string codes; the output window slides
   when full, which generation_slid notes. */
struct salvage_source {
    uint8_t *window;
    uint32_t *spans;
    uint16_t *prefixes;
    uint64_t bit;
    uint32_t limit;

    /* Literal and string codes decoded so far. */
    static uint32_t decoded(uint32_t next, bool opening)
    {
        return opening ? 0 : next - first_entry + 1;
    }
    bool done(uint32_t next, bool opening) const { return decoded(next, opening) == limit; }
    uint32_t whole(uint32_t width, uint32_t next, uint32_t count) const
    {
        const uint64_t reach = codes_until(bit + static_cast<uint64_t>(count) * width);
        const uint64_t standing = bit < reach ? (reach - bit) / width : 0;
        if (count > standing)
            count = static_cast<uint32_t>(standing);
        const uint32_t left = limit - decoded(next, false);
        return count < left ? count : left;
    }
    uint32_t alone(uint32_t width, uint32_t, const uint8_t *)
    {
        codes_until(bit + width);
        const uint32_t code = code_at(bit, width);
        bit += width;
        return code;
    }
    step_result batch(uint32_t width, uint32_t count, uint32_t &next, uint8_t *&out, uint8_t *&prev,
                      bool &mostly_literals, uint32_t &stopped)
    {
        /* The batch's bit is counted from a byte near it: a code file may
           hold more bits than 32 bits count. */
        const uint64_t byte = bit >> 3;
        uint32_t batch_bit = static_cast<uint32_t>(bit & 7);
        const step_result result =
            decode_batch(code_bytes_at(bit), batch_bit, width, count, next, out, prev,
                         mostly_literals, window, spans, prefixes, stopped);
        bit = byte * 8 + batch_bit;
        return result;
    }
    static bool make_room(uint32_t, uint32_t next, uint8_t *&out, uint8_t *&prev)
    {
        index_dic = next;
        output_position = static_cast<uint32_t>(out - output_window);
        fill_nodes();
        const uint32_t shift = slide_window(next);
        out -= shift;
        prev -= shift;
        generation_slid = true;
        return true;
    }
    static uint32_t boundary() { return output_limit; }
};

/*
 * Decodes the generation whose opening code is at bit into the window,
 * at most code_limit codes, as the library's decoding loop does, through
 * the same generation decoder; it stops at a fault and reports it.
 */
static inline_callees generation_end decode_generation_at(uint64_t bit, uint32_t code_limit)
{
    init_dictionary2();
    generation_slid = false;
    uint32_t next = first_entry;
    uint8_t *out = output_window + output_position;
    uint8_t *prev;
    bool mostly_literals = false;
    salvage_source source{output_window, entry_span, entry_prefix, bit, code_limit};
    const generation_stop stop = decode_generation_codes(source, next, out, prev, mostly_literals);
    generation_end end{stop.result, stop.code, stop.codes, source.bit};
    /* A control code is passed; a faulty one is where the damage showed. */
    if (stop.result != step_result::control && stop.result != step_result::decoded)
        end.bit = source.bit - stop.width;
    index_dic = next;
    output_position = static_cast<uint32_t>(out - output_window);
    return end;
}

/*
 * Checks the codes of the generation whose opening code is at bit, as the
 * decode step would test them, without decoding them (scan.h, with codes
 * in range): moves bit past the codes checked and counts them in codes;
 * stops with enough once codes reaches budget.
 */
static scan_end check_generation(uint64_t &bit, uint32_t &codes, uint32_t &control, uint32_t budget)
{
    /* The scan may read a batch past the budget, and the control code. */
    const uint32_t most =
        budget < generation_codes_max - batch_codes ? budget + batch_codes : generation_codes_max;
    const uint64_t first = bit & ~uint64_t{7};
    const uint64_t reach =
        codes_until(bit + generation_code_bits(most) + uint64_t{2} * bit_counter_max_decoding);
    uint32_t at = static_cast<uint32_t>(bit - first);
    const scan_end end = scan_generation_codes<true>(
        code_bytes_at(bit), reach > first ? reach - first : 0, at, codes, control, budget);
    bit = first + at;
    return end;
}

/* Whether decoding may go on at bit, the opening code of a generation
   found after damage (see evidence_codes). at_count says that bit is
   where the damaged generation's code count puts a generation. */
/* Whether the last generation opening_checks_out() accepted was taken on
   little evidence: it ends the codes with fewer than evidence_codes, so
   nothing after it vouches for it, and its bytes may be the damage's. */
static bool checked_out_weakly;

static bool opening_checks_out(uint64_t bit, bool at_count)
{
    /* The generation found must close. Data misread at a shifted phase
       can look sound for a while, and any control code may close it by
       chance; so what decides is what comes after the close, read at the
       phase the close sets; or nothing but fill bits after an end code,
       which, since the low 9 bits of an end code of any width read as
       one, counts only at the count's place or after phase_codes codes. */
    uint32_t codes = 0, control = 0;
    if (check_generation(bit, codes, control, generation_codes_max + 1) != scan_end::closed)
        return false;
    /* Bits searched just before a generation's start can read as a short
       generation closed by a chance 256, then the true initialization
       code's low 9 bits as an empty one: the evidence after it is the
       true generation's. The search takes no generation that short (the
       true start comes next); the count's place may. */
    if (!at_count && control == initialization_code && codes < short_generation_codes)
        return false;
    uint32_t total = codes + 1, after = 0;
    for (;;) {
        if (control == end_information_code) {
            checked_out_weakly = total < evidence_codes;
            return only_fill_after(bit) && (at_count || total >= phase_codes);
        }
        uint32_t need = evidence_codes > total ? evidence_codes - total : 0;
        if (need < phase_codes - after)
            need = phase_codes - after;
        scan_end end = check_generation(bit, codes, control, need);
        if (end == scan_end::broken)
            return false;
        total += codes + 1;
        after += codes + 1;
        if (total >= evidence_codes && after >= phase_codes) {
            checked_out_weakly = false;
            return true;
        }
    }
}

/*
 * Where decoding goes on after damage: the opening code of the next
 * generation that checks out, or no_start; opening_at is where the
 * control code before it starts (so the damage ends there). The damaged
 * generation's codes stand at grid + generation_code_bits(i), and the
 * damage showed at code from. The last generation before it had
 * last_codes codes. Until the search passes release_from the window keeps
 * the damaged generation's codes, which may still be cut back.
 *
 * Damage that changed values but moved nothing leaves the codes after it
 * where the count puts them: the next initialization code on that grid,
 * or, if that code itself was damaged, the place where a generation as
 * long as the last one or a full table ends. Damage that lost or added
 * bits moves them: then every bit from search_from on is tried.
 */
/* Whether the generation next_generation() found checked out weakly. */
static bool found_weakly;

static uint64_t next_generation(uint64_t grid, uint32_t from, uint32_t last_codes,
                                uint64_t search_from, uint64_t release_from, uint64_t &opening_at)
{
    /* The grid's candidate, if any; the search below may find an earlier
       one: once past the damaged generation's true end the grid is no
       longer the codes', and a generation further on that happens to
       stand on it would skip the sound ones before it. */
    uint64_t found = no_start;
    opening_at = no_end;
    /* The counted places come first where they lie before the damage
       showed: a damaged initialization code that read as a literal or
       string code lets the decode run on into the next generation. */
    const uint32_t first = last_codes > 0 && last_codes < from ? last_codes : from;
    for (uint32_t i = first; i <= generation_codes_max; i++) {
        bool counted = (last_codes > 0 && i == last_codes) || i == generation_codes_max;
        if (i < from && !counted)
            continue;
        uint32_t width = code_width(generation_next(i));
        uint64_t at = grid + generation_code_bits(i);
        if (at + width > codes_until(at + width))
            break;
        uint32_t code = code_at(at, width);
        if (code == end_information_code && only_fill_after(at + width)) {
            /* The damaged generation is the last: nothing follows. */
            opening_at = at;
            break;
        }
        if ((code == initialization_code || counted) && opening_checks_out(at + width, true)) {
            opening_at = at;
            found = at + width;
            found_weakly = checked_out_weakly;
            break;
        }
    }
    /* An initialization code's low 9 bits are 256 at any width. */
    uint64_t reach = 0;
    for (uint64_t bit = search_from + bit_counter_min_decoding; bit < opening_at; bit++) {
        if (bit + bit_counter_min_decoding > reach) {
            if (bit - bit_counter_min_decoding > release_from)
                keep_bit = bit - bit_counter_min_decoding;
            reach = codes_until(bit + bit_counter_min_decoding + (1u << 16));
            if (bit + bit_counter_min_decoding > reach)
                break;
        }
        if (code_at(bit - bit_counter_min_decoding, bit_counter_min_decoding) ==
                initialization_code &&
            opening_checks_out(bit, false)) {
            opening_at = bit - bit_counter_min_decoding;
            found_weakly = checked_out_weakly;
            return bit;
        }
    }
    if (found == no_start && opening_at == no_end)
        opening_at = code_bits;
    return found;
}

/*
 * A damaged stretch, in the code file and in the restored file. The
 * restored bytes it names suspect are every byte that the damage may have
 * made wrong: codes changed into other codes that are just as valid decode
 * without a fault, so the damage may start anywhere in the generation
 * where a fault showed, and it may reach into the generation found after
 * it where that one's opening code was hit too or little vouches for it
 * (damage_reaches). A stretch whose suspect bytes run on into the next
 * generation stays open until that generation is decoded, or, where that
 * generation checked out weakly, to the end of the restored bytes.
 */
struct stretch {
    bool cut;              /* the file ends before its end code */
    uint64_t first, last;  /* code file bytes skipped */
    uint64_t suspect_from; /* restored offset of its first suspect byte */
    uint64_t missing_at;   /* restored offset where bytes are missing */
};
static stretch open_stretch;
static bool stretch_open;
/* The open stretch runs to the end of the restored bytes: the generation
   found after it checked out weakly, so nothing after it vouches for the
   generations that follow it either. */
static bool stretch_to_end;
/* Restored bytes named suspect so far, and where the last named ends: no
   two stretches name the same byte. */
static uint64_t suspect_bytes, named_until;

static void print_stretch(FILE *report, const char *code_name, const stretch &s, uint64_t to)
{
    char suspect[96] = "restored bytes";
    if (to > s.suspect_from) {
        suspect_bytes += to - s.suspect_from;
        named_until = to;
        snprintf(suspect, sizeof suspect, "restored bytes %llu to %llu suspect,",
                 static_cast<unsigned long long>(s.suspect_from),
                 static_cast<unsigned long long>(to - 1));
    }
    if (s.cut)
        fprintf(report, "decomprima: %s: code file cut short at byte %llu; %s end at offset %llu\n",
                code_name, static_cast<unsigned long long>(s.first), suspect,
                static_cast<unsigned long long>(s.missing_at));
    else
        fprintf(report,
                "decomprima: %s: code file bytes %llu to %llu skipped; %s %smissing at offset "
                "%llu\n",
                code_name, static_cast<unsigned long long>(s.first),
                static_cast<unsigned long long>(s.last), suspect,
                to > s.suspect_from ? "bytes " : "", static_cast<unsigned long long>(s.missing_at));
}

/* Reports the stretch from from_bit to to_bit of the code file, whose
   suspect restored bytes start at suspect_from and end where the bytes
   go missing, or, with into_next, at the end of the next generation
   (close_stretch). */
static void report_stretch(FILE *report, const char *code_name, uint64_t from_bit, uint64_t to_bit,
                           uint64_t suspect_from, bool into_next)
{
    if (stretch_open) {
        /* One that runs to the end: it names what came since. */
        stretch_open = false;
        print_stretch(report, code_name, open_stretch, restored_now());
    }
    damaged_stretches++;
    stretch s{};
    s.first = from_bit >> 3;
    s.last = to_bit > from_bit ? (to_bit - 1) >> 3 : s.first;
    if (s.last >= code_bits / 8)
        s.last = code_bits / 8 - 1;
    if (s.first > s.last) {
        /* Nothing of the file is left to skip: it ends before its end
           code. */
        s.cut = true;
        s.first = code_bits / 8;
    } else {
        skipped_code_bytes += s.last - s.first + 1;
    }
    s.missing_at = restored_now();
    s.suspect_from = suspect_from > named_until ? suspect_from : named_until;
    if (into_next) {
        open_stretch = s;
        stretch_open = true;
        stretch_to_end = checked_out_weakly;
        return;
    }
    print_stretch(report, code_name, s, s.missing_at);
}

/* Ends the open stretch, if any, at restored offset to; one that runs to
   the end, only at the end (last). */
static void close_stretch(FILE *report, const char *code_name, uint64_t to, bool last = false)
{
    if (!stretch_open || (stretch_to_end && !last))
        return;
    stretch_open = false;
    print_stretch(report, code_name, open_stretch, to);
}

/* Whether the damage may reach into the generation found at next, whose
   opening code starts at opening_at: it opens with a code the damage
   changed (decoding took it at the count's place), or it checked out
   weakly. */
static bool damage_reaches(uint64_t opening_at, uint64_t next, bool weakly)
{
    return weakly ||
           code_at(opening_at, static_cast<uint32_t>(next - opening_at)) != initialization_code;
}

/* The damaged generation, whose opening code is at grid and whose bytes
   start at window position start, cut back to its codes before bit: the
   codes a decode read past where the next generation starts came from
   bits that were lost or added. Returns where its kept codes end. */
static uint64_t cut_generation_before(uint64_t grid, uint32_t start, uint32_t codes, uint64_t bit)
{
    uint32_t kept = codes;
    while (kept > 0 && grid + generation_code_bits(kept) > bit)
        kept--;
    output_position = start;
    decode_generation_at(grid, kept);
    return grid + generation_code_bits(kept);
}

/*
 * The generations closed by an initialization code before their tables
 * were full, one after the other just before the generation being
 * decoded, oldest first: where each starts in the restored file and how
 * many codes it had. In codes read out of phase a code may read as an
 * initialization code by chance, so damage that shows in a later
 * generation may have begun in any of them whose close the codes after it
 * do not confirm.
 */
struct short_close {
    uint64_t from;
    uint32_t codes;
};
constexpr uint32_t short_closes_kept = 16;

/*
 * Where damage that showed in the generation starting at generation_from,
 * after codes of its codes, may have begun: the first of the short closes
 * before it whose close is not confirmed, walking back. A close is
 * confirmed as a generation found after damage is (opening_checks_out):
 * the codes after it, all valid up to the damage, close a generation and
 * number evidence_codes in all, phase_codes of them after that close.
 */
static uint64_t damage_start(const short_close *closes, uint32_t count, uint64_t generation_from,
                             uint32_t codes)
{
    uint64_t from = generation_from, total = codes, after = 0;
    for (uint32_t i = count; i-- > 0;) {
        if (i + 1 < count && total >= evidence_codes && after >= phase_codes)
            break;
        from = closes[i].from;
        after = total;
        total += closes[i].codes + 1;
    }
    return from;
}

static void salvage_generations(FILE *report, const char *code_name)
{
    uint64_t bit = bit_counter_min_decoding;
    uint32_t last_codes = 0;
    short_close closes[short_closes_kept];
    uint32_t close_count = 0;
    codes_until(bit);
    if (code_at(0, bit_counter_min_decoding) != initialization_code) {
        /* The first code is damaged: the first generation still stands at
           bit 9 if nothing moved. */
        uint64_t opening_at = bit;
        const bool at_count = opening_checks_out(bit, true);
        if (!at_count)
            bit = next_generation(0, generation_codes_max + 1, 0, 0, 0, opening_at);
        report_stretch(report, code_name, 0, opening_at, 0,
                       at_count ||
                           (bit != no_start && damage_reaches(opening_at, bit, found_weakly)));
        if (bit == no_start)
            return;
    }
    for (;;) {
        keep_bit = bit;
        const uint32_t start = output_position;
        const uint64_t generation_from = restored_now();
        generation_end end = decode_generation_at(bit, UINT32_MAX);
        /* A generation that opened at a damaged code belongs to the
           stretch before it; one that broke has its own. */
        close_stretch(report, code_name,
                      end.result == step_result::control ? restored_now() : generation_from);
        uint64_t lost_from, search_from = bit;
        uint64_t suspect_from = damage_start(closes, close_count, generation_from, end.codes);
        uint32_t from = end.codes;
        if (end.result == step_result::control) {
            whole_generations++;
            if (end.code == initialization_code) {
                if (end.codes == generation_codes_max) {
                    close_count = 0;
                } else {
                    if (close_count == short_closes_kept) {
                        std::memmove(closes, closes + 1, sizeof closes - sizeof closes[0]);
                        close_count--;
                    }
                    closes[close_count++] = {generation_from, end.codes};
                }
                last_codes = end.codes;
                bit = end.bit;
                continue;
            }
            if (only_fill_after(end.bit))
                return;
            /* An end code with codes after it: itself damage, or damage
               after it. It may stand where an initialization code was;
               the damage that made it may have begun in the generation
               it closes. */
            lost_from = end.bit - code_width(generation_next(end.codes));
            close_count = 0;
            if (opening_checks_out(end.bit, true)) {
                report_stretch(report, code_name, lost_from, end.bit, suspect_from, true);
                last_codes = end.codes;
                bit = end.bit;
                continue;
            }
            from = end.codes + 1;
            search_from = end.bit;
        } else {
            lost_from = end.bit;
        }
        uint64_t opening_at;
        uint64_t next = next_generation(bit, from, last_codes, search_from, lost_from, opening_at);
        if (next == no_start && opening_at == code_bits && end.result == step_result::control) {
            /* Bytes after the end code that hold no generation: the
               library ignores them, and so does salvage. */
            ignored_code_bytes = code_bits / 8 - (end.bit + 7) / 8;
            return;
        }
        if (next != no_start && opening_at < lost_from && !generation_slid &&
            end.result != step_result::control)
            lost_from = cut_generation_before(bit, start, end.codes, opening_at);
        report_stretch(report, code_name, lost_from, opening_at, suspect_from,
                       next != no_start && damage_reaches(opening_at, next, found_weakly));
        if (next == no_start)
            return;
        bit = next;
    }
}

/* A new code file, from source_stream or source_memory. */
static void start_code_window(uint64_t trailer)
{
    window_first = 0;
    window_bytes = 0;
    keep_bit = 0;
    code_bits = no_end;
    window_code_bits = 0;
    trailer_bytes = trailer;
    source_unreadable = false;
}

/* Who watches the restored bytes of the next salvage (see
   decomprima_salvage). */
static restored_watcher *salvage_watcher;
static void *salvage_watcher_context;

/* The restored bytes of the last salvage. */
static uint64_t restored_total;

/* Salvages the code file that start_code_window() opened; the summary is
   salvage_summary()'s. */
static int salvage_code_file(FILE *dest, const char *code_name, FILE *report)
{
    dest_file = dest;
    whole_generations = damaged_stretches = skipped_code_bytes = ignored_code_bytes = 0;
    suspect_bytes = named_until = 0;
    stretch_open = stretch_to_end = false;
    start_writing();
    watch_restored(salvage_watcher, salvage_watcher_context);
    salvage_watcher = nullptr;

    /* An empty code file restores to an empty file, as the library's. */
    if (codes_until(8) > 0) {
        if (!init_dictionary1()) {
            errno = ENOMEM;
            return DECOMPRIMA_OUT_OF_MEMORY;
        }
        salvage_generations(report, code_name);
        remove_dictionary();
    }
    restored_total = restored_now();
    close_stretch(report, code_name, restored_total, true);
    complete_output();
    if (source_unreadable)
        return DECOMPRIMA_CODE_FILE_ERROR;
    if (ignored_code_bytes > 0)
        fprintf(report, "decomprima: %s: %llu bytes after the end code hold no codes; ignored\n",
                code_name, static_cast<unsigned long long>(ignored_code_bytes));
    return damaged_stretches == 0 ? DECOMPRIMA_RESTORED : DECOMPRIMA_SALVAGE_SKIPPED;
}

void salvage_summary(FILE *report, const char *code_name, int checksum)
{
    if (damaged_stretches == 0 && checksum == salvage_checksum_fails) {
        /* Codes changed into other valid codes decode without a fault,
           and the checksum says only that some byte is wrong: every one
           may be. */
        damaged_stretches = 1;
        suspect_bytes = restored_total;
        if (restored_total > 0)
            fprintf(report,
                    "decomprima: %s: checksum mismatch, damage not located; restored bytes 0 to "
                    "%llu suspect\n",
                    code_name, static_cast<unsigned long long>(restored_total - 1));
        else
            fprintf(report, "decomprima: %s: checksum mismatch, damage not located\n", code_name);
    }
    if (damaged_stretches == 0) {
        fprintf(report,
                "decomprima: %s: salvage restored %llu bytes in %llu generations; no damage "
                "found\n",
                code_name, static_cast<unsigned long long>(restored_total),
                static_cast<unsigned long long>(whole_generations));
        return;
    }
    /* The bytes outside the stretches decoded without a fault, which
       damage that left valid codes would too: only a checksum that
       matches vouches for them. */
    const char *others = checksum == salvage_checksum_matches ? "; the checksum confirms every byte"
                         : suspect_bytes == restored_total    ? ""
                         : checksum == salvage_checksum_fails
                             ? "; the checksum cannot confirm the other bytes"
                             : "; no checksum confirms the other bytes";
    fprintf(report,
            "decomprima: %s: salvage restored %llu bytes, %llu of them suspect; %llu damaged "
            "stretch%s, %llu code file bytes skipped%s\n",
            code_name, static_cast<unsigned long long>(restored_total),
            static_cast<unsigned long long>(suspect_bytes),
            static_cast<unsigned long long>(damaged_stretches), damaged_stretches == 1 ? "" : "es",
            static_cast<unsigned long long>(skipped_code_bytes), others);
}

int salvage_code_bytes(const uint8_t *code, uint64_t size, uint64_t trailer, FILE *dest,
                       const char *code_name, FILE *report)
{
    source_stream = nullptr;
    source_memory = code;
    source_memory_left = size;
    start_code_window(trailer);
    int result = salvage_code_file(dest, code_name, report);
    if (result == DECOMPRIMA_RESTORED || result == DECOMPRIMA_SALVAGE_SKIPPED)
        salvage_summary(report, code_name, salvage_no_checksum);
    return result;
}

/* The benchmark's measure (salvage_search); the tool leaves it out, and
   with it the C++ runtime that its list of generations would load in
   every run of the tool. */
#ifndef DECOMPRIMA_NO_SEARCH_COUNTS
void salvage_count_openings(const uint8_t *code, uint64_t size, salvage_search_counts *counts)
{
    /* The file's own generations, one after the other from bit 9 on, as
       far as it is sound (empty ones too). */
    std::vector<uint64_t> own;
    source_stream = nullptr;
    source_memory = code;
    source_memory_left = size;
    start_code_window(0);
    for (uint64_t bit = bit_counter_min_decoding;;) {
        keep_bit = bit;
        own.push_back(bit);
        uint32_t codes = 0, control = 0;
        if (check_generation(bit, codes, control, generation_codes_max + 1) != scan_end::closed ||
            control == end_information_code)
            break;
    }

    source_memory = code;
    source_memory_left = size;
    start_code_window(0);
    *counts = salvage_search_counts{};
    size_t next_own = 0;
    for (uint64_t bit = bit_counter_min_decoding;
         bit + bit_counter_min_decoding <= codes_until(bit + bit_counter_min_decoding); bit++) {
        keep_bit = bit - bit_counter_min_decoding;
        counts->offsets++;
        while (next_own < own.size() && own[next_own] < bit)
            next_own++;
        if (code_at(bit - bit_counter_min_decoding, bit_counter_min_decoding) !=
            initialization_code)
            continue;
        counts->pattern++;
        if (code_at(bit, bit_counter_min_decoding) >= initialization_code)
            continue;
        counts->literal++;
        uint64_t end = bit;
        uint32_t codes = 0, control = 0;
        if (check_generation(end, codes, control, generation_codes_max + 1) != scan_end::closed)
            continue;
        counts->closed++;
        if (!opening_checks_out(bit, false))
            continue;
        counts->accepted++;
        if (next_own < own.size() && own[next_own] == bit)
            counts->own++;
    }
}
#endif

int decomprima_salvage(const char *code_path, const char *restored_path, int restored_fd,
                       restored_watcher *watcher, void *context, const char *code_name,
                       FILE *report)
{
    source_stream = code_path != nullptr ? fopen(code_path, "rb") : nullptr;
    if (source_stream == nullptr)
        return DECOMPRIMA_CODE_FILE_ERROR;
    /* The window takes the file in large reads of its own. */
    setvbuf(source_stream, nullptr, _IONBF, 0);
    /* Where a code file carries a trailer after its end code, its length
       goes here, so that salvage reads it as no code. */
    start_code_window(0);
    /* A directory opens for reading on POSIX systems and fails its first
       read: refused before the restored file is created. */
    codes_until(8);
    if (source_unreadable) {
        int error = errno;
        fclose(source_stream);
        errno = error;
        return DECOMPRIMA_CODE_FILE_ERROR;
    }
    FILE *dest = nullptr;
    if (restored_path != nullptr) {
        dest = fopen(restored_path, "wb");
    } else if (restored_fd >= 0) {
        const int own = dup(restored_fd);
        if (own >= 0 && (dest = fdopen(own, "wb")) == nullptr)
            close(own);
    } else {
        errno = EINVAL;
    }
    if (dest == nullptr) {
        int error = errno;
        fclose(source_stream);
        errno = error;
        return DECOMPRIMA_WRITE_ERROR;
    }
    setvbuf(dest, nullptr, _IONBF, 0);
    salvage_watcher = watcher;
    salvage_watcher_context = context;
    int result = salvage_code_file(dest, code_name, report);
    fclose(source_stream);
    bool write_failed = ferror(dest) != 0;
    if (fclose(dest) != 0)
        write_failed = true;
    if (result == DECOMPRIMA_OUT_OF_MEMORY)
        return result;
    return write_failed ? DECOMPRIMA_WRITE_ERROR : result;
}
