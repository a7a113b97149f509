/*
 * Output window and writer. It writes only its own variables and
 * dest_file.
 */
#include "output_window.h"

#include "build_hooks.h"

#include <cerrno>

FILE *dest_file;
uint8_t output_window[output_window_size];
uint32_t output_position;
uint32_t output_written;
uint64_t output_offset;
int output_seek_error;
uint32_t entry_span[index_dic_max];

#ifdef DECOMPRIMA_COUNT_EDGES
unsigned long edge_slides;
#endif

void start_writing()
{
    output_position = output_written = output_window_start;
    output_offset = 0;
    output_seek_error = 0;
}

void start_tables(uint8_t *window, uint32_t *spans)
{
    /* A literal's string is its byte, kept below the window's output. */
    static_assert(output_window_start == initialization_code, "one byte per literal code");
    for (uint32_t code = 0; code < initialization_code; code++) {
        window[code] = static_cast<uint8_t>(code);
        spans[code] = make_span(code, 1);
    }
    spans[initialization_code] = make_span(span_gone, 0);
    spans[end_information_code] = make_span(span_gone, 0);
}

void write_restored(const uint8_t *bytes, uint32_t length)
{
    flush_output();
    if (length > 0)
        fwrite(bytes, 1, length, dest_file);
    output_offset += length;
}

void skip_restored(uint32_t length)
{
    flush_output();
#if defined(_WIN32)
    int failed = _fseeki64(dest_file, length, SEEK_CUR);
#else
    int failed = fseeko(dest_file, length, SEEK_CUR);
#endif
    if (failed != 0 && output_seek_error == 0)
        output_seek_error = errno != 0 ? errno : EIO;
    output_offset += length;
}

/* Write errors are collected by the stream and checked when the file is
   closed. */
void flush_output()
{
    if (output_position > output_written)
        fwrite(output_window + output_written, 1, output_position - output_written, dest_file);
    output_offset += output_position - output_written;
    output_written = output_position;
}

uint32_t slide_window(uint32_t entries)
{
    count_edge(edge_slides);
    flush_output();
    uint32_t history = output_position - output_window_start;
    uint32_t keep = history < output_keep ? history : output_keep;
    uint32_t shift = history - keep;
    std::memmove(output_window + output_window_start, output_window + output_window_start + shift,
                 keep);
    output_position -= shift;
    output_written = output_position;

    /* Every entry's string moved down with the window, and those now
       below its start have left it (their length stays: the entry made
       from one still needs it). The entries from entries on are free and
       are written before they are read. */
    for (uint32_t code = first_entry; code < entries; code++) {
        uint32_t span = entry_span[code];
        if (!span_in_window(span))
            continue;
        entry_span[code] = span_start(span) >= output_window_start + shift
                               ? span - make_span(shift, 0)
                               : make_span(span_gone, span_length(span));
    }
    return shift;
}

/* Symbols are 8 bits wide, so no bits are ever pending: only the bytes
   still in the window remain to be written. */
void complete_output() { flush_output(); }
