/*
 * The decoder's parts, who writes what, and the names its format's
 * documentation fixes. Nothing of the decoder is exported: the library is
 * compiled with hidden visibility, so these names never meet a host's.
 *
 * A decode is one call of decomprima(), and data flows one way through it;
 * each part includes only the headers of the parts below it:
 *
 *   decomprima.cpp      entry, decoding loop and the fatal stop: the one
 *                       place where a decode ends; restore_code_file()
 *                       (restore.h), the same without the fatal stop
 *     -> parallel.cpp        workers that restore generations ahead of
 *                            the loop, for large code files: their start
 *                            and end, and why the result is the loop's
 *       -> scheduler.cpp     who takes which chunk: the workers' and the
 *                            loop's turns, the chunks the loop takes
 *         -> ring.cpp        the memory chunks go through: slots, windows,
 *                            and the work on one chunk
 *           -> scan.h        where a generation ends, without decoding it
 *     -> decode_step.h/.cpp  the generation decoder, the one loop over
 *                            codes (decode_generation_codes), which the
 *                            loop, the workers and salvage drive, each with
 *                            a source of codes of its own; and the step
 *                            for every kind of code, which reports faults
 *                            and never acts on them
 *       -> code_reader.cpp   codes out of the code file (source_file)
 *       -> dictionary.cpp    the table of strings the codes stand for
 *         -> output_window.cpp   restored bytes, kept as history, then
 *                                written to the restored file (dest_file)
 *   code_format.h       the format's facts, which every part uses
 *   build_hooks.h       what the test builds change: the fatal stop's and
 *                       the nodes' hooks, the counters of the hard paths
 *
 * The parts compile as one translation unit (decoder.cpp), so that the
 * decoding loop has the reader, the dictionary and the window inlined.
 * salvage.cpp, the command-line tool's salvage (never the library's), is
 * another such unit: the parts below decomprima.cpp and the threaded
 * ones, and the search that goes on after a fault. tool_decoder.cpp is
 * both, for the command-line tool. statuses.h holds the statuses and their texts.
 *
 * Who writes which process-wide variable (others only read it):
 *
 *   decomprima.cpp     source_file and dest_file (opened and closed here;
 *                      the reader reads the one, the window writes the
 *                      other); and, while a generation is decoded,
 *                      input_bit, index_dic, bit_counter_decoding and
 *                      output_position, which the loop keeps in locals and
 *                      stores back (store_state) before any function that
 *                      reads them runs
 *   parallel.cpp       the workers' threads (workers, worker_count,
 *                      threaded)
 *   scheduler.cpp      the chunks' cursors and the slots' states, under
 *                      ring_lock (scheduler.h says which)
 *   ring.cpp           the ring's mapping, slots and windows; a slot's
 *                      contents through its holder; the workers write the
 *                      chunks they restored into a regular restored file,
 *                      at the offsets the loop gives (pwrite on dest_file's
 *                      descriptor, write_chunk)
 *   decode_step        only the tables it is handed: a window, its spans
 *                      and prefixes
 *   code_reader.cpp    byte_stored_status, byte_stored_val, input_block,
 *                      input_position, input_end, input_consumed,
 *                      input_at_end, input_bit, and a code file's bytes
 *                      held in memory (memory_bytes and its bounds)
 *   dictionary.cpp     dictionary and its nodes, index_dic, nodes_filled,
 *                      bit_counter_decoding, entry_prefix (which the loop's
 *                      code unpacking also fills, see there)
 *   output_window.cpp  output_window, output_position, output_written,
 *                      output_offset, output_write_error, output_boundary,
 *                      entry_span (also through the decode step, for the
 *                      loop's tables)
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
/* The parts' own headers hold their declarations; build_hooks.h the test
   builds' hooks and counters. */
#endif /* DECOMPRIMA_INTERNAL_H */
