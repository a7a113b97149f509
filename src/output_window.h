/*
 * Output window and writer: gathers the restored bytes, keeps the newest
 * of them as the history that strings are copied from, knows where each
 * entry's string stands in it (the spans), and writes the bytes to
 * dest_file, which decomprima() opens and closes.
 */
#ifndef DECOMPRIMA_OUTPUT_WINDOW_H
#define DECOMPRIMA_OUTPUT_WINDOW_H

#include "code_format.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

/* The fuzz build shrinks the window and its history so that inputs of a
   few KiB cross slides and walks of strings that left it. */
#ifndef DECOMPRIMA_OUTPUT_WINDOW_SIZE
#  define DECOMPRIMA_OUTPUT_WINDOW_SIZE (1u << 20)
#endif
#ifndef DECOMPRIMA_OUTPUT_KEEP
#  define DECOMPRIMA_OUTPUT_KEEP (1u << 16)
#endif

/* The open restored file of the current decode. */
extern FILE *dest_file;

/*
 * The restored bytes are gathered in output_window and written to
 * dest_file in large blocks. The window also serves the dictionary: every
 * entry's string once stood, contiguous, in the output, so an entry is
 * copied from there while those bytes are still in the window.
 *
 *   [0, 256)                        the 256 literal bytes, set up by
 *                                   start_tables and never moved
 *   [output_window_start, output_written)   already in dest_file, kept as
 *                                   history for the dictionary
 *   [output_written, output_position)   restored, not yet written
 *   [output_position, end)          free
 *
 * Strings start at or before output_limit, so the output_slack bytes
 * after it take the longest string and the 15 bytes a chunked copy may
 * write past its end. When the window may not take what comes next,
 * slide_window() writes the pending bytes, but those past the last
 * 64 KiB boundary of the restored file that the kept bytes hold, and
 * moves the newest output_keep bytes down to output_window_start; before
 * it does, the dictionary fills the nodes of the entries whose bytes
 * leave.
 */
constexpr uint32_t output_window_start = 256;
constexpr uint32_t output_window_size = DECOMPRIMA_OUTPUT_WINDOW_SIZE;
constexpr uint32_t output_keep = DECOMPRIMA_OUTPUT_KEEP;
constexpr uint32_t output_slack = longest_string + 16;
constexpr uint32_t output_limit = output_window_size - output_slack;
/* The previous string, which the next entry extends, survives a slide. */
static_assert(output_keep >= longest_string, "a slide keeps the previous string");
static_assert(output_window_start + output_keep <= output_limit, "a slid window takes a string");
/* The window: output_window_size bytes, in this library's own memory or,
   for large restores, in a 2 MiB page of their own (see back_window). */
extern uint8_t *output_window;
extern uint32_t output_position;
extern uint32_t output_written;
/* Where in the restored file the byte at output_written goes: the bytes
   written so far, and those a thread writes in the loop's place (see
   skip_restored). */
extern uint64_t output_offset;
/* A seek past bytes a thread writes, or a write at an offset, that
   failed, which the stream's error indicator does not show: 0 or its
   errno. */
extern int output_write_error;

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

/* Copies length (more than 64) bytes from src to dst, where src + length
   <= dst, writing nothing past dst + length. */
void copy_long_string(uint8_t *dst, const uint8_t *src, uint32_t length);
/* Whether this processor takes copy_long_string's 32-byte moves. Set once,
   when the library is loaded. */
extern bool wide_copies;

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
        /* Long strings (runs restore strings of up to 4 KiB one after
           another) are bound by the stores: 16 bytes a store copy them at
           half the speed 32 do. */
        if (length > 64 && wide_copies) {
            copy_long_string(dst, src, length);
            return;
        }
        for (uint32_t done = sizeof chunk; done < length; done += sizeof chunk) {
            std::memcpy(chunk, src + done, sizeof chunk);
            std::memcpy(dst + done, chunk, sizeof chunk);
        }
    }
}

/* How many strings of at most longest bytes the window takes from
   position on before it must slide, or before the loop must call
   pass_boundary() (0 when position is past limit). */
inline uint32_t strings_window_takes(uint32_t position, uint32_t longest,
                                     uint32_t limit = output_limit)
{
    return position > limit ? 0 : (limit - position) / longest + 1;
}

/* Where the decoding loop's strings start at the latest before it calls
   pass_boundary(): below output_limit while the window is not yet backed
   by memory all through (see pass_boundary). */
extern uint32_t output_boundary;
/* The loop is about to restore strings past output_boundary: true once
   the window takes them (output_boundary moved on), false when it must
   slide first. */
bool pass_boundary();
/* Backs [start, start + size) with memory now, where the system can: on a
   virtual machine the first touch of each page traps to the hypervisor,
   which populating ahead does once per range (decomprima_bench fresh). */
void populate(void *start, size_t size);
/* The system's large pages, where it has them (see map_large_pages). */
constexpr size_t large_page = 2u << 20;
/* size bytes (whole 4 KiB pages) from a large page's boundary, asked to be
   kept in large pages (a plain mapping where the system has none), or null
   if they cannot be mapped; *large: whether the system took the ask.
   munmap(result, size) gives them back. */
#if !defined(_WIN32)
void *map_large_pages(size_t size, bool *large);
#endif

/* Before a decode touches the window: the first decode of a process, from
   a code file of code_bytes (0: not a regular file, or no page wanted),
   moves the window to a 2 MiB page of its own where the system has them,
   for good. */
void back_window(uint64_t code_bytes);
/* Gives that page back, at unload, when no decode runs. */
void release_window();
/* Clears the writer for a new decode, with no watcher. */
void start_writing();
/* A watcher of the restored bytes: called with every byte, in file order,
   as it goes out, by whichever thread writes it (the loop, or a worker
   writing its chunk), one call at a time. The tools hash the bytes so. */
using restored_watcher = void(void *context, const uint8_t *bytes, size_t length);
void watch_restored(restored_watcher *watcher, void *context);
/* The literal bytes at the start of window and their spans, and the
   control codes' spans, which say "not in the window" so that the decode
   step's one rare-path test also catches them. */
void start_tables(uint8_t *window, uint32_t *spans);
/* A threaded decode into a regular file: from now on every write goes at
   its offset of fd, in file order, each up to a multiple of
   write_alignment of the file, the bytes past it carried to the next
   (see write_in_order); flush_output() writes the carried bytes. */
void write_at_offsets(int fd);
/* Writes length bytes at offset of the restored file, the next bytes in
   file order after those written before (through write_at_offsets' fd);
   0 or the errno of a write that failed. */
int write_in_order(const uint8_t *bytes, uint32_t length, uint64_t offset);
/* Where the next write in order, of bytes at offset, starts: before them
   by the bytes carried. */
uint64_t write_start(uint64_t offset);
/* Writes the pending bytes, then length bytes restored elsewhere. */
void write_restored(const uint8_t *bytes, uint32_t length);
/* Writes the pending bytes, then leaves room for length bytes that a
   thread writes into the restored file itself, at output_offset. */
void skip_restored(uint32_t length);
/* The file offset of the byte at position in the window. */
inline uint64_t output_offset_of(uint32_t position)
{
    return output_offset + (position - output_written);
}
/* Writes the pending bytes (but those past the boundary, see above),
   moves the history and the spans of the entries below entries down;
   returns by how many bytes every position in the window moved. */
uint32_t slide_window(uint32_t entries);
/* Writes what the window holds up to output_position to dest_file, and
   the bytes carried (see write_at_offsets): the restored file then holds
   every byte restored. */
void flush_output();
void complete_output();

#endif /* DECOMPRIMA_OUTPUT_WINDOW_H */
