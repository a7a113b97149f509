/*
 * Streaming LZW encoder: the longest match through a hash table of
 * (prefix code, byte) pairs, greedy (levels 1-6) or with a look-ahead
 * over held input (levels 7-9), codes packed most significant bit first.
 *
 * Entry numbering must agree with the decoder, which adds an entry for
 * every literal or string code except the first after a 256: the encoder
 * adds (prefix, next byte) when it emits prefix, so its entry k is the
 * decoder's entry k, one code earlier. The decoder may therefore receive
 * the code of the entry it is about to add (prefix + its own first byte),
 * which it handles.
 */
#include "lzw_encoder.h"

#include <cstring>

namespace {

constexpr uint32_t code_initialization = 256;
constexpr uint32_t code_end = 257;
constexpr uint32_t first_entry = 258;
constexpr uint32_t table_size = 4096;
constexpr uint32_t hash_mask = (1u << lzw_hash_bits) - 1;

/*
 * When to start a fresh dictionary (besides a full table):
 *  - checkpoints: every check_gap input bytes of a generation, its ratio
 *    (bytes per output bit) must have grown since the previous checkpoint,
 *    else the data has moved away from what the dictionary holds;
 *  - windows of window_codes codes: a window that costs more than the
 *    generation's first window (a fresh dictionary) and more than
 *    expanding_cost bits per byte means the wider codes no longer pay, as
 *    on incompressible data, where this keeps codes near 9 bits;
 *  - the 13-bit step: once the next code would be 13 bits wide, the last
 *    entry is worth it only for long strings (recent bytes per code times
 *    the generation's bits per byte at least long_string_bits).
 */
constexpr uint64_t check_gap = 6000;
constexpr uint32_t window_codes = 256;
constexpr uint64_t expanding_cost = (19u << 16) / 2;  // 9.5 bits per byte, 16.16
constexpr uint64_t long_string_bits = 16;
/*
 * The look-ahead levels, from first_flexible_level up: how many of the
 * longest match's prefixes they try, whether they look one match or two
 * beyond each, and whether they test a fresh dictionary every trial_gap
 * input bytes on the next trial_window bytes (measured resets).
 */
struct parse_effort {
    size_t candidates;
    bool two_matches;
    bool trials;
};
constexpr int first_flexible_level = 7;
/* Two prefixes at the top level, not four: looking two matches ahead
   doubles each one's cost, and the other two gained under 0.2 %. */
constexpr parse_effort efforts[] = {{4, false, false}, {4, false, true}, {2, true, true}};
static_assert(first_flexible_level + sizeof efforts / sizeof efforts[0] == lzw_level_max + 1);
constexpr uint64_t trial_gap = 4096;
constexpr size_t trial_window = 1024;
/* A shorter prefix spends the decoder's next entry on a string it already
   has; it is taken only if it reaches further by more than
   1/duplicate_price of the greedy reach. */
constexpr size_t duplicate_price = 10;
/* Before a width step: codes one bit wider that would cost more than this
   restore little more than a byte each (random data). */
constexpr uint64_t literals_cost = (39u << 16) / 4;  // 9.75 bits per byte, 16.16

uint32_t hash_slot(uint32_t key) { return (key * 0x9E3779B1u) >> (32 - lzw_hash_bits); }

void flush_output(lzw_encoder *e, lzw_code_state &c)
{
    if (c.out_len > 0 && !e->sink_failed && !e->sink(e->sink_context, e->out, c.out_len))
        e->sink_failed = true;
    c.out_len = 0;
}

inline void store_big_endian64(uint8_t *p, uint64_t v)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    std::memcpy(p, &v, 8);
}

/* Bits gather in a 64-bit accumulator; every code stores all whole bytes
   at once, with one unaligned 8-byte store, so that no branch depends on
   how many bytes a code completes. out has room past the block for it. */
inline void put_bits(lzw_encoder *e, lzw_code_state &c, uint32_t code)
{
    c.bit_acc = (c.bit_acc << c.width) | code;
    c.bit_count += c.width;  // at most 7 + 13
    c.generation_bits += c.width;
    uint64_t word = c.bit_acc << (64 - c.bit_count);  // oldest bit first
    store_big_endian64(e->out + c.out_len, word);
    c.out_len += c.bit_count / 8;
    c.bit_count %= 8;
    if (c.out_len >= lzw_output_block)
        flush_output(e, c);
}

/* A literal or string code. Then follow the decoder's width: it adds an
   entry for every such code but the first of a generation, and widens as
   its next free code reaches 2^width - 1. Generations end before the
   decoder's table is full, so decoder_next stays below 4096 here. */
inline void put_data_code(lzw_encoder *e, lzw_code_state &c, uint32_t code)
{
    put_bits(e, c, code);
    if (c.generation_empty) {
        c.generation_empty = false;
    } else {
        c.decoder_next++;
        if ((1u << c.width) == c.decoder_next + 1)
            c.width++;
    }
}

void start_generation(lzw_encoder *e, lzw_code_state &c, uint64_t position)
{
    put_bits(e, c, code_initialization);
    c.decoder_next = first_entry;
    c.width = 9;
    c.generation_empty = true;
    /* Clear only what this generation wrote: resets come every few hundred
       codes on incompressible data, where clearing whole tables would cost
       more than the encoding. Prefixes are literals or this generation's
       entries, so those are the only last_child slots in use. */
    for (uint32_t code = first_entry; code < c.next_entry; code++) {
        e->hash[e->entry_slot[code]] = 0;
        e->last_child[code] = 0;
    }
    std::memset(e->last_child, 0, 256 * sizeof e->last_child[0]);
    c.next_entry = first_entry;
    e->longest_string = 1;
    e->generation_key += uint64_t{1} << 48;
    c.generation_bits = 0;
    c.window_codes = 0;
    e->generation_start = position;
    e->next_check = check_gap;
    e->checked_ratio = 0;
    e->window_start = position;
    e->window_bits_start = 0;
    e->first_window_cost = 0;
}

/* The rare part of the ratio watch: the 13-bit step, a checkpoint, or the
   end of a window. position is where the next code's string begins. */
bool ratio_says_reset(lzw_encoder *e, lzw_code_state &c, uint64_t position)
{
    uint64_t generation_in = position - e->generation_start;
    if (c.decoder_next + 2 == (1u << c.width) && c.window_codes > 0) {
        /* The next code is the last at this width: a 256 sent after it
           would already be one bit wider. Recent strings, priced one bit
           wider, against what the generation has cost so far. */
        uint64_t window_in = position - e->window_start;
        uint64_t wider = ((uint64_t{c.width} + 1) * c.window_codes << 16) / window_in;
        uint64_t fresh = e->first_window_cost != 0 ? e->first_window_cost
                                                   : (c.generation_bits << 16) / generation_in;
        if (wider > fresh && wider > literals_cost)
            return true;
    }
    if (c.decoder_next == table_size - 1) {
        uint64_t window_in = position - e->window_start;
        uint64_t codes = c.window_codes > 0 ? c.window_codes : 1;
        if (window_in * c.generation_bits < long_string_bits * codes * generation_in)
            return true;
    }
    if (generation_in >= e->next_check) {
        e->next_check = generation_in + check_gap;
        uint64_t ratio = (generation_in << 16) / c.generation_bits;
        if (ratio < e->checked_ratio)
            return true;
        e->checked_ratio = ratio;
    }
    if (c.window_codes >= window_codes) {
        uint64_t cost =
            ((c.generation_bits - e->window_bits_start) << 16) / (position - e->window_start);
        if (e->first_window_cost == 0)
            e->first_window_cost = cost;
        else if (cost > e->first_window_cost && cost > expanding_cost)
            return true;
        c.window_codes = 0;
        e->window_start = position;
        e->window_bits_start = c.generation_bits;
    }
    return false;
}

uint64_t load64(const uint8_t *p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

/* Index into the current piece at which the next checkpoint falls (0 when
   a match has already carried the input past it). */
uint64_t checkpoint_index(const lzw_encoder *e)
{
    uint64_t at = e->generation_start + e->next_check;
    return at > e->fed ? at - e->fed : 0;
}

}  // namespace

void lzw_encoder_start(lzw_encoder *e, lzw_sink sink, void *context, int level)
{
    e->level = level < lzw_level_min   ? lzw_level_min
               : level > lzw_level_max ? lzw_level_max
                                       : level;
    e->sink = sink;
    e->sink_context = context;
    e->sink_failed = false;
    e->started = false;
    e->have_prefix = false;
    e->prefix = 0;
    e->fed = 0;
    e->state = lzw_code_state{};
    e->state.width = 9;
    e->state.decoder_next = first_entry;
    e->state.generation_empty = true;
    e->state.next_entry = first_entry;
    e->held_len = 0;
    e->next_trial = 0;
    e->generation_key = uint64_t{1} << 48;
    std::memset(e->memo_key, 0, sizeof e->memo_key);
    std::memset(e->trial_hash, 0, sizeof e->trial_hash);
    std::memset(e->hash, 0, sizeof e->hash);
    std::memset(e->last_child, 0, sizeof e->last_child);
}

namespace {

/* Greedy: the longest match, byte by byte, one hash probe per byte. */
void feed_greedy(lzw_encoder *e, const uint8_t *data, size_t size)
{
    lzw_code_state c = e->state;  // in registers: out's byte stores could alias *e
    if (!e->started) {
        /* An empty input makes an empty code file, so the opening 256
           waits for the first byte. */
        e->started = true;
        start_generation(e, c, 0);
    }
    size_t i = 0;
    if (!e->have_prefix) {
        e->prefix = data[i++];
        e->have_prefix = true;
    }
    uint32_t prefix = e->prefix;
    uint32_t *const hash = e->hash;
    uint32_t *const last_child = e->last_child;
    uint64_t check_at = checkpoint_index(e);
    for (; i < size; i++) {
        uint32_t key = (prefix << 8) | data[i];
        uint32_t slot = hash_slot(key);
        uint32_t entry;
        while ((entry = hash[slot]) != 0) {
            if ((entry >> 12) == key)
                break;
            slot = (slot + 1) & hash_mask;
        }
        if (entry != 0) {
            last_child[prefix] = entry & 0xFFFFF;  // its byte and code
            prefix = entry & 0xFFF;
            continue;
        }
        put_data_code(e, c, prefix);
        if (c.next_entry < table_size) {
            last_child[prefix] = (key & 0xFF) << 12 | c.next_entry;
            e->entry_slot[c.next_entry] = static_cast<uint16_t>(slot);
            hash[slot] = (key << 12) | c.next_entry++;
        }
        prefix = data[i];
        if (c.decoder_next == table_size) {
            start_generation(e, c, e->fed + i);
            check_at = checkpoint_index(e);
        } else if (++c.window_codes >= window_codes || i >= check_at ||
                   c.decoder_next + 2 == (1u << c.width) || c.decoder_next == table_size - 1) {
            if (ratio_says_reset(e, c, e->fed + i))
                start_generation(e, c, e->fed + i);
            check_at = checkpoint_index(e);
        }
        /* A run: each string in it is followed by the same byte as last
           time, so follow the remembered children instead of hashing. The
           test is made once per code, where it rarely mispredicts. */
        if (i + 8 <= size && load64(data + i) == data[i] * 0x0101010101010101ull) {
            size_t j = i + 1;
            for (; j < size && data[j] == data[i]; j++) {
                uint32_t child = last_child[prefix];  // byte << 12 | code, 0 for none
                if (child == 0 || (child >> 12) != data[i])
                    break;
                prefix = child & 0xFFF;
            }
            i = j - 1;  // the loop goes on at data[j]
        }
    }
    e->prefix = prefix;
    e->fed += size;
    e->state = c;
}

/* The code of (prefix, byte), 0 if the dictionary has no such entry. */
inline uint32_t find_child(const uint32_t *hash, uint32_t prefix, uint32_t byte)
{
    uint32_t key = (prefix << 8) | byte;
    for (uint32_t slot = hash_slot(key);; slot = (slot + 1) & hash_mask) {
        uint32_t entry = hash[slot];
        if (entry == 0 || (entry >> 12) == key)
            return entry & 0xFFF;
    }
}

/* find_child through the remembered last child of each code (byte << 12 |
   code), which follows a run without hashing. */
inline uint32_t find_child_cached(const uint32_t *hash, uint32_t *last_child, uint32_t prefix,
                                  uint32_t byte)
{
    uint32_t child = last_child[prefix];
    if (child != 0 && (child >> 12) == byte)
        return child & 0xFFF;
    uint32_t code = find_child(hash, prefix, byte);
    if (code != 0)
        last_child[prefix] = byte << 12 | code;
    return code;
}

/* The longest dictionary string that data[0, size) starts with, given one
   it starts with (length << 12 | code): the same form. Within runs of a
   byte the remembered children save the hashing. */
inline uint32_t extend_match(const uint32_t *hash, uint32_t *last_child, const uint8_t *data,
                             size_t size, uint32_t match)
{
    uint32_t code = match & 0xFFF, child;
    size_t n = match >> 12;
    while (n < size &&
           (child = data[n] == data[n - 1] ? find_child_cached(hash, last_child, code, data[n])
                                           : find_child(hash, code, data[n])) != 0) {
        code = child;
        n++;
    }
    return static_cast<uint32_t>(n << 12 | code);
}

/* Where a code file stands in a generation: enough to price codes. */
struct generation_point {
    uint32_t decoder_next;
    unsigned width;
    uint32_t next_entry;
    bool empty;
};

/* A greedy parse of data[0, size) that only counts: the bits its codes
   would take from point on, up to a full table. The entries it adds to
   hash are taken out again, newest first, which leaves a linear-probing
   table exactly as it was. Returns the bytes it covered in *covered. */
uint64_t trial_bits(uint32_t *hash, const uint32_t *last_child, uint16_t *filled,
                    generation_point g, const uint8_t *data, size_t size, size_t *covered)
{
    uint64_t bits = 0;
    uint32_t added = 0;
    size_t i = 0;
    while (i < size && g.decoder_next < table_size) {
        uint32_t code = data[i++], child;
        while (i < size && ((child = last_child[code]) != 0 && (child >> 12) == data[i]
                                ? (child &= 0xFFF) != 0
                                : (child = find_child(hash, code, data[i])) != 0)) {
            code = child;
            i++;
        }
        bits += g.width;
        if (g.empty)
            g.empty = false;
        else if ((1u << g.width) == ++g.decoder_next + 1)
            g.width++;
        if (i < size && g.next_entry < table_size) {
            uint32_t key = (code << 8) | data[i];
            uint32_t slot = hash_slot(key);
            while (hash[slot] != 0)
                slot = (slot + 1) & hash_mask;
            hash[slot] = (key << 12) | g.next_entry++;
            filled[added++] = static_cast<uint16_t>(slot);
        }
    }
    while (added > 0)
        hash[filled[--added]] = 0;
    *covered = i;
    return bits;
}

/* The measured reset test: the next bytes parsed with the dictionary as it
   is and with a fresh one (after a 256 at the present width). */
bool fresh_dictionary_wins(lzw_encoder *e, const lzw_code_state &c, const uint8_t *data,
                           size_t size)
{
    size_t covered_now, covered_fresh;
    static const uint32_t no_children[table_size] = {};
    uint64_t now = trial_bits(e->hash, e->last_child, e->trial_slot,
                              {c.decoder_next, c.width, c.next_entry, c.generation_empty}, data,
                              size, &covered_now);
    uint64_t fresh =
        trial_bits(e->trial_hash, no_children, e->trial_slot, {first_entry, 9, first_entry, true},
                   data, covered_now, &covered_fresh);
    return c.width + fresh < now;
}

/*
 * Flexible parsing: of the prefixes of the longest match (all in the
 * dictionary, which holds every prefix of its strings), take the one whose
 * following match reaches furthest; ties go to the longer prefix. A
 * shorter prefix makes the decoder add a string the dictionary already
 * holds: its code is spent (the numbering must follow the decoder's) but
 * never used.
 *
 * Parses e->held up to limit (past it by at most one string); returns
 * where parsing stopped.
 */
size_t parse_flexible(lzw_encoder *e, size_t limit)
{
    lzw_code_state c = e->state;
    const uint8_t *const data = e->held;
    const size_t end = e->held_len;
    uint32_t *const hash = e->hash;
    uint32_t *const last_child = e->last_child;
    const parse_effort &effort = efforts[e->level - first_flexible_level];
    /* Matches by position: the candidates' look-aheads land on the same
       places, and the next step starts on one of them. A match found a few
       codes ago is still in the dictionary (entries are only added), so it
       is extended rather than walked again. */
    auto match_at = [&](size_t at) {
        uint64_t key = (e->fed + at) | e->generation_key;
        size_t m = (e->fed + at) & (lzw_memo_size - 1);
        uint32_t known = 1u << 12 | data[at];
        if (e->memo_key[m] == key)
            known = e->memo_match[m];
        e->memo_key[m] = key;
        return e->memo_match[m] = extend_match(hash, last_child, data + at, end - at, known);
    };
    /* Where the match at at (and the one after it) ends; the second is
       looked up only if it can take the reach past to_beat. */
    auto reach_from = [&](size_t at, size_t to_beat) {
        size_t reach = at + (match_at(at) >> 12);
        if (effort.two_matches && reach < end && reach + e->longest_string > to_beat)
            reach += match_at(reach) >> 12;
        return reach;
    };
    size_t i = 0;
    while (i < limit) {
        if (!e->started) {
            e->started = true;
            start_generation(e, c, e->fed);
        }
        uint32_t match = match_at(i);
        size_t longest = match >> 12, take = longest;
        uint32_t code = match & 0xFFF;
        if (longest > 1 && i + longest < end) {
            size_t best_reach = reach_from(i + longest, 0);
            const size_t margin = (best_reach - i) / duplicate_price;
            size_t lowest = longest > effort.candidates ? longest - effort.candidates : 1;
            /* No match is longer than the generation's longest string, so
               shorter prefixes cannot win once that bound is reached. */
            size_t matches = effort.two_matches ? 2 : 1;
            for (size_t k = longest - 1;
                 k >= lowest && i + k + matches * e->longest_string > best_reach + margin; k--) {
                size_t reach = reach_from(i + k, best_reach + margin);
                if (reach > best_reach + margin) {
                    best_reach = reach;
                    take = k;
                }
            }
            if (take < longest) {  // the code of the shorter prefix
                code = data[i];
                for (size_t k = 1; k < take; k++)
                    code = find_child_cached(hash, last_child, code, data[i + k]);
            }
        }
        put_data_code(e, c, code);
        if (i + take < end && c.next_entry < table_size) {
            uint32_t key = (code << 8) | data[i + take];
            uint32_t slot = hash_slot(key);
            while (hash[slot] != 0 && (hash[slot] >> 12) != key)
                slot = (slot + 1) & hash_mask;
            e->entry_slot[c.next_entry] = static_cast<uint16_t>(slot);
            if (hash[slot] == 0) {
                hash[slot] = (key << 12) | c.next_entry;
                last_child[code] = (key & 0xFF) << 12 | c.next_entry;
            }
            c.next_entry++;
            if (take + 1 > e->longest_string)
                e->longest_string = take + 1;
        }
        i += take;
        uint64_t position = e->fed + i;
        if (c.decoder_next == table_size) {
            start_generation(e, c, position);
            continue;
        }
        if (effort.trials && position >= e->next_trial) {
            e->next_trial = position + trial_gap;
            size_t window = end - i < trial_window ? end - i : trial_window;
            if (fresh_dictionary_wins(e, c, data + i, window)) {
                start_generation(e, c, position);
                continue;
            }
        }
        if (++c.window_codes >= window_codes || position - e->generation_start >= e->next_check ||
            c.decoder_next + 2 == (1u << c.width) || c.decoder_next == table_size - 1) {
            if (ratio_says_reset(e, c, position))
                start_generation(e, c, position);
        }
    }
    e->state = c;
    return i;
}

void feed_flexible(lzw_encoder *e, const uint8_t *data, size_t size, bool final)
{
    while (size > 0 || final) {
        size_t room = sizeof e->held - e->held_len;
        size_t n = size < room ? size : room;
        if (n > 0)  // finishing passes no data
            std::memcpy(e->held + e->held_len, data, n);
        e->held_len += n;
        data += n;
        size -= n;
        bool last = final && size == 0;
        if (!last && e->held_len < sizeof e->held)
            return;
        size_t done = parse_flexible(e, last ? e->held_len : e->held_len - lzw_lookahead);
        std::memmove(e->held, e->held + done, e->held_len - done);
        e->held_len -= done;
        e->fed += done;
        if (last)
            return;
    }
}

bool flexible(const lzw_encoder *e) { return e->level >= first_flexible_level; }

}  // namespace

bool lzw_encoder_feed(lzw_encoder *e, const uint8_t *data, size_t size)
{
    if (size == 0)
        return !e->sink_failed;
    if (flexible(e))
        feed_flexible(e, data, size, false);
    else
        feed_greedy(e, data, size);
    return !e->sink_failed;
}

bool lzw_encoder_finish(lzw_encoder *e)
{
    if (flexible(e))
        feed_flexible(e, nullptr, 0, true);
    lzw_code_state c = e->state;
    if (e->started) {
        if (!flexible(e))
            put_data_code(e, c, e->prefix);
        put_bits(e, c, code_end);
        if (c.bit_count > 0)
            e->out[c.out_len++] = static_cast<uint8_t>(c.bit_acc << (8 - c.bit_count));
        c.bit_count = 0;
    }
    flush_output(e, c);
    e->state = c;
    return !e->sink_failed;
}
