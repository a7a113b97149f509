/*
 * The threaded decode's ring: the memory that chunks of the code file go
 * through, and what is done to one chunk. A slot holds a chunk of
 * consecutive generations (the code file's bytes and where each
 * generation starts and ends); a window, lent to the thread that restores
 * the chunk, holds its restored bytes and their tables.
 *
 * The ring owns and writes: the one mapping of the slots and the windows
 * (ring_mapping, ring_mapped, ring_slots; slots, slot_count and windows
 * point into it), and which windows each thread has free (free_windows,
 * free_count); all of it under ring_lock. Which slot holds which chunk,
 * and who holds a slot, is the scheduler's (scheduler.h): a slot's state
 * changes under ring_lock, by the scheduler; a slot's contents are written
 * by its holder alone, without the lock (fill_chunk, restore_chunk,
 * write_chunk below).
 */
#ifndef DECOMPRIMA_RING_H
#define DECOMPRIMA_RING_H

#if !defined(_WIN32)

#  include "code_format.h"
#  include "code_reader.h"
#  include "output_window.h"

#  include <pthread.h>

#  include <cstdint>

/* Threads in all, the loop's own included. */
constexpr int threads_max = 8;
/* Generations are small (a full table restores a few KB of text), so they go
   to the threads in chunks of consecutive ones, for the hand-over, the
   reads and the writes to cost little beside the decoding. A chunk takes
   generations until it holds enough code bytes to restore about half a
   window, judged by what the chunk restored last gave per code byte,
   within these bounds (the first chunks take the least): a window must
   hold a chunk's bytes. Smaller chunks cost more hand-overs than they
   save, and larger ones hold the loop back on highly repetitive data
   (threaded rows of decomprima_bench decode). The fuzz build shrinks them,
   so that its inputs of a few KiB go through several chunks. */
#  ifndef DECOMPRIMA_CHUNK_SIZE
#    define DECOMPRIMA_CHUNK_SIZE (1u << 16)
#  endif
constexpr uint32_t chunk_input_least = DECOMPRIMA_CHUNK_SIZE;
constexpr uint32_t chunk_input_most = 4 * chunk_input_least;
constexpr uint32_t chunk_restored_aim = (output_window_size - output_window_start) / 2;
constexpr uint32_t chunk_generations_max = 1024;
/* A generation's codes and its control code, at most 13 bits each. */
constexpr uint32_t generation_bytes_max =
    ((generation_codes_max + 1) * bit_counter_max_decoding + 7) / 8 + 2;
constexpr uint32_t chunk_input_max = chunk_input_most + generation_bytes_max;
/* Chunks scanned or restored ahead of the loop, per thread, each with a
   window: three keep the threads as busy as four did, and each more costs
   a window's memory (decode's threaded rows and peak-memory column); the
   windows are in 2 MiB pages (see make_ring). */
#  ifndef DECOMPRIMA_CHUNKS_PER_THREAD
#    define DECOMPRIMA_CHUNKS_PER_THREAD 3
#  endif
constexpr uint32_t chunks_per_thread = DECOMPRIMA_CHUNKS_PER_THREAD;
constexpr uint32_t slots_max = threads_max * chunks_per_thread;

/* Who holds a slot of the ring, and what it holds. */
enum slot_state {
    slot_free,      /* nobody: the scan fills it next */
    slot_scanning,  /* the scan fills it */
    slot_scanned,   /* a chunk, waiting for a thread to restore it */
    slot_restoring, /* a thread restores it into its window */
    slot_restored,  /* restored as far as it goes: the loop may read it */
    slot_handed,    /* taken by the loop, for its thread to write */
    slot_writing,   /* a thread writes it into the restored file */
};

/* A window a chunk is restored into, and its tables. As many as slots, but
   not a slot's own: each thread keeps the windows it used and lends itself
   the one it freed last, whose lines its core has just written, or read to
   write them out. Windows taken in the ring's turn came round again only
   after the chunks between them and the restored file's pages had pushed
   them out of the caches, so restoring into them paid those misses
   (threaded rows of decomprima_bench decode). */
struct s_window {
    uint32_t spans[index_dic_max];
    uint16_t prefixes[index_dic_max + 4];
    uint8_t *bytes; /* output_window_size bytes */
    /* The bytes below this are mapped already (see populate_window). */
    uint32_t populated;
    /* The thread whose free windows it goes back to. */
    int owner;
};

/* One slot: a chunk of consecutive generations of the code file, and what
   a thread restored of them. Its holder (see slot_state) alone writes it. */
struct alignas(4096) s_chunk {
    /* The code file's bytes from first_byte on, first and on pages of their
       own, so that they are mapped only as far as chunks have used them. */
    uint8_t input[chunk_input_max + input_slack];
    slot_state state;
    uint64_t sequence; /* its number in the decode, for the probe */
    uint32_t generations;
    uint64_t first_byte; /* file byte of input[0] */
    /* Per generation: where it starts (the file bit after its opening
       initialization code), its literal and string codes, and the control
       code that closes it; ends[i] is where the next one starts. */
    uint64_t starts[chunk_generations_max];
    uint64_t ends[chunk_generations_max];
    uint16_t codes[chunk_generations_max];
    uint16_t controls[chunk_generations_max];
    /* The first restored generations, all of them unless one could not
       be, and their bytes, from window->bytes[output_window_start] on. */
    uint32_t restored;
    uint32_t restored_end;
    /* Lent from the restorer's windows while the chunk is restored, taken
       and written (take_window), else null. */
    s_window *window;
    /* Who restored it: 0 the loop, else the worker's number. */
    int restorer;
    /* Handed: where its bytes go in the restored file. */
    uint64_t write_offset;
    /* input's bytes below this are mapped already (see fill_chunk). */
    uint32_t input_populated;
};

/* The lock of the ring and of the scheduler's variables, and the
   condition every change of them is broadcast on. */
extern pthread_mutex_t ring_lock;
extern pthread_cond_t ring_changed;

/* Under ring_lock: the slots of the decode that has the ring (null when
   none has), slot_count of them. */
extern s_chunk *slots;
extern uint32_t slot_count;

/* Under ring_lock: gives a decode of threads threads the ring, every slot
   free and every window free, as many to each thread; false, with no
   ring, where the memory cannot be had. */
bool make_ring(int threads);
/* Under ring_lock: takes the ring from the decode (its memory stays for
   the next, see make_ring). */
void release_slots();

/* The slot of chunk number chunk. */
inline s_chunk *slot_of(uint64_t chunk) { return &slots[chunk % slot_count]; }
/* Under ring_lock: lends thread self a window for chunk, its own last
   freed if it has one, else the one another thread freed longest ago. */
void take_window(s_chunk *chunk, int self);
/* Under ring_lock: frees chunk's slot, and its window if it has one. */
void free_slot(s_chunk *chunk);

/* Where the scan of the code file stands, which the scheduler keeps. */
struct scan_cursor {
    /* The next generation's start. */
    uint64_t start;
    /* Literal and string codes of the generation scanned last. */
    uint32_t last_codes;
    /* Where the scan stopped, when it may not go on (see fill_chunk). */
    uint64_t stopped_at;
};

/* By the holder of chunk's slot: reads the code file into it and scans its
   generations from scan->start on, up to size bytes of codes (and the
   generation that crosses them), moving scan past them; false when there
   is none to scan. more says whether the scan may go on after it; where
   it may not, scan->stopped_at says where it stopped. */
bool fill_chunk(s_chunk *chunk, scan_cursor *scan, uint32_t size, bool *more);
/* By the holder of chunk's slot: restores its generations into its
   window, as far as they go; lately: the bytes the last chunk restored,
   to map the window ahead of them. */
void restore_chunk(s_chunk *chunk, uint32_t lately);
/* By the holder of a handed chunk's slot: writes its bytes, the next in
   the restored file; 0 or an errno value. */
int write_chunk(const s_chunk *chunk);

#endif /* !_WIN32 */

#endif /* DECOMPRIMA_RING_H */
