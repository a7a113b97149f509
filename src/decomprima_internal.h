/*
 * The decoder's shared state and the functions its four files offer one
 * another. Nothing here is exported: the library is compiled with hidden
 * visibility, so these names never meet a host's symbols.
 *
 * A decode is one call of decomprima(), and data flows one way through it:
 *
 *   decomprima.cpp     entry, fatal stop and decoding loop (the decode step)
 *     -> parallel.cpp       workers that restore generations ahead of the
 *                           loop, for large code files
 *     -> code_reader.cpp    codes out of the code file
 *     -> dictionary.cpp     the table of strings the codes stand for
 *          -> output_window.cpp   restored bytes, kept as history, then
 *                                 written to the restored file
 *
 * Who writes which process-wide variable (others only read it):
 *
 *   decomprima.cpp     source_file, dest_file; and, while a generation is
 *                      decoded, input_bit, index_dic, bit_counter_decoding
 *                      and output_position, which the loop keeps in locals
 *                      and stores back (store_state) before any function
 *                      that reads them runs
 *   parallel.cpp       its own variables and the workers' generations,
 *                      which only decode_generation writes besides it
 *   code_reader.cpp    byte_stored_status, byte_stored_val, input_block,
 *                      input_position, input_end, input_consumed,
 *                      input_at_end, input_bit
 *   dictionary.cpp     dictionary and its nodes, index_dic, nodes_filled,
 *                      bit_counter_decoding, entry_prefix (which the loop's
 *                      code unpacking also fills, see there)
 *   output_window.cpp  output_window, output_position, output_written,
 *                      entry_span (through set_span for the loop's append
 *                      and the chain walk)
 *
 * Glossary of the names the format's documentation fixes:
 *   lzwdecoding            the decoding loop
 *   read_code_lr           read one code, most significant bit first
 *   byte_stored_status/val the look-ahead byte that tells an empty file
 *   init_dictionary1/2     set-up of the dictionary at the start of a
 *                          decode / its reset at an initialization code
 *   remove_dictionary      release of the nodes at the end of a decode
 *   write_link             emission of a string by walking its nodes
 *   add_string             appending one entry
 *   complete_output        writing what is left when the end code comes
 *   index_dic              the next free code, the entry the next code makes
 *   index_dic_max          the table's capacity, 4096
 *   bit_counter_decoding   the width of the next code, 9 to 13
 *   initialization_code    256: empty the table, codes back to 9 bits
 *   end_information_code   257: the end of the data
 *   s_dic_link             one node: a string's last character and the
 *                          node of the string without it
 */
#ifndef DECOMPRIMA_INTERNAL_H
#define DECOMPRIMA_INTERNAL_H

#include "code_format.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

/* ---- Sizes. The fuzz build shrinks them so that inputs of a few KiB
   cross block refills, window slides and chain walks. ---- */

#ifndef DECOMPRIMA_INPUT_BLOCK_SIZE
#  define DECOMPRIMA_INPUT_BLOCK_SIZE (1u << 17)
#endif
#ifndef DECOMPRIMA_OUTPUT_WINDOW_SIZE
#  define DECOMPRIMA_OUTPUT_WINDOW_SIZE (1u << 20)
#endif
#ifndef DECOMPRIMA_OUTPUT_KEEP
#  define DECOMPRIMA_OUTPUT_KEEP (1u << 16)
#endif

/* ---- Fatal stop (decomprima.cpp). ---- */

constexpr const char message_invalid_code_file[] = "Fichier de codes invalide!\n";
constexpr const char message_dictionary_overflow[] = "Depassement de capacite du dictionary!\n";
constexpr int status_out_of_memory = 3;
constexpr int status_invalid_code_file = 4;
constexpr int status_dictionary_overflow = 5;

/*
 * The one way a decode fails: writes message (if not null) to stderr,
 * closes source_file, writes what the window holds up to output_position
 * and closes dest_file, and ends the process with status. A build that
 * defines DECOMPRIMA_INTERCEPT_FATAL_STOP (the in-process fuzzer and its
 * replay tests) hands control to decomprima_fatal_stop_hook() instead of
 * exiting; that hook must not return.
 */
[[noreturn]] void fatal_stop(int status, const char *message);

#ifdef DECOMPRIMA_INTERCEPT_FATAL_STOP
[[noreturn]] void decomprima_fatal_stop_hook(int status);
/* The in-process build takes its nodes from the harness, which recycles
   them instead of paying 4096 heap calls per decode. */
void *decomprima_node_alloc_hook(size_t size);
void decomprima_node_free_hook(void *node);
#endif

/* The hard paths, counted in the fuzz build so that its tests can show
   they are reached. */
#ifdef DECOMPRIMA_COUNT_EDGES
extern unsigned long edge_refills, edge_slides, edge_walks, edge_chunks;
#  define count_edge(counter) (++(counter))
#else
#  define count_edge(counter) ((void)0)
#endif

/* ---- Entry and decoding loop (decomprima.cpp). ---- */

/* The open code file and restored file of the current decode. */
extern FILE *source_file;
extern FILE *dest_file;

void lzwdecoding();

/* ---- Code reader (code_reader.cpp). ---- */

/* 1 from the look-ahead read until the reader takes that byte in, else
   0; byte_stored_val is the read's whole result, 0-255 or EOF. */
extern int32_t byte_stored_status;
extern int32_t byte_stored_val;

/* The code file is read in blocks of whatever one read() gives, never
   more than a code needs. input_block[input_position, input_end) has been
   read and not yet taken in; input_block[0] keeps the last byte taken in
   when a new block starts, and the data begin at 1. Every byte taken in
   passes through the block, the look-ahead byte and the FF bytes past the
   end too. input_at_end is set once the file has reported its end. The
   stream itself is unbuffered, so no byte hides in it. input_consumed
   bytes of the file come before input_block[1]. input_bit is the next
   unread bit, counted from bit 7 of input_block[0]; between codes the
   bytes from (input_bit >> 3) on are the ones not wholly taken. */
constexpr uint32_t input_block_size = DECOMPRIMA_INPUT_BLOCK_SIZE;
/* Room for an 8-byte load at any byte of the block. */
constexpr uint32_t input_slack = 8;
static_assert(input_block_size >= 16, "a block holds a code and the byte before it");
extern uint8_t input_block[input_block_size + input_slack];
extern uint32_t input_position;
extern uint32_t input_end;
extern uint64_t input_consumed;
extern bool input_at_end;
extern uint32_t input_bit;

/* Clears the reader for a new decode. */
void start_reading();
/* The look-ahead: reads the first byte; false for an empty code file. */
bool look_ahead();
/* How many of count codes of width bits, the first at bit, stand whole in
   the block, so that unpack_codes() may take them. */
inline uint32_t codes_in_block(uint32_t bit, uint32_t width, uint32_t count)
{
    /* A code needs at most two bytes beyond the one its first bit is in. */
    if (count == 0 || ((bit + (count - 1) * width) >> 3) + 3 <= input_end)
        return count;
    int64_t room = (static_cast<int64_t>(input_end) - 3) * 8 + 7 - bit;
    return room < 0 ? 0 : static_cast<uint32_t>(room / width) + 1;
}
/* The count codes of width bits from bit of bytes on (all there, see
   codes_in_block, and 8 bytes readable past the last) into codes, which
   has room for count rounded up to a multiple of 4 (what lands past count
   is garbage). */
void unpack_codes(uint16_t *codes, const uint8_t *bytes, uint32_t bit, uint32_t width,
                  uint32_t count);
/* The next code at bit_counter_decoding bits, from input_bit, which it
   moves on; takes in new bytes of the code file as it needs them. */
uint32_t read_code_lr();
/* Where in the code file the loop's bit of the block is, in bits. */
inline uint64_t reader_file_bit(uint32_t bit) { return input_consumed * 8 + bit - 8; }
/* Goes on reading at file bit file_bit, ahead of input_bit. */
void skip_reader_to(uint64_t file_bit);

/* ---- Output window (output_window.cpp). ---- */

/*
 * The restored bytes are gathered in output_window and written to
 * dest_file in large blocks. The window also serves the dictionary: every
 * entry's string once stood, contiguous, in the output, so an entry is
 * copied from there while those bytes are still in the window.
 *
 *   [0, 256)                        the 256 literal bytes, set up by
 *                                   start_window and never moved
 *   [output_window_start, output_written)   already in dest_file, kept as
 *                                   history for the dictionary
 *   [output_written, output_position)   restored, not yet written
 *   [output_position, end)          free
 *
 * Strings start at or before output_limit, so the output_slack bytes
 * after it take the longest string and the 15 bytes a chunked copy may
 * write past its end. When the window may not take what comes next,
 * slide_window() writes the pending bytes and moves the newest
 * output_keep bytes of history down to output_window_start; before it
 * does, the dictionary fills the nodes of the entries whose bytes leave.
 */
constexpr uint32_t output_window_start = 256;
constexpr uint32_t output_window_size = DECOMPRIMA_OUTPUT_WINDOW_SIZE;
constexpr uint32_t output_keep = DECOMPRIMA_OUTPUT_KEEP;
constexpr uint32_t output_slack = longest_string + 16;
constexpr uint32_t output_limit = output_window_size - output_slack;
/* The previous string, which the next entry extends, survives a slide. */
static_assert(output_keep >= longest_string, "a slide keeps the previous string");
static_assert(output_window_start + output_keep <= output_limit, "a slid window takes a string");
extern uint8_t output_window[output_window_size];
extern uint32_t output_position;
extern uint32_t output_written;

/* Where an entry's string stands in the window, as start << 12 | length.
   Once those bytes have left the window the start becomes span_gone, and
   the length stays. Window positions take 20 bits, lengths 12. */
extern uint32_t entry_span[index_dic_max];
constexpr uint32_t span_length_bits = 12;
constexpr uint32_t span_gone = (1u << (32 - span_length_bits)) - 1;
static_assert(output_limit < span_gone, "window positions fit below span_gone");
static_assert(longest_string < 1u << span_length_bits, "lengths fit in a span");

inline uint32_t make_span(uint32_t start, uint32_t length)
{
    return start << span_length_bits | length;
}
inline uint32_t span_start(uint32_t span) { return span >> span_length_bits; }
inline uint32_t span_length(uint32_t span) { return span & ((1u << span_length_bits) - 1); }
/* One compare: a start of span_gone is above every window position. */
inline bool span_in_window(uint32_t span) { return span < make_span(span_gone, 0); }
inline void set_span(uint32_t *spans, uint32_t code, uint32_t start, uint32_t length)
{
    spans[code] = make_span(start, length);
}

/* Copies a string that stands earlier in the window to dst, 16 bytes at
   a time. It may write up to 15 bytes past the string, into the free part
   of the window, where later strings overwrite them. The source ends at
   or before dst, so every byte of the string is read before anything is
   written over it; what a chunk reads beyond the string only lands in
   those spare bytes. */
inline void copy_string(uint8_t *dst, const uint8_t *src, uint32_t length)
{
    uint8_t chunk[16];
    std::memcpy(chunk, src, sizeof chunk);
    std::memcpy(dst, chunk, sizeof chunk);
    /* Most strings end within the first chunk. */
    if (length > sizeof chunk) {
        for (uint32_t done = sizeof chunk; done < length; done += sizeof chunk) {
            std::memcpy(chunk, src + done, sizeof chunk);
            std::memcpy(dst + done, chunk, sizeof chunk);
        }
    }
}

/* How many strings of at most longest bytes the window takes from
   position on before it must slide (0 when position is past the limit). */
inline uint32_t strings_window_takes(uint32_t position, uint32_t longest)
{
    return position > output_limit ? 0 : (output_limit - position) / longest + 1;
}

/* Clears the writer for a new decode. */
void start_writing();
/* The literal bytes at the start of window and their spans, and the
   control codes' spans, which say "not in the window" so that the decode
   step's one rare-path test also catches them. */
void start_tables(uint8_t *window, uint32_t *spans);
/* Writes the pending bytes, then length bytes restored elsewhere. */
void write_restored(const uint8_t *bytes, uint32_t length);
/* Writes the pending bytes, moves the history and the spans of the
   entries below entries down; returns by how many bytes every position in
   the window moved. */
uint32_t slide_window(uint32_t entries);
/* Writes what the window holds up to output_position to dest_file. */
void flush_output();
void complete_output();

/* ---- Dictionary (dictionary.cpp). ---- */

/* One dictionary node: a string is a chain of nodes from the entry back
   to a root (a literal node without predecessor); each node holds the
   last character of its string. */
typedef struct s_dic_link *p_dic_link;
typedef struct s_dic_link {
    uint32_t character;
    p_dic_link predecessor;
} t_dic_link;

/*
 * Between two codes of a decode (from init_dictionary1 to
 * remove_dictionary):
 *  - every slot holds its own node, allocated at set-up and reused across
 *    resets; slots 0-255 are roots whose character is their own code;
 *  - slots 258 to index_dic - 1 are the entries of this generation. Those
 *    below nodes_filled have their nodes written: each chain ends at a
 *    root after exactly as many nodes as the entry's span is long, so no
 *    chain loops. Those from nodes_filled on are only in the side tables
 *    (entry_span, entry_prefix) until fill_nodes() writes them, which it
 *    does before their bytes leave the window, the only time a chain is
 *    walked;
 *  - slots 256, 257 and nodes_filled to 4095 have no predecessor;
 *  - 258 <= nodes_filled <= index_dic <= index_dic_max, and
 *    bit_counter_decoding is the width of the next code: 9, one more as
 *    index_dic reaches 511, 1023, 2047 and 4095, never above 13.
 */
extern p_dic_link dictionary[index_dic_max];
extern uint32_t index_dic;
extern uint32_t nodes_filled;
extern uint8_t bit_counter_decoding;

/* The code whose string is the entry's string without its last byte (the
   node's predecessor, once filled). The code that makes entry e is the
   prefix of entry e + 1, so the decoding loop unpacks codes straight into
   entry_prefix[index_dic + 1 ...]; the slots past the table take what an
   unpacking writes beyond the last entry, and the code after a full table. */
extern uint16_t entry_prefix[index_dic_max + 4];

void init_dictionary1();
void init_dictionary2();
void remove_dictionary();
/* Writes the nodes of the entries from nodes_filled to index_dic - 1 from
   the side tables, while their strings stand in the window. */
void fill_nodes();
/* Appends entry code, whose string stands at start, length bytes. */
inline void add_string(uint32_t *spans, uint32_t code, uint32_t start, uint32_t length)
{
    set_span(spans, code, start, length);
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
/* Writes the string of entry code, length bytes, to dst by walking its
   nodes, and notes that it stands there now. */
void write_link(uint32_t code, uint8_t *dst, uint32_t length);

/* ---- Parallel decoding (parallel.cpp). ---- */

/* Starts workers for a large code file, after the opening initialization
   code; false when the decode stays on the loop alone. */
bool start_parallel();
/* At the start of the generation that opens at file bit start: whether a
   worker has restored it, and then its bytes, the file bit after the
   control code that closes it, and that code. The bytes stay valid until
   release_generation(). */
bool take_generation(uint64_t start, const uint8_t **bytes, uint32_t *length, uint64_t *end,
                     uint32_t *control);
void release_generation();
/* Ends the workers; also on a fatal stop. */
void stop_parallel();
/* A worker's decode of one generation that the scan has found: codes
   literal and string codes from bit of bytes on, then its control code,
   into window (output_window_size bytes, its tables set up by
   start_tables) from *position on, which it moves past the restored bytes.
   False, leaving the generation to the decoding loop, at an invalid code
   or when the window cannot hold the bytes. */
bool decode_generation(const uint8_t *bytes, uint32_t bit, uint32_t codes, uint8_t *window,
                       uint32_t *spans, uint16_t *prefixes, uint32_t *position);

#endif /* DECOMPRIMA_INTERNAL_H */
