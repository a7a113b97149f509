/*
 * Parallel decoding of large code files. Every initialization code starts
 * a generation that owes nothing to the bytes before it: a fresh table,
 * 9-bit codes, strings that only point into the generation's own output.
 * And where each generation ends can be found without decoding it: the
 * width of every code follows from how many codes came since the last
 * initialization code, so a scan that only reads codes finds the next one.
 *
 * So threads scan the code file ahead of the decoding loop, in chunks of
 * consecutive generations, and restore them into windows of their own.
 * The decoding loop stays the one decoder of record: at the start of each
 * generation it takes the generations a thread has restored from there
 * on, and decodes on itself otherwise.
 *
 * The threaded path's parts, each a file and header, each writing only
 * its own variables:
 *
 *   parallel.cpp   this file: the workers' start and end, and the
 *                  restored file they may write into; it owns workers,
 *                  worker_count and threaded, which only the thread that
 *                  runs the loop writes
 *   scheduler.cpp  who takes which chunk: the workers and the loop pick
 *                  their work there (help), and the loop takes, passes or
 *                  drops the chunks it reaches (take_generation,
 *                  release_generation)
 *   ring.cpp       the memory: the slots that hold chunks of the code
 *                  file, the windows lent to the threads that restore
 *                  them, and the work on one chunk (fill_chunk,
 *                  restore_chunk, write_chunk)
 *   scan.h         where a generation ends, without decoding it: pure
 *                  functions, which salvage shares
 *
 * Why the restored file, the result, errno and every fatal stop are those
 * of the loop alone. A chunk the loop takes holds, per generation, a start
 * S (the bit after an initialization code), a count n of literal and
 * string codes, a control code C and an end E, and the bytes a thread
 * restored from them. The loop takes generations only where these hold:
 *
 *  1. The first S is the loop's own position, after an initialization
 *     code, and every later S is the E before it (take_generation compares
 *     the first start with the loop's; fill_chunk makes the rest).
 *  2. From S on, the loop reads exactly n codes that are neither control
 *     codes nor refused, then C, ending at E. Widths: the k-th code after
 *     an initialization code is read at code_width(generation_next(k)),
 *     for the loop as for the scan, so n codes take generation_code_bits(n)
 *     bits and the code at S + generation_code_bits(n), read at the width
 *     n fixes, is the one the loop reads there. The scan makes C that code
 *     (scan_generation reads every code, a batch at a time, at the widths
 *     the loop reads them; predict_generation jumps to where the previous
 *     generation's count puts the end and reads only there). A predicted n
 *     may be wrong, an earlier control code missed: then the thread's
 *     decode of the n codes meets that control code, which decode_step
 *     never takes for a string, and the generation is not restored. So a
 *     restored generation had n codes the loop decodes, then C.
 *  3. Those n codes restore in a thread's window what they restore in the
 *     loop's: the same table from a fresh start (start_tables), and the
 *     same generation decoder and decode step (decode_generation_codes).
 *     Where the loop would act otherwise than decode, the thread gives up
 *     the generation: any code that does not decode, an invalid code or an
 *     opening string code among them (decode_generation takes only a
 *     generation decoded to its n codes), a full table not followed by a
 *     control code (the scan refuses it: the loop stops there with status 5
 *     or 4), bits past the end of the file (the scan reads no further than
 *     the file: the loop reads FF there), a window too small to hold the
 *     bytes (the worker's window never slides: decode_generation).
 *  4. A chunk's bytes are read by the loop only once its thread is done
 *     (slot_restored), and a slot is filled again only once the loop is past
 *     its chunk and no thread holds it (passing_through waits for a passed
 *     chunk's thread, drop_chunks for every dropped chunk's, and a handed
 *     chunk's slot is freed by its writer once written).
 *  5. The loop always gets on: it decodes itself whatever is not restored,
 *     and a scan that stopped or went astray starts again at the loop's
 *     position. It waits for a thread only where the thread is about to
 *     be done: for the chunk it reaches next, while that chunk is being
 *     restored and the last restores went through whole chunks
 *     (help_until_next_chunk); for a chunk it passed or drops, before
 *     freeing the slot (4); and for the handed chunks' writes before it
 *     writes itself (settle_handed), which it helps with meanwhile.
 *  6. Only the loop reads the code file's stream; threads read it at
 *     offsets (read_code_file_at), and only a regular file or bytes in
 *     memory. The restored file grows only at its end, in
 *     file order, as the loop alone would write it: the loop writes what
 *     it decodes and what it restored itself; a chunk a worker restored
 *     whole goes back to that worker once the loop has taken it, to be
 *     written at the offset the loop reached (take_chunk), in the order
 *     taken and one at a time (write_handed), and the loop writes nothing
 *     while such a chunk is unwritten (settle_handed). Threads write only
 *     into a regular file (restore_into), where every write, the loop's
 *     too, ends on a 64 KiB boundary and the next one writes the bytes
 *     past it first (write_in_order): carried bytes go in file order as
 *     well. A fatal stop ends the threads and writes the chunks taken, all
 *     before the stop, before the loop's own last bytes and the bytes
 *     carried (fatal_stop, stop_parallel, flush_output).
 */
#include "parallel.h"

#include "parallel_probe.h"

#if defined(_WIN32)

/* The Windows DLL decodes on the loop alone. */
bool start_parallel(uint64_t) { return false; }
void restore_into(int) {}
bool take_generation(uint64_t, uint64_t, const uint8_t **, uint32_t *, uint64_t *, uint32_t *)
{
    return false;
}
void release_generation() {}
void stop_parallel() {}
int restored_write_error() { return 0; }

#else

#  include "ring.h"
#  include "scan.h"
#  include "scheduler.h"

#  include <pthread.h>
#  include <sched.h>
#  include <sys/stat.h>
#  include <unistd.h>

#  include <cstdint>
#  include <cstdlib>

/* Smaller code files restore too fast for threads to pay: starting them
   and handing chunks over costs more than a second core gives
   (decomprima_bench sizes, default threads against one thread around 1 to
   4 MiB). */
#  ifndef DECOMPRIMA_PARALLEL_THRESHOLD
#    define DECOMPRIMA_PARALLEL_THRESHOLD (2u << 20)
#  endif
constexpr uint64_t parallel_threshold = DECOMPRIMA_PARALLEL_THRESHOLD;

/* The workers, and whether the decode under way has them (threaded),
   written only by the thread that runs the loop (start_parallel,
   stop_parallel). */
static pthread_t workers[threads_max - 1];
static int worker_count;
static bool threaded;
/* What each worker is told it is: its number, 1 and up (0 is the loop). */
static int worker_numbers[threads_max] = {0, 1, 2, 3, 4, 5, 6, 7};

/* The thread count: DECOMPRIMA_THREADS if set, else the processors this
   process may run on, at most threads_max. */
static int thread_count()
{
    const char *setting = getenv("DECOMPRIMA_THREADS");
    if (setting != nullptr && *setting != '\0') {
        char *end;
        long n = strtol(setting, &end, 10);
        if (*end == '\0' && n >= 1)
            return n < threads_max ? static_cast<int>(n) : threads_max;
    }
    long n = 1;
#  if defined(__linux__)
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0)
        n = CPU_COUNT(&cpus);
#  else
    n = sysconf(_SC_NPROCESSORS_ONLN);
#  endif
    return n < 1 ? 1 : (n < threads_max ? static_cast<int>(n) : threads_max);
}

/*
 * The in-process fuzzers' build (DECOMPRIMA_KEEP_WORKERS) keeps its workers
 * from one decode to the next, parked in work() between them: under the
 * sanitizers a thread's start and end cost more than the decode of a
 * small input, and the fuzzers decode small inputs by the million. Every
 * other build starts its workers per decode and joins them at its end, so
 * that no thread of the library outlives a call.
 */
#  ifdef DECOMPRIMA_KEEP_WORKERS
/* Ends the parked workers. */
static void end_workers()
{
    pthread_mutex_lock(&ring_lock);
    workers_leaving = true;
    pthread_cond_broadcast(&ring_changed);
    pthread_mutex_unlock(&ring_lock);
    for (int i = 0; i < worker_count; i++)
        pthread_join(workers[i], nullptr);
    worker_count = 0;
    workers_leaving = false;
}
#  endif

bool start_parallel(uint64_t size)
{
    /* restored_write_error() speaks of this decode alone, whether it has
       threads or not. */
    forget_write_error();
    /* A small file costs not even the thread count's system call. */
    if (size < parallel_threshold)
        return false;
    int threads = thread_count();
    if (threads < 2)
        return false;
#  ifdef DECOMPRIMA_KEEP_WORKERS
    if (worker_count != threads - 1)
        end_workers();
#  endif

    /* Without memory or threads the loop decodes alone, as it always can. */
    pthread_mutex_lock(&ring_lock);
    start_schedule();
    if (!make_ring(threads)) {
        pthread_mutex_unlock(&ring_lock);
        return false;
    }
    /* Parked workers go to work. */
    workers_stopping = false;
    pthread_cond_broadcast(&ring_changed);
    pthread_mutex_unlock(&ring_lock);
    while (worker_count < threads - 1 && pthread_create(&workers[worker_count], nullptr, work,
                                                        &worker_numbers[worker_count + 1]) == 0) {
        worker_count++;
        probe_count(threads_started);
    }
    if (worker_count == 0) {
        pthread_mutex_lock(&ring_lock);
        release_slots();
        pthread_mutex_unlock(&ring_lock);
        return false;
    }
    threaded = true;
    return true;
}

void stop_parallel()
{
    if (!threaded)
        return;
    threaded = false;
    pthread_mutex_lock(&ring_lock);
    workers_stopping = true;
    pthread_cond_broadcast(&ring_changed);
#  ifdef DECOMPRIMA_KEEP_WORKERS
    while (workers_parked < worker_count)
        pthread_cond_wait(&ring_changed, &ring_lock);
    pthread_mutex_unlock(&ring_lock);
#  else
    pthread_mutex_unlock(&ring_lock);
    for (int i = 0; i < worker_count; i++)
        pthread_join(workers[i], nullptr);
    worker_count = 0;
#  endif
    /* What the workers left unwritten: then every byte the loop took is
       in the file. */
    pthread_mutex_lock(&ring_lock);
    settle_handed(false);
    release_slots();
    pthread_mutex_unlock(&ring_lock);
}

void restore_into(int fd)
{
    if (!threaded)
        return;
    /* Threads write only into a regular file: a pipe or a device takes
       its bytes in order, from the loop. */
    struct stat status;
    const bool regular = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    pthread_mutex_lock(&ring_lock);
    threads_restored_fd = regular ? fd : -1;
    if (regular)
        write_at_offsets(fd);
    pthread_mutex_unlock(&ring_lock);
}

int restored_write_error() { return threads_write_error; }

#  ifdef DECOMPRIMA_PARALLEL_PROBE
static int scan_in_range(const uint8_t *bytes, uint64_t available_bits, uint32_t &bit,
                         uint32_t &codes, uint32_t &control, uint32_t budget)
{
    return static_cast<int>(
        scan_generation_codes<true>(bytes, available_bits, bit, codes, control, budget));
}

extern "C" __attribute__((visibility("default"))) parallel_probe *decomprima_parallel_probe()
{
    probe.scan_generation = scan_generation;
    probe.predict_generation = predict_generation;
    probe.scan_in_range = scan_in_range;
    return &probe;
}
#  endif

#endif
