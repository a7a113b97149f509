/*
 * Streaming LZW encoder: the longest match through a hash table of
 * (prefix code, byte) pairs, greedy (levels 1-3) or with a look-ahead
 * over held input (levels 4-9), codes packed most significant bit first.
 *
 * Entry numbering must agree with the decoder, which adds an entry for
 * every literal or string code except the first after an initialization
 * code: the encoder adds (prefix, next byte) when it emits prefix, so its
 * entry k is the decoder's entry k, one code earlier. The decoder may
 * therefore receive the code of the entry it is about to add (prefix + its
 * own first byte), which it handles.
 */
#include "lzw_encoder.h"

#include "code_format.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

constexpr uint32_t hash_bits = 14;
constexpr uint32_t hash_mask = (1u << hash_bits) - 1;
constexpr size_t output_block = 1 << 16;
constexpr size_t input_block = 1 << 16;
/* The parses hold input until the bytes their choices can see have
   arrived: for the look-ahead parse three strings (a prefix and two
   matches beyond it), for every parse a trial's window. */
constexpr size_t lookahead = 3 * size_t{longest_string};
constexpr size_t memo_size = 1 << 13;

/*
 * When to start a fresh table (besides a full one). Two ways of running,
 * chosen by what the data showed (see review_tables):
 *  - keeping tables, as long as they pay: checkpoints every check_gap
 *    input bytes, where the generation's bytes per output bit must have
 *    grown since the previous one. A drop alone does not end the table:
 *    it only asks whether it should, and a trial answers (the next
 *    dip_trial_window bytes parsed with the table and with a fresh one,
 *    see fresh_dictionary_wins). Rasters are why: a screenshot's rows
 *    pass from a plain background to detail and back, the ratio drops on
 *    every stretch of detail, and the table that holds the background's
 *    long runs pays again a few rows later. Ending tables on the drop
 *    alone made screenshots far larger than a table kept until full; the trial keeps what the drop gains where it is real (runs of
 *    changing bytes, whose strings no later run uses);
 *  - fresh tables, for data that no table helps (random bytes): besides
 *    the above, a fresh table before each widening when the recent
 *    strings priced one bit wider cost more than the generation so far
 *    and more than literals_cost, and after a window of window_codes codes
 *    that cost more than the generation's first window and more than
 *    expanding_cost. On random bytes that keeps every code 9 bits wide.
 * Neither can be decided as the codes go: noise that repeats after 2000
 * bytes looks random until it has repeated, and then a kept table is
 * worth far more than fresh ones. So the choice is made in hindsight.
 */
constexpr uint64_t check_gap = 6000;
constexpr size_t dip_trial_window = 4096;
/* A raster's ratio drops at every stretch of detail, and its trials keep
   the table: after each trial that keeps it, twice as many drops (up to
   dip_backoff_max) pass untried, so that trials cost little there; one
   that ends the table tries every drop again. */
constexpr unsigned dip_backoff_max = 15;
constexpr uint32_t window_codes = 256;
constexpr uint64_t expanding_cost = (19u << 16) / 2;  // 9.5 bits per byte, 16.16
constexpr uint64_t literals_cost = (39u << 16) / 4;   // 9.75 bits per byte, 16.16
/* While fresh tables are chosen, the last review_window or more bytes
   (from a generation's start to another's) are parsed again without
   output, with one table kept as long as it pays; if that would have
   taken fewer bits than the fresh tables did, tables are kept again. The
   reviews come review_gap input bytes apart at first, then further apart
   as fresh tables keep winning (a quarter of the input since they were
   chosen): on random bytes they cost little, and what a late switch may
   lose stays a fraction of what the fresh tables saved. The held input
   keeps history bytes for them. */
constexpr uint64_t review_gap = 32768;
constexpr uint64_t review_window = 8192;
constexpr size_t history = 2 * review_window;
/*
 * The look-ahead parse holds each generation's input, up to
 * generation_hold bytes, and its codes until it ends; then a plain LZW
 * parse of the same bytes (a table kept until full, from the same fresh
 * start) replaces them if it takes fewer bits. The look-ahead's shorter
 * prefixes spend entries on strings the table already has; where the
 * table's growth is what compresses (the long runs of rasters, whose
 * strings each extend the one before), that costs more than the reach
 * gains, and only the two parses' bits on the generation tell. A
 * generation's codes fit in out below output_block + generation_bytes,
 * so it is flushed only between generations.
 */
constexpr size_t generation_hold = 1 << 20;
constexpr size_t generation_bytes = (generation_codes_max + 2) * bit_counter_max_decoding / 8 + 8;
constexpr uint64_t no_position = UINT64_MAX;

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
/* The levels that write bytes of their own; the others are names for
   them (canonical_level): -2 and -3 are -1, -4 and -5 the default, -8 is
   -9. Nine different promises would be nine parses whose sizes and
   speeds differ by less than a run's noise. */
constexpr int greedy_level = lzw_level_min;
constexpr int first_flexible_level = lzw_level_default;
constexpr int trials_level = lzw_level_default + 1;
static_assert(trials_level < lzw_level_max);

int canonical_level(int level)
{
    if (level < first_flexible_level)
        return level <= 3 ? greedy_level : first_flexible_level;
    return level > trials_level ? lzw_level_max : level;
}
/* Every look-ahead level takes two prefixes and looks two matches past
   each. One match past them (four prefixes, as the look-ahead once had)
   lost to the greedy parse on rasters: a run's next match is as long
   whichever prefix comes before it, so only the second match shows what
   the shorter prefix cost. More prefixes gained nothing on the whole and
   lost on some files, so -9 is -7's parse that also races the default's
   on short inputs (see race_input). By level from first_flexible_level;
   -8 has none of its own. */
constexpr parse_effort efforts[] = {
    {2, true, false}, {2, true, true}, {2, true, true}, {2, true, true}};
static_assert(first_flexible_level + sizeof efforts / sizeof efforts[0] == lzw_level_max + 1);
/* A window of 2 KiB every 8 KiB, not 1 KiB every 4 KiB (the same work):
   on a screenshot, 1 KiB of detail is coded in fewer bits by a fresh
   table, whose codes are narrower, and the table given up held the
   background's runs that the next rows needed. */
constexpr uint64_t trial_gap = 8192;
constexpr size_t trial_window = 2048;
/* The fresh dictionary must save more than 1/trial_margin of the bits:
   a window is too short to see noise repeat after more, where the
   present table, which has seen it once, pays later (noise repeating
   every 2000 bytes came out far larger without the margin). */
constexpr uint64_t trial_margin = 8;
/* A shorter prefix spends the decoder's next entry on a string it already
   has; it is taken only if it reaches further by more than
   1/duplicate_price of the greedy reach. */
constexpr size_t duplicate_price = 10;

/* What changes with every code; the parsers keep a copy in registers
   while they run. */
struct code_state {
    uint64_t bit_acc;         /* pending output bits, the newest lowest */
    unsigned bit_count;       /* how many: 0 to 7 between codes */
    size_t out_len;           /* bytes waiting in out */
    unsigned width;           /* width of the next code */
    uint32_t decoder_next;    /* the decoder's next free code as it reads our next code */
    bool generation_empty;    /* no literal or string code since the last 256 */
    uint32_t next_entry;      /* code of the next entry we add, 258..4096 */
    uint64_t generation_bits; /* bits written since the generation's 256 */
    uint32_t window_codes;    /* codes in the current ratio window */
    uint64_t watch_at;        /* the next checkpoint or trial, whichever comes first */
};

/* One parse of the input, with its own table and output. Positions count
   input bytes from the start. */
struct parse {
    lzw_sink sink;
    void *sink_context;
    bool sink_failed;
    bool started;
    bool have_prefix;
    int level;
    uint32_t prefix; /* greedy: code of the string matched so far */
    code_state state;
    uint64_t flushed; /* bytes handed to the sink */

    /* The ratio watch. */
    uint64_t generation_start;  /* where the generation began */
    uint64_t check_position;    /* next checkpoint */
    uint64_t checked_ratio;     /* bytes per bit at the last checkpoint, 16.16 */
    unsigned dips_to_skip;      /* drops of the ratio to let pass untried */
    unsigned dip_backoff;       /* how many after the next trial that keeps the table */
    uint64_t window_start;      /* where the current window began */
    uint64_t window_bits_start; /* generation_bits then */
    uint64_t first_window_cost; /* bits per byte of the generation's first window, 16.16 */
    uint64_t fresh_cost;        /* bits per byte up to the first widening, its 256 counted */
    size_t longest_string;      /* length of the generation's longest entry */
    uint64_t next_trial;        /* where the next reset trial is due */
    uint64_t generation_key;    /* a count of generations, above bit 48 */

    /* Fresh tables or kept ones, and the review of that choice. */
    bool keep_tables;
    uint64_t review_from; /* a generation's start: where the review's window begins */
    uint64_t review_bits; /* bits written before it */
    uint64_t next_review;
    uint64_t fresh_since; /* where fresh tables were chosen */

    /* (prefix code << 8 | byte) << 12 | entry code, 0 for a free slot;
       keys fit in 20 bits since prefix codes are below 4096. */
    uint32_t hash[1u << hash_bits];
    /* The child each code was last extended to: byte << 12 | code. */
    uint32_t last_child[index_dic_max];
    /* The hash slot of each entry, to clear a generation's entries only. */
    uint16_t entry_slot[index_dic_max];
    /* Trial parses: a table that starts empty, and the slots a trial
       filled, to empty them. */
    uint32_t trial_hash[1u << hash_bits];
    uint16_t trial_slot[index_dic_max];
    /* The plain parse's last child of each code (byte << 12 | code), as
       last_child is the parse's own: rasters walk the same paths again. */
    uint32_t plain_child[index_dic_max];
    /* The longest matches the look-ahead found, by input position (or'ed
       with generation_key). */
    uint64_t memo_key[memo_size];
    uint32_t memo_match[memo_size]; /* length << 12 | code */

    /* Where the generation's codes began (after its 256), to replace them. */
    bool generation_held;
    bool restart_pending;   /* the table is full: a 256 before the next code */
    bool generation_flexed; /* a shorter prefix was taken in the generation */
    uint64_t generation_flushed;
    size_t generation_out_len;
    uint64_t generation_bit_acc;
    unsigned generation_bit_count;
    /* The plain parse's codes, width << 12 | code. */
    std::vector<uint16_t> plain;

    uint8_t out[output_block + generation_bytes + 16];
    /* Input: history bytes already parsed (for reviews) or the
       generation's bytes, then the bytes not yet parsed (the
       look-ahead's). held[parsed] is at position held_base + parsed. */
    std::unique_ptr<uint8_t[]> held;
    size_t held_size;
    size_t held_len;
    size_t parsed;
    uint64_t held_base;
};

uint32_t hash_slot(uint32_t key) { return (key * 0x9E3779B1u) >> (32 - hash_bits); }

bool flexible(const parse *e) { return e->level >= first_flexible_level; }

void flush_output(parse *e, code_state &c)
{
    if (c.out_len > 0 && !e->sink_failed && !e->sink(e->sink_context, e->out, c.out_len))
        e->sink_failed = true;
    e->flushed += c.out_len;
    c.out_len = 0;
}

uint64_t total_bits(const parse *e, const code_state &c)
{
    return (e->flushed + c.out_len) * 8 + c.bit_count;
}

/* Bits gather in a 64-bit accumulator; every code stores all whole bytes
   at once, with one unaligned 8-byte store, so that no branch depends on
   how many bytes a code completes. out has room past the block for it. */
inline void put_bits(parse *e, code_state &c, uint32_t code)
{
    c.bit_acc = (c.bit_acc << c.width) | code;
    c.bit_count += c.width;  // at most 7 + 13
    c.generation_bits += c.width;
    store_big_endian64(e->out + c.out_len, c.bit_acc << (64 - c.bit_count));  // oldest bit first
    c.out_len += c.bit_count / 8;
    c.bit_count %= 8;
    if (c.out_len >= output_block + generation_bytes)
        flush_output(e, c);
}

/* A literal or string code, then the decoder's width: it adds an entry for
   every such code but the first of a generation. Generations end before
   the decoder's table is full, so decoder_next stays below 4096 here. */
inline void put_data_code(parse *e, code_state &c, uint32_t code)
{
    put_bits(e, c, code);
    if (c.generation_empty) {
        c.generation_empty = false;
    } else {
        c.decoder_next++;
        c.width = code_width_after(c.decoder_next, c.width);
    }
}

/* Where a code file stands in a generation: enough to price codes. */
struct generation_point {
    uint32_t decoder_next;
    unsigned width;
    uint32_t next_entry;
    bool empty;
};
constexpr generation_point fresh_generation = {first_entry, bit_counter_min_decoding, first_entry,
                                               true};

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

/* The point after one more code: the decoder makes an entry for every
   code but a generation's first, and widens its codes as it does. */
inline void pass_code(generation_point &g)
{
    if (g.empty)
        g.empty = false;
    else
        g.width = code_width_after(++g.decoder_next, g.width);
}

/* Appends entry, the string of code followed by byte, to a linear-probing
   table that does not hold that string; returns its slot. */
inline uint16_t append_entry(uint32_t *hash, uint32_t code, uint8_t byte, uint32_t entry)
{
    const uint32_t key = (code << 8) | byte;
    uint32_t slot = hash_slot(key);
    while (hash[slot] != 0)
        slot = (slot + 1) & hash_mask;
    hash[slot] = (key << 12) | entry;
    return static_cast<uint16_t>(slot);
}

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
    while (i < size && g.decoder_next < index_dic_max) {
        uint32_t code = data[i++], child;
        while (i < size && ((child = last_child[code]) != 0 && (child >> 12) == data[i]
                                ? (child &= 0xFFF) != 0
                                : (child = find_child(hash, code, data[i])) != 0)) {
            code = child;
            i++;
        }
        bits += g.width;
        pass_code(g);
        if (i < size && g.next_entry < index_dic_max)
            filled[added++] = append_entry(hash, code, data[i], g.next_entry++);
    }
    while (added > 0)
        hash[filled[--added]] = 0;
    *covered = i;
    return bits;
}

const uint32_t no_children[index_dic_max] = {};

/* The bits of data[0, size) with fresh tables kept until they are full,
   each after its initialization code. */
uint64_t kept_tables_bits(parse *e, const uint8_t *data, size_t size)
{
    uint64_t bits = 0;
    while (size > 0) {
        size_t covered;
        bits += bit_counter_min_decoding + trial_bits(e->trial_hash, no_children, e->trial_slot,
                                                      fresh_generation, data, size, &covered);
        data += covered;
        size -= covered;
    }
    return bits;
}

const uint8_t *held_at(const parse *e, uint64_t position)
{
    return e->held.get() + (position - e->held_base);
}

/* Where a plain parse ended: its last table (in the trial table, entry
   k at trial_slot[k - first_entry]), the point of its generation, its
   last code and the length of its longest entry. */
struct plain_end {
    generation_point g;
    bool one_table; /* no 256 inside */
    uint32_t last_code;
    size_t longest;
};

/* Plain LZW of data[0, size) from a fresh table: the longest match, a
   table kept until full and then a 256. Its codes go to e->plain; returns
   their bits, the 256s inside counted. Its last table stays in the trial
   table, which empty_trial_table() empties. */
uint64_t plain_parse(parse *e, const uint8_t *data, size_t size, plain_end *end)
{
    uint32_t *const hash = e->trial_hash;
    generation_point g = fresh_generation;
    uint32_t added = 0;
    uint64_t bits = 0;
    uint32_t *const plain_child = e->plain_child;
    e->plain.clear();
    end->one_table = true;
    end->longest = 1;
    end->last_code = 0;
    std::memset(plain_child, 0, 256 * sizeof plain_child[0]);
    size_t i = 0;
    while (i < size) {
        size_t from = i;
        uint32_t code = data[i++];
        while (i < size) {
            uint32_t child = plain_child[code];
            if (child == 0 || (child >> 12) != data[i]) {
                if ((child = find_child(hash, code, data[i])) == 0)
                    break;
                plain_child[code] = uint32_t{data[i]} << 12 | child;
            }
            code = child & 0xFFF;
            i++;
        }
        end->last_code = code;
        if (i - from + 1 > end->longest)
            end->longest = i - from + 1;
        e->plain.push_back(static_cast<uint16_t>(g.width << 12 | code));
        bits += g.width;
        pass_code(g);
        if (i < size && g.next_entry < index_dic_max) {
            plain_child[g.next_entry] = 0;
            e->trial_slot[added++] = append_entry(hash, code, data[i], g.next_entry++);
        }
        if (g.decoder_next == index_dic_max && i < size) {
            e->plain.push_back(static_cast<uint16_t>(g.width << 12 | initialization_code));
            bits += g.width;
            g = fresh_generation;
            end->one_table = false;
            std::memset(plain_child, 0, 256 * sizeof plain_child[0]);
            while (added > 0)
                hash[e->trial_slot[--added]] = 0;
        }
    }
    end->g = g;
    return bits;
}

void empty_trial_table(parse *e, const generation_point &g)
{
    for (uint32_t code = first_entry; code < g.next_entry; code++)
        e->trial_hash[e->trial_slot[code - first_entry]] = 0;
}

/* The generation that ends at position: its codes, or plain LZW's of its
   bytes if those take fewer bits (see generation_hold). When plain LZW's
   table (one, not full) takes over before more input follows, the
   generation goes on with it, as plain LZW would: returns true. */
bool settle_generation(parse *e, code_state &c, uint64_t position, bool more)
{
    /* Without a shorter prefix the codes are plain LZW's already. */
    if (!e->generation_held || !e->generation_flexed || e->flushed != e->generation_flushed ||
        e->generation_start < e->held_base || position <= e->generation_start)
        return false;
    uint64_t ours = (c.out_len - e->generation_out_len) * 8 + c.bit_count - e->generation_bit_count;
    plain_end end;
    uint64_t bits;
    try {
        bits =
            plain_parse(e, held_at(e, e->generation_start), position - e->generation_start, &end);
    } catch (const std::bad_alloc &) {
        empty_trial_table(e, fresh_generation);
        return false;
    }
    if (bits >= ours) {
        empty_trial_table(e, end.g);
        return false;
    }
    c.out_len = e->generation_out_len;
    c.bit_acc = e->generation_bit_acc;
    c.bit_count = e->generation_bit_count;
    for (uint16_t code : e->plain) {
        c.width = code >> 12;
        put_bits(e, c, code & 0xFFF);
    }
    c.width = end.g.width;
    if (!more || !end.one_table || end.g.decoder_next == index_dic_max) {
        empty_trial_table(e, end.g);
        return false;
    }
    /* The table becomes plain LZW's; the entry its last code owes (that
       code and the next byte) is made as any code's is. */
    for (uint32_t code = first_entry; code < c.next_entry; code++) {
        e->hash[e->entry_slot[code]] = 0;
        e->last_child[code] = 0;
    }
    std::memset(e->last_child, 0, 256 * sizeof e->last_child[0]);
    for (uint32_t code = first_entry; code < end.g.next_entry; code++) {
        uint16_t slot = e->trial_slot[code - first_entry];
        e->hash[slot] = e->trial_hash[slot];
        e->entry_slot[code] = slot;
    }
    empty_trial_table(e, end.g);
    c.decoder_next = end.g.decoder_next;
    c.generation_empty = end.g.empty;
    c.next_entry = end.g.next_entry;
    c.generation_bits = bits;
    e->longest_string = end.longest;
    e->generation_key += uint64_t{1} << 48;  // the remembered matches were the old table's
    if (c.next_entry < index_dic_max) {
        uint32_t key = (end.last_code << 8) | *held_at(e, position);
        uint32_t slot = hash_slot(key);
        while (e->hash[slot] != 0 && (e->hash[slot] >> 12) != key)
            slot = (slot + 1) & hash_mask;
        e->entry_slot[c.next_entry] = static_cast<uint16_t>(slot);
        if (e->hash[slot] == 0)
            e->hash[slot] = (key << 12) | c.next_entry;
        c.next_entry++;
    }
    return true;
}

/*
 * Fresh tables or kept ones, decided in hindsight as a generation ends at
 * position:
 *  - while tables are kept, a generation that cost more per byte than its
 *    first 9-bit codes did (as a fresh table before each widening would
 *    have cost throughout) shows that its table did not pay;
 *  - while fresh tables are chosen, a review parses the last window again
 *    with kept tables, and keeps them if they would have cost less.
 * Margins of 1/8 and 1/32 keep data that no choice helps from swinging:
 * files of a few KiB each, one after another (time-zone data), cost each
 * table a little more than its first codes and still pay for it, so
 * kept tables give up only on a clear loss (random bytes cost far more
 * at 12 bits than at 9).
 */
void review_tables(parse *e, const code_state &c, uint64_t position)
{
    if (e->keep_tables) {
        uint64_t generation_in = position - e->generation_start;
        uint64_t cost = (c.generation_bits + bit_counter_min_decoding) << 16;
        if (e->fresh_cost != 0 && cost > e->fresh_cost * generation_in / 8 * 9) {
            e->keep_tables = false;
            e->review_from = no_position;
            e->next_review = position + review_window;
            e->fresh_since = position;
        }
        return;
    }
    if (e->review_from == no_position) {
        if (position + review_window >= e->next_review) {
            e->review_from = position;
            e->review_bits = total_bits(e, c);
        }
        return;
    }
    if (position < e->next_review)
        return;
    if (e->review_from >= e->held_base) {
        uint64_t actual = total_bits(e, c) - e->review_bits;
        uint64_t kept = kept_tables_bits(e, held_at(e, e->review_from), position - e->review_from);
        if (kept + kept / 32 < actual)
            e->keep_tables = true;
    }
    e->review_from = no_position;
    uint64_t gap = (position - e->fresh_since) / 4;
    e->next_review = position + (gap > review_gap ? gap : review_gap);
}

/* A fresh table from position on: the initialization code (not before the
   first data code: an empty input makes an empty code file). */
void start_generation(parse *e, code_state &c, uint64_t position)
{
    if (e->started) {
        if (settle_generation(e, c, position, position < e->held_base + e->held_len))
            return;
        review_tables(e, c, position);
    }
    e->started = true;
    if (c.out_len >= output_block)
        flush_output(e, c);
    put_bits(e, c, initialization_code);
    e->generation_held = flexible(e);
    e->generation_flexed = false;
    e->generation_flushed = e->flushed;
    e->generation_out_len = c.out_len;
    e->generation_bit_acc = c.bit_acc;
    e->generation_bit_count = c.bit_count;
    c.decoder_next = first_entry;
    c.width = bit_counter_min_decoding;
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
    e->check_position = position + check_gap;
    e->checked_ratio = 0;
    e->window_start = position;
    e->window_bits_start = 0;
    e->first_window_cost = 0;
    e->fresh_cost = 0;
    c.watch_at = e->check_position < e->next_trial ? e->check_position : e->next_trial;
}

/* The measured reset test: the next window bytes parsed with the
   dictionary as it is and with a fresh one (after a 256 at the present
   width). The periodic trials of -7 and -9 ask the fresh one to win by a
   margin (trial_margin); a trial after a drop of the ratio, which is
   already a sign that the table no longer fits, only asks it to win. */
bool fresh_dictionary_wins(parse *e, const code_state &c, uint64_t position, size_t window,
                           bool with_margin)
{
    const uint8_t *data = held_at(e, position);
    size_t left = e->held_len - (position - e->held_base);
    size_t size = left < window ? left : window;
    size_t covered_now, covered_fresh;
    uint64_t now = trial_bits(e->hash, e->last_child, e->trial_slot,
                              {c.decoder_next, c.width, c.next_entry, c.generation_empty}, data,
                              size, &covered_now);
    uint64_t fresh = trial_bits(e->trial_hash, no_children, e->trial_slot, fresh_generation, data,
                                covered_now, &covered_fresh);
    return c.width + fresh + (with_margin ? fresh / trial_margin : 0) < now;
}

/* The rare part of the reset watch: the last code of a width, a
   checkpoint, the end of a window or a trial. position is where
   the next code's string begins. */
bool should_reset(parse *e, code_state &c, uint64_t position)
{
    uint64_t generation_in = position - e->generation_start;
    if (c.decoder_next + 1 == widen_point(c.width) && c.window_codes > 0) {
        /* The next code is the last at this width: a 256 sent after it
           would already be one bit wider. */
        if (c.width == bit_counter_min_decoding)
            e->fresh_cost = ((c.generation_bits + bit_counter_min_decoding) << 16) / generation_in;
        if (!e->keep_tables) {
            /* Recent strings, priced one bit wider, against what the
               generation has cost so far. */
            uint64_t window_in = position - e->window_start;
            uint64_t wider = ((uint64_t{c.width} + 1) * c.window_codes << 16) / window_in;
            uint64_t fresh = e->first_window_cost != 0 ? e->first_window_cost
                                                       : (c.generation_bits << 16) / generation_in;
            if (wider > fresh && wider > literals_cost)
                return true;
        }
    }
    if (position >= e->check_position) {
        e->check_position = position + check_gap;
        uint64_t ratio = (generation_in << 16) / c.generation_bits;
        if (ratio < e->checked_ratio) {
            if (e->dips_to_skip > 0) {
                e->dips_to_skip--;
            } else if (fresh_dictionary_wins(e, c, position, dip_trial_window, false)) {
                e->dip_backoff = 0;
                return true;
            } else {
                e->dip_backoff =
                    e->dip_backoff < dip_backoff_max ? 2 * e->dip_backoff + 1 : dip_backoff_max;
                e->dips_to_skip = e->dip_backoff;
            }
        }
        e->checked_ratio = ratio;
    }
    if (c.window_codes >= window_codes) {
        uint64_t cost =
            ((c.generation_bits - e->window_bits_start) << 16) / (position - e->window_start);
        if (e->first_window_cost == 0)
            e->first_window_cost = cost;
        else if (!e->keep_tables && cost > e->first_window_cost && cost > expanding_cost)
            return true;
        c.window_codes = 0;
        e->window_start = position;
        e->window_bits_start = c.generation_bits;
    }
    if (position >= e->next_trial) {
        e->next_trial = position + trial_gap;
        if (fresh_dictionary_wins(e, c, position, trial_window, true))
            return true;
    }
    c.watch_at = e->check_position < e->next_trial ? e->check_position : e->next_trial;
    return false;
}

/* The one path of every literal or string code: the code, the entry of
   its string and the byte after it (at slot, found by the parser: free,
   or, for the flexible parse, holding that entry already when a shorter
   prefix was taken; none at the end of the input), a full table, the
   reset watch. position is where the next code's string begins, length
   the code's string length (the flexible parse's bound on matches).
   Returns true when a fresh table was started. */
constexpr uint32_t no_slot = UINT32_MAX;

template <bool greedy>
inline bool emit_code(parse *e, code_state &c, uint32_t code, uint32_t byte, uint32_t slot,
                      uint64_t position, size_t length)
{
    put_data_code(e, c, code);
    if (slot != no_slot && c.next_entry < index_dic_max) {
        e->entry_slot[c.next_entry] = static_cast<uint16_t>(slot);
        if (greedy || e->hash[slot] == 0) {
            e->hash[slot] = ((code << 8 | byte) << 12) | c.next_entry;
            e->last_child[code] = byte << 12 | c.next_entry;
        }
        c.next_entry++;
        if (!greedy && length + 1 > e->longest_string)
            e->longest_string = length + 1;
    }
    if (c.decoder_next == index_dic_max) {
        /* The look-ahead parses a string up to the held input's end: the
           fresh table waits for the next code, which the end code may
           be instead. */
        if (!greedy && position == e->held_base + e->held_len) {
            e->restart_pending = true;
            return false;
        }
        start_generation(e, c, position);
        return true;
    }
    if (++c.window_codes >= window_codes || position >= c.watch_at ||
        c.decoder_next + 1 == widen_point(c.width)) {
        if (should_reset(e, c, position)) {
            start_generation(e, c, position);
            return true;
        }
    }
    return false;
}

/* Greedy: the longest match, byte by byte, one hash probe per byte; the
   held input up to limit. */
void parse_greedy(parse *e, size_t limit)
{
    code_state c = e->state;  // in registers: out's byte stores could alias *e
    const uint8_t *const data = e->held.get();
    const size_t end = limit;
    const uint64_t base = e->held_base;
    size_t i = e->parsed;
    if (i == end)
        return;
    if (!e->started)
        start_generation(e, c, base + i);
    if (!e->have_prefix) {
        e->prefix = data[i++];
        e->have_prefix = true;
    }
    uint32_t prefix = e->prefix;
    uint32_t *const hash = e->hash;
    uint32_t *const last_child = e->last_child;
    for (; i < end; i++) {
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
        emit_code<true>(e, c, prefix, data[i], slot, base + i, 0);
        prefix = data[i];
        /* A run: each string in it is followed by the same byte as last
           time, so follow the remembered children instead of hashing. The
           test is made once per code, where it rarely mispredicts. */
        if (i + 8 <= end && load_big_endian64(data + i) == data[i] * 0x0101010101010101ull) {
            size_t j = i + 1;
            for (; j < end && data[j] == data[i]; j++) {
                uint32_t child = last_child[prefix];  // byte << 12 | code, 0 for none
                if (child == 0 || (child >> 12) != data[i])
                    break;
                prefix = child & 0xFFF;
            }
            i = j - 1;  // the loop goes on at data[j]
        }
    }
    e->prefix = prefix;
    e->parsed = end;
    e->state = c;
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

/*
 * Flexible parsing: of the prefixes of the longest match (all in the
 * dictionary, which holds every prefix of its strings), take the one whose
 * following match reaches furthest; ties go to the longer prefix. A
 * shorter prefix makes the decoder add a string the dictionary already
 * holds: its code is spent (the numbering must follow the decoder's) but
 * never used.
 *
 * Parses the held input up to limit (past it by at most one string).
 */
void parse_flexible(parse *e, size_t limit)
{
    code_state c = e->state;
    const uint8_t *const data = e->held.get();
    const size_t end = e->held_len;
    const uint64_t base = e->held_base;
    uint32_t *const hash = e->hash;
    uint32_t *const last_child = e->last_child;
    const parse_effort &effort = efforts[e->level - first_flexible_level];
    /* Matches by position: the candidates' look-aheads land on the same
       places, and the next step starts on one of them. A match found a few
       codes ago is still in the dictionary (entries are only added), so it
       is extended rather than walked again. */
    auto match_at = [&](size_t at) {
        uint64_t key = (base + at) | e->generation_key;
        size_t m = (base + at) & (memo_size - 1);
        uint32_t known = 1u << 12 | data[at];
        if (e->memo_key[m] == key)
            known = e->memo_match[m];
        e->memo_key[m] = key;
        return e->memo_match[m] = extend_match(hash, last_child, data + at, end - at, known);
    };
    /* The match at at, given the dictionary's (length m), may instead be
       a string that the parse adds on its way there, data[from, from +
       length): the entry of each code is not in the dictionary yet while
       the look-ahead runs. On a run that repeats, greedy codes grow by
       such entries, one byte each, and a look-ahead blind to them takes
       shorter prefixes that stop the growth. */
    auto grown = [&](size_t at, size_t m, size_t from, size_t length) {
        return length > m && at + length <= end && data[at] == data[from] &&
                       std::memcmp(data + at, data + from, length) == 0
                   ? length
                   : m;
    };
    /* Where the match at at (and the one after it) ends, the code before
       at having added data[from, from + length) (length 0: a string the
       dictionary held already); the second match is looked up only if it
       can take the reach past to_beat. */
    auto reach_from = [&](size_t at, size_t to_beat, size_t from, size_t length) {
        size_t first = grown(at, match_at(at) >> 12, from, length);
        size_t reach = at + first;
        if (effort.two_matches && reach < end && reach + e->longest_string + 1 > to_beat) {
            size_t second = grown(reach, match_at(reach) >> 12, at, first + 1);
            reach += grown(reach, second, from, length);
        }
        return reach;
    };
    size_t i = e->parsed;
    if (i < limit && !e->started)
        start_generation(e, c, base + i);
    while (i < limit) {
        if (e->restart_pending) {
            e->restart_pending = false;
            start_generation(e, c, base + i);
        }
        uint32_t match = match_at(i);
        size_t longest = match >> 12, take = longest;
        uint32_t code = match & 0xFFF;
        if (longest > 1 && i + longest < end) {
            size_t best_reach = reach_from(i + longest, 0, i, longest + 1);
            const size_t margin = (best_reach - i) / duplicate_price;
            size_t lowest = longest > effort.candidates ? longest - effort.candidates : 1;
            /* No match is longer than the generation's longest string, so
               shorter prefixes cannot win once that bound is reached. */
            size_t matches = effort.two_matches ? 2 : 1;
            for (size_t k = longest - 1;
                 k >= lowest && i + k + matches * (e->longest_string + 1) > best_reach + margin;
                 k--) {
                /* Where the bytes repeat every k, the shorter prefix
                   lands on the same string again and would be taken
                   again: a run coded in duplicates, its strings never
                   growing, where greedy codes grow by one entry each. */
                if (i + k + longest <= end && data[i] == data[i + k] &&
                    std::memcmp(data + i, data + i + k, longest) == 0)
                    continue;
                size_t reach = reach_from(i + k, best_reach + margin, i, 0);
                if (reach > best_reach + margin) {
                    best_reach = reach;
                    take = k;
                }
            }
            if (take < longest) {  // the code of the shorter prefix
                e->generation_flexed = true;
                code = data[i];
                for (size_t k = 1; k < take; k++)
                    code = find_child_cached(hash, last_child, code, data[i + k]);
            }
        }
        uint32_t slot = no_slot, byte = 0;
        if (i + take < end) {
            byte = data[i + take];
            uint32_t key = (code << 8) | byte;
            slot = hash_slot(key);
            while (hash[slot] != 0 && (hash[slot] >> 12) != key)
                slot = (slot + 1) & hash_mask;
        }
        i += take;
        emit_code<false>(e, c, code, byte, slot, base + i, take);
    }
    e->parsed = i;
    e->state = c;
}

/* Makes room in held for more input: keeps history bytes before the parse
   position and what is not parsed yet. */
void make_room(parse *e)
{
    size_t drop = e->parsed > history ? e->parsed - history : 0;
    if (e->generation_held) {
        uint64_t from = e->generation_start;
        if (from < e->held_base || e->held_base + e->parsed - from > generation_hold)
            e->generation_held = false;  // too long to hold: its codes stay
        else if (from - e->held_base < drop)
            drop = static_cast<size_t>(from - e->held_base);
    }
    std::memmove(e->held.get(), e->held.get() + drop, e->held_len - drop);
    e->held_len -= drop;
    e->parsed -= drop;
    e->held_base += drop;
}

/* Takes input into held and parses what can be parsed: all but the
   look-ahead, until the last call. */
void feed_parse(parse *e, const uint8_t *data, size_t size, bool last)
{
    for (;;) {
        if (e->held_len == e->held_size)
            make_room(e);
        size_t room = e->held_size - e->held_len;
        size_t n = size < room ? size : room;
        if (n > 0)  // finishing passes no data
            std::memcpy(e->held.get() + e->held_len, data, n);
        e->held_len += n;
        data += n;
        size -= n;
        if (!flexible(e))
            parse_greedy(e, last && size == 0                     ? e->held_len
                            : e->held_len > e->parsed + lookahead ? e->held_len - lookahead
                                                                  : e->parsed);
        else if (last && size == 0)
            parse_flexible(e, e->held_len);
        else if (e->held_len == e->held_size)
            parse_flexible(e, e->held_len - lookahead);
        if (size == 0)
            return;
    }
}

void finish_parse(parse *e)
{
    feed_parse(e, nullptr, 0, true);
    code_state c = e->state;
    if (e->started) {
        if (!flexible(e))
            put_data_code(e, c, e->prefix);
        else
            settle_generation(e, c, e->held_base + e->held_len, false);
        put_bits(e, c, end_information_code);
        if (c.bit_count > 0)
            e->out[c.out_len++] = static_cast<uint8_t>(c.bit_acc << (8 - c.bit_count));
        c.bit_count = 0;
    }
    flush_output(e, c);
    e->state = c;
}

parse *new_parse(lzw_sink sink, void *context, int level)
{
    parse *e = new (std::nothrow) parse;
    if (e == nullptr)
        return nullptr;
    e->level = level;
    /* Room for two held generations: making room moves at most one and
       frees at least as much, so that input is moved about once on
       average however long the generations. */
    e->held_size = (flexible(e) ? 2 * generation_hold : 0) + history + input_block + lookahead;
    e->held.reset(new (std::nothrow) uint8_t[e->held_size]);
    if (e->held == nullptr) {
        delete e;
        return nullptr;
    }
    e->generation_held = false;
    e->restart_pending = false;
    e->generation_flexed = false;
    e->sink = sink;
    e->sink_context = context;
    e->sink_failed = false;
    e->started = false;
    e->have_prefix = false;
    e->prefix = 0;
    e->flushed = 0;
    e->state = code_state{};
    e->state.width = bit_counter_min_decoding;
    e->state.decoder_next = first_entry;
    e->state.generation_empty = true;
    e->state.next_entry = first_entry;
    e->held_len = 0;
    e->parsed = 0;
    e->held_base = 0;
    e->next_trial = flexible(e) && efforts[level - first_flexible_level].trials ? 0 : no_position;
    e->generation_key = uint64_t{1} << 48;
    e->keep_tables = true;
    e->review_from = no_position;
    e->next_review = 0;
    e->fresh_since = 0;
    e->generation_start = 0;
    e->check_position = no_position;
    e->dips_to_skip = 0;
    e->dip_backoff = 0;
    std::memset(e->memo_key, 0, sizeof e->memo_key);
    std::memset(e->trial_hash, 0, sizeof e->trial_hash);
    std::memset(e->hash, 0, sizeof e->hash);
    std::memset(e->last_child, 0, sizeof e->last_child);
    return e;
}

/*
 * The levels above the greedy ones race parses: each writes to memory,
 * and an input of at most race_input bytes takes the smallest output. So on
 * such inputs a level is never larger than the parses it races: the
 * default and -7 race the greedy parse, -9 its own (-7's) parse, the
 * default's and the greedy one.
 * A longer input goes on with the level's own parse, which holds each
 * generation and falls back to plain LZW's codes where they are smaller
 * (see generation_hold).
 */
constexpr uint64_t race_input = 256 << 10;
constexpr size_t parses_max = 3;

bool append_to(void *context, const uint8_t *data, size_t size)
{
    auto *out = static_cast<std::vector<uint8_t> *>(context);
    try {
        out->insert(out->end(), data, data + size);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

}  // namespace

struct lzw_encoder {
    lzw_sink sink;
    void *sink_context;
    parse *parses[parses_max];
    size_t count;
    std::vector<uint8_t> written[parses_max]; /* each racing parse's output */
    uint64_t fed;
    bool racing;
};

namespace {

void free_parses(lzw_encoder *e, size_t keep)
{
    for (size_t k = 0; k < e->count; k++)
        if (k != keep) {
            delete e->parses[k];
            e->parses[k] = nullptr;
            std::vector<uint8_t>().swap(e->written[k]);
        }
}

/* The race ends unfinished: the level's own parse goes on alone, to the
   caller's sink, after what it wrote so far. Which parse does best on the
   first bytes says little about the rest, while on long inputs the
   level's own parse is the one tuned for them. */
bool end_race(lzw_encoder *e)
{
    parse *own = e->parses[0];
    bool ok = !own->sink_failed;
    if (ok && !e->written[0].empty())
        ok = e->sink(e->sink_context, e->written[0].data(), e->written[0].size());
    own->sink = e->sink;
    own->sink_context = e->sink_context;
    own->sink_failed = !ok;
    free_parses(e, 0);
    std::vector<uint8_t>().swap(e->written[0]);
    e->count = 1;
    e->racing = false;
    return ok;
}

}  // namespace

lzw_encoder *lzw_encoder_create(lzw_sink sink, void *context, int level)
{
    level = canonical_level(level < lzw_level_min   ? lzw_level_min
                            : level > lzw_level_max ? lzw_level_max
                                                    : level);
    lzw_encoder *e = new (std::nothrow) lzw_encoder;
    if (e == nullptr)
        return nullptr;
    e->sink = sink;
    e->sink_context = context;
    e->fed = 0;
    e->count = 0;
    int levels[parses_max] = {level};
    size_t count = 1;
    if (level == lzw_level_max) {
        levels[1] = first_flexible_level;
        levels[2] = greedy_level;
        count = 3;
    } else if (level >= first_flexible_level) {
        levels[1] = greedy_level;
        count = 2;
    }
    e->racing = count > 1;
    for (size_t k = 0; k < count; k++) {
        e->parses[k] = e->racing ? new_parse(append_to, &e->written[k], levels[k])
                                 : new_parse(sink, context, levels[k]);
        if (e->parses[k] == nullptr) {
            lzw_encoder_free(e);
            return nullptr;
        }
        e->count++;
    }
    return e;
}

bool lzw_encoder_feed(lzw_encoder *e, const uint8_t *data, size_t size)
{
    if (e->racing) {
        uint64_t n = race_input - e->fed < size ? race_input - e->fed : size;
        for (size_t k = 0; k < e->count; k++)
            feed_parse(e->parses[k], data, n, false);
        e->fed += n;
        data += n;
        size -= n;
        if (size > 0 && !end_race(e))
            return false;
    }
    if (size > 0)
        feed_parse(e->parses[0], data, size, false);
    return !e->parses[0]->sink_failed;
}

bool lzw_encoder_finish(lzw_encoder *e)
{
    if (!e->racing) {
        finish_parse(e->parses[0]);
        return !e->parses[0]->sink_failed;
    }
    size_t best = 0;
    for (size_t k = 0; k < e->count; k++) {
        finish_parse(e->parses[k]);
        if (e->written[k].size() < e->written[best].size())
            best = k;
    }
    bool ok = !e->parses[best]->sink_failed;
    if (ok && !e->written[best].empty())
        ok = e->sink(e->sink_context, e->written[best].data(), e->written[best].size());
    e->parses[best]->sink_failed = !ok;
    free_parses(e, best);
    e->parses[0] = e->parses[best];
    e->count = 1;
    e->racing = false;
    return ok;
}

void lzw_encoder_free(lzw_encoder *e)
{
    if (e == nullptr)
        return;
    for (size_t k = 0; k < e->count; k++)
        delete e->parses[k];
    delete e;
}
