/*
 * The threaded decode's probe, for the test suite alone: a variant of the
 * library built with DECOMPRIMA_PARALLEL_PROBE exports
 * decomprima_parallel_probe() beside decomprima(), so that tests can see
 * what the threads did (the shipped library's results are the loop's
 * whatever the threads do, so its outputs cannot show it), hold a thread
 * back at a chosen chunk, and call the scan's pure functions (scan.h). The shipped
 * library has none of it.
 */
#ifndef DECOMPRIMA_PARALLEL_PROBE_H
#define DECOMPRIMA_PARALLEL_PROBE_H

#include <cstdint>

/* Why the loop is about to wait for a thread that restores a chunk. */
enum parallel_wait {
    /* The chunk the loop reaches next. */
    wait_for_next_chunk,
    /* A chunk the loop decoded itself, whose slot is freed only once the
       thread is done with it. */
    wait_for_passed_chunk,
    /* A chunk about to be dropped, its start not the loop's position. */
    wait_for_dropped_chunk,
};

struct parallel_probe {
    /* Counted since the library was loaded; a test reads them after a
       decode, from the thread that called decomprima(). */
    unsigned long threads_started;
    unsigned long chunks_taken;
    /* The restored bytes of the chunks taken. */
    unsigned long long bytes_taken;
    unsigned long waits[3]; /* by parallel_wait */
    unsigned long chunks_dropped;
    unsigned long scans_restarted;
    /* Chunks whose bytes a worker wrote into the restored file. */
    unsigned long chunks_written_by_threads;

    /* Set by a test, called when not null. restoring: a worker thread is
       about to restore chunk number sequence (counted from 0 in each
       decode), whose first generation opens at file bit first_start; it
       may hold the thread back. waiting: the loop, holding the ring's
       lock, is about to wait for the thread that restores chunk sequence. */
    void (*restoring)(uint64_t sequence, uint64_t first_start);
    void (*waiting)(uint64_t sequence, parallel_wait why);
    /* A thread is about to write chunk sequence's bytes, its write
       starting at offset of the restored file (the bytes carried from the
       write before it first, see write_in_order). */
    void (*writing)(uint64_t sequence, uint64_t offset);
    /* The loop restores no chunk itself, so that a test decides which
       thread restores which. */
    bool loop_leaves_chunks;

    /* The scan's pure functions (scan.h): the threads' two, and salvage's
       scan, which holds codes in range and returns how it ended (scan_end:
       0 closed, 1 enough, 2 broken). */
    bool (*scan_generation)(const uint8_t *bytes, uint64_t available_bits, uint32_t &bit,
                            uint32_t &codes, uint32_t &control);
    bool (*predict_generation)(const uint8_t *bytes, uint64_t available_bits, uint32_t codes,
                               uint32_t &bit, uint32_t &control);
    int (*scan_in_range)(const uint8_t *bytes, uint64_t available_bits, uint32_t &bit,
                         uint32_t &codes, uint32_t &control, uint32_t budget);
};

typedef parallel_probe *(*decomprima_parallel_probe_fn)();

#endif /* DECOMPRIMA_PARALLEL_PROBE_H */
