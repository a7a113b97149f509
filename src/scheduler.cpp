/*
 * The threaded decode's scheduler (scheduler.h): which thread scans,
 * restores or writes which chunk of the ring, and which chunks the
 * decoding loop takes, passes or drops. Why what the loop takes is what it
 * would have decoded itself is argued at the top of parallel.cpp.
 *
 * Owns and writes the variables below, each with who holds it; a slot's
 * state (ring.h), which only the scheduler changes, under ring_lock.
 */
#include "scheduler.h"

#if !defined(_WIN32)

#  include "build_hooks.h"
#  include "parallel.h"
#  include "ring.h"

#  ifdef DECOMPRIMA_PARALLEL_PROBE
parallel_probe probe;
#  endif

#  ifdef DECOMPRIMA_COUNT_EDGES
unsigned long edge_chunks;
#  endif

/* Under ring_lock, as every variable below but the scan's position. */
bool workers_stopping;
#  ifdef DECOMPRIMA_KEEP_WORKERS
int workers_parked;
bool workers_leaving;
#  endif
int threads_restored_fd;
int threads_write_error;

/*
 * The hand-over. Chunk number i lives in slot_of(i). Chunks [loop_chunk,
 * scan_chunk) are held, in file order, each one starting where the one
 * before ends; loop_chunk is the one the loop reaches next. Every other
 * slot is free, but the one the scan may be filling, scan_chunk's, and
 * those behind loop_chunk that are handed or being written. The loop frees
 * loop_chunk's slot once it has written the chunk's bytes, or, when it
 * decodes the chunk itself (passing), once it is at passing_until, the
 * chunk's end, and no thread restores it. A chunk a worker restored whole
 * goes, once the loop has taken it, back to that worker, which writes its
 * bytes where the loop left room for them and frees the slot: the bytes
 * are still in that core's caches, and the loop, which writes everything
 * else, is spared the copy (see handed_from for the order of the writes).
 */
static uint64_t loop_chunk, scan_chunk;
static bool passing;
static uint64_t passing_until;
/* Handed chunks: [handed_from, loop_chunk), written in this order, one at
   a time, so that the restored file only ever grows at its end, as the
   loop alone would have written it (a reader following it sees no
   hole). They exist only while the loop takes handed chunks one after
   the other: before it writes anything itself, it settles them
   (settle_handed). handing: the chunk the loop has just taken is one. */
static uint64_t handed_from;
static bool handing;
/* Whether the last restore a thread finished went through its whole chunk.
   While it did not (long strings, as in runs of one byte, which no
   thread's window holds), the loop does not wait for a chunk still being
   restored, but decodes it itself. */
static bool restores_whole;
/* Bytes of the last chunk restored, and the code bytes they came from:
   the next chunk's size (chunk_size_after) and how far its window is
   mapped ahead (restore_chunk). */
static uint32_t restored_lately;
static uint32_t restored_lately_from;

/* The scan: the holder of scan_chunk's slot reads the code file from
   scanner.start, the next generation's start, into the slot (fill_chunk),
   and alone moves its position (start, last_codes, stopped_at) while it
   holds the slot; the position changes under ring_lock otherwise, when no
   slot is being filled. Once the scan stops (scan_going false: an end
   code, or a generation it must leave to the loop, at scanner.stopped_at),
   it starts again from the loop's position when the loop is beyond that
   point and no chunk is left. */
static scan_cursor scanner;
static bool scan_going;

/* The scan, from the generation that opens at file bit start on, with
   nothing read or foreseen yet. */
static void start_scan(uint64_t start)
{
    scanner.start = start;
    scan_going = true;
    scanner.stopped_at = 0;
    scanner.last_codes = 0;
}

void forget_write_error() { threads_write_error = 0; }

void start_schedule()
{
    threads_restored_fd = -1;
    restored_lately = 0;
    restored_lately_from = 0;
    loop_chunk = scan_chunk = 0;
    passing = false;
    handed_from = 0;
    handing = false;
    restores_whole = true;
    /* The loop has read the opening initialization code, at 9 bits. */
    start_scan(bit_counter_min_decoding);
}

/* How many bytes of codes the next chunk takes (see chunk_restored_aim). */
static uint32_t chunk_size_after(uint32_t restored, uint32_t from)
{
    if (restored == 0 || from == 0)
        return chunk_input_least;
    const uint64_t size = static_cast<uint64_t>(chunk_restored_aim) * from / restored;
    return size < chunk_input_least  ? chunk_input_least
           : size > chunk_input_most ? chunk_input_most
                                     : static_cast<uint32_t>(size);
}

/* With ring_lock held (released while it writes): writes the oldest
   handed chunk, if no write is under way and it is one thread self
   restored or anyone may write it (any). False when there is none. */
static bool write_handed(int self, bool any)
{
    if (handed_from == loop_chunk)
        return false;
    s_chunk *chunk = slot_of(handed_from);
    if (chunk->state == slot_writing || (chunk->restorer != self && !any))
        return false;
    chunk->state = slot_writing;
    pthread_mutex_unlock(&ring_lock);
    probe_call(writing, chunk->sequence, write_start(chunk->write_offset));
    int error = write_chunk(chunk);
    pthread_mutex_lock(&ring_lock);
    if (error != 0 && threads_write_error == 0)
        threads_write_error = error;
    free_slot(chunk);
    handed_from++;
    probe_count(chunks_written_by_threads);
    pthread_cond_broadcast(&ring_changed);
    return true;
}

/* With ring_lock held (released while it restores): thread self restores
   chunk, which the scan has filled. */
static void restore_scanned(s_chunk *chunk, int self)
{
    chunk->state = slot_restoring;
    chunk->restorer = self;
    take_window(chunk, self);
    const uint32_t lately = restored_lately;
    /* A loop waiting for this chunk may now pass it instead. */
    pthread_cond_broadcast(&ring_changed);
    pthread_mutex_unlock(&ring_lock);
    if (self != 0)
        probe_call(restoring, chunk->sequence, chunk->starts[0]);
    restore_chunk(chunk, lately);
    pthread_mutex_lock(&ring_lock);
    chunk->state = slot_restored;
    restored_lately = chunk->restored_end - output_window_start;
    restored_lately_from =
        chunk->restored == 0
            ? 0
            : static_cast<uint32_t>((chunk->ends[chunk->restored - 1] - chunk->starts[0]) / 8);
    restores_whole = chunk->restored == chunk->generations;
    pthread_cond_broadcast(&ring_changed);
}

/* With ring_lock held (released while it scans): the scan fills chunk,
   scan_chunk's slot, which is free. */
static void scan_next(s_chunk *chunk)
{
    chunk->state = slot_scanning;
    chunk->sequence = scan_chunk;
    const uint32_t size = chunk_size_after(restored_lately, restored_lately_from);
    pthread_mutex_unlock(&ring_lock);
    bool more;
    bool found = fill_chunk(chunk, &scanner, size, &more);
    pthread_mutex_lock(&ring_lock);
    chunk->state = found ? slot_scanned : slot_free;
    if (found)
        scan_chunk++;
    scan_going = more;
    pthread_cond_broadcast(&ring_changed);
}

/* One piece of work for thread self (0 the loop), with ring_lock held
   (released while it works): write a handed chunk it restored, else
   restore the oldest chunk scanned, else scan the next one while the ring
   has room, else write anyone's handed chunk. False when there is nothing
   to do. */
static bool help(int self)
{
    if (write_handed(self, false))
        return true;
    for (uint64_t i = loop_chunk; i < scan_chunk; i++) {
        s_chunk *chunk = slot_of(i);
#  ifdef DECOMPRIMA_PARALLEL_PROBE
        if (self == 0 && probe.loop_leaves_chunks)
            break;
#  endif
        if (chunk->state == slot_scanned) {
            restore_scanned(chunk, self);
            return true;
        }
    }
    s_chunk *chunk = slot_of(scan_chunk);
    if (!scan_going || scan_chunk - loop_chunk == slot_count || chunk->state != slot_free)
        return write_handed(self, true);
    scan_next(chunk);
    return true;
}

/* Busy, the loop restores or scans meanwhile and writes a thread's chunk
   itself only when nothing else is left: the restorer writes its chunk
   from its own cache, and the window, lent to it again next (take_window),
   stays there; the loop writing them first paid the other core's cache
   misses (threaded rows of decode). Not busy where the chunks ahead are
   about to be dropped, or the threads are gone. */
void settle_handed(bool busy)
{
    while (handed_from != loop_chunk) {
        if (!(busy ? help(0) : write_handed(0, true)))
            pthread_cond_wait(&ring_changed, &ring_lock);
    }
}

void *work(void *number)
{
    const int self = *static_cast<int *>(number);
    pthread_mutex_lock(&ring_lock);
    for (;;) {
        while (!workers_stopping) {
            if (!help(self))
                pthread_cond_wait(&ring_changed, &ring_lock);
        }
#  ifdef DECOMPRIMA_KEEP_WORKERS
        /* Parked until the next decode, holding nothing. */
        workers_parked++;
        pthread_cond_broadcast(&ring_changed);
        while (workers_stopping && !workers_leaving)
            pthread_cond_wait(&ring_changed, &ring_lock);
        workers_parked--;
        if (!workers_leaving)
            continue;
#  endif
        break;
    }
    pthread_mutex_unlock(&ring_lock);
    return nullptr;
}

/* Waits, with ring_lock held, until no thread restores chunk. */
static void wait_for_thread(uint64_t chunk, [[maybe_unused]] parallel_wait why)
{
    while (slot_of(chunk)->state == slot_restoring) {
        probe_count(waits[why]);
        probe_call(waiting, chunk, why);
        pthread_cond_wait(&ring_changed, &ring_lock);
    }
}

/* Frees the chunk the loop is past, when no chunk is handed (the loop
   frees a chunk only after it has settled them). */
static void free_loop_chunk()
{
    free_slot(slot_of(loop_chunk));
    loop_chunk++;
    handed_from = loop_chunk;
    pthread_cond_broadcast(&ring_changed);
}

/* With ring_lock held, the loop at the generation that opens at file bit
   start: whether it is still within a chunk it decodes itself. Once it is
   past the chunk, the chunk is freed when no thread restores it. */
static bool passing_through(uint64_t start)
{
    if (!passing)
        return false;
    if (start < passing_until)
        return true;
    wait_for_thread(loop_chunk, wait_for_passed_chunk);
    free_loop_chunk();
    passing = false;
    return false;
}

/* With ring_lock held: until the chunk the loop reaches next is restored,
   or is to be the loop's own, the loop helps with whatever there is to
   do. */
static void help_until_next_chunk()
{
    for (;;) {
        if (loop_chunk == scan_chunk) {
            if (!scan_going)
                return;
        } else {
            slot_state state = slot_of(loop_chunk)->state;
            if (state == slot_restored || (state == slot_restoring && !restores_whole))
                return;
        }
        if (!help(0)) {
            if (loop_chunk != scan_chunk && slot_of(loop_chunk)->state == slot_restoring) {
                probe_count(waits[wait_for_next_chunk]);
                probe_call(waiting, loop_chunk, wait_for_next_chunk);
            }
            pthread_cond_wait(&ring_changed, &ring_lock);
        }
    }
}

/* With ring_lock held: a generation's length was taken wrongly, and the
   scan went on from the wrong end: the chunks are dropped once no thread
   holds one, and the scan starts again at the loop's next generation. */
static void drop_chunks()
{
    probe_count(chunks_dropped);
    settle_handed(false);
    while (slot_of(scan_chunk)->state == slot_scanning)
        pthread_cond_wait(&ring_changed, &ring_lock);
    for (uint64_t i = loop_chunk; i < scan_chunk; i++)
        wait_for_thread(i, wait_for_dropped_chunk);
    while (loop_chunk < scan_chunk)
        free_loop_chunk();
    scan_going = false;
    scanner.stopped_at = 0;
}

/* With ring_lock held: the loop takes what a thread restored of chunk,
   which starts at its position, as take_generation() says; the generations
   not restored, or a chunk still being restored, it decodes itself
   (passing). */
static bool take_chunk(s_chunk *chunk, uint64_t offset, const uint8_t **bytes, uint32_t *length,
                       uint64_t *end, uint32_t *control)
{
    bool taken = false;
    if (chunk->state == slot_restored && chunk->restored > 0) {
        count_edge(edge_chunks);
        probe_count(chunks_taken);
        probe_add(bytes_taken, chunk->restored_end - output_window_start);
        uint32_t last = chunk->restored - 1;
        *bytes = chunk->window->bytes + output_window_start;
        *length = chunk->restored_end - output_window_start;
        *end = chunk->ends[last];
        *control = chunk->controls[last];
        taken = true;
        /* A worker's whole chunk goes back to it to write. */
        if (threads_restored_fd >= 0 && chunk->restorer != 0 &&
            chunk->restored == chunk->generations) {
            chunk->write_offset = offset;
            *bytes = nullptr;
            handing = true;
        }
    }
    if (!taken || chunk->restored < chunk->generations) {
        passing = true;
        passing_until = chunk->ends[chunk->generations - 1];
    }
    return taken;
}

bool take_generation(uint64_t start, uint64_t offset, const uint8_t **bytes, uint32_t *length,
                     uint64_t *end, uint32_t *control)
{
    pthread_mutex_lock(&ring_lock);
    if (passing_through(start)) {
        settle_handed(true);
        pthread_mutex_unlock(&ring_lock);
        return false;
    }
    if (!scan_going && loop_chunk == scan_chunk && start > scanner.stopped_at) {
        probe_count(scans_restarted);
        start_scan(start);
    }
    help_until_next_chunk();
    bool taken = false;
    if (loop_chunk == scan_chunk) {
        /* Nothing scanned from here: the loop goes on alone. */
    } else if (s_chunk *chunk = slot_of(loop_chunk); chunk->starts[0] != start) {
        drop_chunks();
    } else {
        taken = take_chunk(chunk, offset, bytes, length, end, control);
    }
    if (!handing)
        settle_handed(true);
    pthread_mutex_unlock(&ring_lock);
    return taken;
}

void release_generation()
{
    pthread_mutex_lock(&ring_lock);
    if (handing) {
        /* Behind loop_chunk, its slot is the writer's to free. */
        slot_of(loop_chunk)->state = slot_handed;
        loop_chunk++;
        handing = false;
        pthread_cond_broadcast(&ring_changed);
    } else if (!passing) {
        /* A chunk the loop goes on with alone stays until it has passed
           it. */
        free_loop_chunk();
    }
    pthread_mutex_unlock(&ring_lock);
}

#endif /* !_WIN32 */
