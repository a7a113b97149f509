/*
 * The threaded decode's scheduler: who takes which chunk. Chunk number i
 * of a decode lives in slot i % slot_count of the ring (ring.h); the
 * scheduler decides which thread scans, restores or writes which chunk,
 * and which chunk the decoding loop takes (take_generation, parallel.h).
 * The loop and the workers alike pick their next piece of work with the
 * same function (help, scheduler.cpp).
 *
 * It owns and writes, under ring_lock: the chunks' cursors (loop_chunk,
 * scan_chunk, handed_from), the loop's passing and handing, the states of
 * the slots, whether the scan goes on and where (but while a slot is
 * filled, its holder moves the scan's position, see scheduler.cpp), the
 * sizes of the next chunks (restored_lately), workers_stopping (and, in
 * a build that keeps its workers, workers_parked and workers_leaving),
 * threads_restored_fd and threads_write_error (which forget_write_error
 * clears between decodes, when no worker runs, without the lock).
 */
#ifndef DECOMPRIMA_SCHEDULER_H
#define DECOMPRIMA_SCHEDULER_H

#if !defined(_WIN32)

#  include "parallel_probe.h"

#  include <cstdint>

#  ifdef DECOMPRIMA_PARALLEL_PROBE
/* What the tests see of the threads (parallel_probe.h). */
extern parallel_probe probe;
#    define probe_count(counter) (++probe.counter)
#    define probe_add(counter, n) (probe.counter += (n))
#    define probe_call(hook, ...) (probe.hook != nullptr ? probe.hook(__VA_ARGS__) : (void)0)
#  else
#    define probe_count(counter) ((void)0)
#    define probe_add(counter, n) ((void)0)
#    define probe_call(hook, ...) ((void)0)
#  endif

/* Under ring_lock: set to end the workers (see work). */
extern bool workers_stopping;
#  ifdef DECOMPRIMA_KEEP_WORKERS
/* Under ring_lock, in a build that keeps its workers from one decode to
   the next (parallel.cpp): how many wait for the next decode, and whether
   they are to end instead. */
extern int workers_parked;
extern bool workers_leaving;
#  endif
/* Under ring_lock: the restored file, when it is a regular one that the
   workers write their chunks into, else -1; the first of their writes
   that failed (0: none). */
extern int threads_restored_fd;
extern int threads_write_error;

/* At the start of every decode, threaded or not, while no worker runs
   (none started, or every one parked): forgets the write error of the
   decode before. */
void forget_write_error();
/* Under ring_lock: a decode's schedule from its start, the loop having
   read the code file's opening initialization code. */
void start_schedule();
/* Under ring_lock: returns once every handed chunk is written, so that
   the loop may write again; busy, the loop helps meanwhile (see there). */
void settle_handed(bool busy);
/* A worker's life: helps until workers_stopping (then, where workers are
   kept, waits for the next decode); number points to its number. */
void *work(void *number);

#endif /* !_WIN32 */

#endif /* DECOMPRIMA_SCHEDULER_H */
