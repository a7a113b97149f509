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
 * Why the restored file, the result, errno and every fatal stop are those
 * of the loop alone. A chunk the loop takes holds, per generation, a start
 * S (the bit after an initialization code), a count n of literal and
 * string codes, a control code C and an end E, and the bytes a thread
 * restored from them. The loop takes generations only where these hold:
 *
 *  1. The first S is the loop's own position, after an initialization
 *     code, and every later S is the E before it (take_generation compares
 *     the first start with the loop's; scan_chunk makes the rest).
 *  2. From S on, the loop reads exactly n codes that are neither control
 *     codes nor refused, then C, ending at E. Widths: the k-th code after
 *     an initialization code is read at code_width(generation_next(k)),
 *     for the loop as for the scan, so n codes take generation_code_bits(n)
 *     bits and the code at S + generation_code_bits(n), read at the width
 *     n fixes, is the one the loop reads there. The scan makes C that code
 *     (scan_generation reads the codes one by one; predict_generation jumps
 *     to where the previous generation's count puts the end and reads
 *     only there). A predicted n may be wrong, an earlier control code
 *     missed: then the thread's decode of the n codes meets that control
 *     code, which decode_step never takes for a string, and the generation
 *     is not restored. So a restored generation had n codes the loop
 *     decodes, then C.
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
 *     its chunk and no thread holds it (take_generation waits for a
 *     passed chunk's thread).
 *  5. The loop always gets on: it waits only for a thread that restores the
 *     chunk it reaches next, while the last restores went through whole
 *     chunks; it decodes itself whatever is not restored, and a scan that
 *     stopped or went astray starts again at the loop's position.
 *  6. Only the loop reads the code file's stream; threads pread() it, and
 *     only a regular file. The restored file grows only at its end, in
 *     file order, as the loop alone would write it: the loop writes what
 *     it decodes and what it restored itself; a chunk a worker restored
 *     whole goes back to that worker once the loop has taken it, to be
 *     written at the offset the loop reached (take_generation), in the
 *     order taken and one at a time (write_handed), and the loop writes
 *     nothing while such a chunk is unwritten (settle_handed). Threads
 *     write only into a regular file (restore_into), where every write,
 *     the loop's too, ends on a 64 KiB boundary and the next one writes
 *     the bytes past it first (write_in_order): carried bytes go in file
 *     order as well. A fatal stop ends the threads and writes the chunks
 *     taken, all before the stop, before the loop's own last bytes and
 *     the bytes carried (fatal_stop, stop_parallel, flush_output).
 */
#include "parallel.h"

#include "build_hooks.h"
#include "decode_step.h"
#include "scan.h"

#include "parallel_probe.h"

#if defined(_WIN32)

/* The Windows DLL decodes on the loop alone. */
bool start_parallel(int, uint64_t) { return false; }
void restore_into(int) {}
bool take_generation(uint64_t, uint64_t, const uint8_t **, uint32_t *, uint64_t *, uint32_t *)
{
    return false;
}
void release_generation() {}
void stop_parallel() {}
int restored_write_error() { return 0; }

#else

#  include <pthread.h>
#  include <sched.h>
#  include <sys/mman.h>
#  include <sys/stat.h>
#  include <unistd.h>

#  include <cerrno>
#  include <cstdint>
#  include <cstdlib>

#  ifdef DECOMPRIMA_PARALLEL_PROBE
static parallel_probe probe;
#    define probe_count(counter) (++probe.counter)
#    define probe_add(counter, n) (probe.counter += (n))
#    define probe_call(hook, ...) (probe.hook != nullptr ? probe.hook(__VA_ARGS__) : (void)0)
#  else
#    define probe_count(counter) ((void)0)
#    define probe_add(counter, n) ((void)0)
#    define probe_call(hook, ...) ((void)0)
#  endif

/* Threads in all, the loop's own included. */
constexpr int threads_max = 8;
/* Smaller code files restore too fast for threads to pay: starting them
   and handing chunks over costs more than a second core gives
   (decomprima_bench sizes, default threads against one thread around 1 to
   4 MiB). */
#  ifndef DECOMPRIMA_PARALLEL_THRESHOLD
#    define DECOMPRIMA_PARALLEL_THRESHOLD (2u << 20)
#  endif
constexpr uint64_t parallel_threshold = DECOMPRIMA_PARALLEL_THRESHOLD;
/* Generations are small (a full table restores a few KB of text), so they go
   to the threads in chunks of consecutive ones, for the hand-over, the
   reads and the writes to cost little beside the decoding. A chunk takes
   generations until it holds enough code bytes to restore about half a
   window, judged by what the chunk restored last gave per code byte,
   within these bounds (the first chunks take the least): a window must
   hold a chunk's bytes. Smaller chunks cost more hand-overs than they
   save, and larger ones hold the loop back on highly repetitive data
   (threaded rows of decomprima_bench decode). */
constexpr uint32_t chunk_input_least = 1u << 16;
constexpr uint32_t chunk_input_most = 1u << 18;
constexpr uint32_t chunk_restored_aim = (output_window_size - output_window_start) / 2;
constexpr uint32_t chunk_generations_max = 1024;
/* A generation's codes and its control code, at most 13 bits each. */
constexpr uint32_t generation_bytes_max =
    ((generation_codes_max + 1) * bit_counter_max_decoding + 7) / 8 + 2;
constexpr uint32_t chunk_input_max = chunk_input_most + generation_bytes_max;
/* Chunks scanned or restored ahead of the loop, per thread, each with a
   window: three keep the threads as busy as four did, and each more costs
   a window's memory (decode's threaded rows and peak-memory column); the
   windows are in 2 MiB pages (see start_parallel). */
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
    /* input's bytes below this are mapped already (see scan_chunk_into). */
    uint32_t input_populated;
};
/* A slot's input's whole pages: the pages after them, the rest of the
   slot, are mapped when the ring is made. */
constexpr size_t chunk_input_pages = sizeof(s_chunk::input) / 4096 * 4096;

#  ifdef DECOMPRIMA_COUNT_EDGES
unsigned long edge_chunks;
#  endif

/* Everything below is read and written under jobs_lock, but a slot's
   contents, which its holder writes without it. */
static pthread_mutex_t jobs_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t jobs_changed = PTHREAD_COND_INITIALIZER;
static pthread_t workers[threads_max - 1];
static int worker_count;
/* What each worker is told it is: its number, 1 and up (0 is the loop). */
static int worker_numbers[threads_max] = {0, 1, 2, 3, 4, 5, 6, 7};
static bool stopping;
/* The restored file, when it is a regular one, else -1; and the first
   write of a thread that failed (0: none). */
static int restored_fd;
static int write_error;

/*
 * The hand-over ring. Chunk number i lives in slots[i % slot_count].
 * Chunks [loop_chunk, scan_chunk) are held, in file order, each one
 * starting where the one before ends; loop_chunk is the one the loop
 * reaches next. Every other slot is free, but the one the scan may be
 * filling, scan_chunk's, and those behind loop_chunk that are handed or
 * being written. The loop frees loop_chunk's slot once it has written the
 * chunk's bytes, or, when it decodes the chunk itself (passing), once it
 * is at passing_until, the chunk's end, and no thread restores it. A chunk
 * a worker restored whole goes, once the loop has taken it, back to that
 * worker, which writes its bytes where the loop left room for them and
 * frees the slot: the bytes are still in that core's caches, and the
 * loop, which writes everything else, is spared the copy (see handed_from
 * for the order of the writes).
 */
static s_chunk *slots;
static uint32_t slot_count;
/* The windows, and each thread's free ones, a stack with the one it freed
   last on top. A slot holds a window only while restoring, restored,
   handed or written, so one is free whenever a chunk is to be restored. */
static s_window *windows;
static uint8_t free_windows[threads_max][slots_max];
static uint32_t free_count[threads_max];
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

/* The scan: the holder of scan_chunk's slot reads the code file from
   scan_start, the next generation's start, into the slot's input. Once it
   stops (scan_going false: an end code, or a generation it must leave to
   the loop, at scan_stopped_at), it starts again from the loop's position
   when the loop is beyond that point and no chunk is left. */
static int code_fd;
static bool scan_going;
static uint64_t scan_stopped_at;
static uint64_t scan_start;
static uint32_t scan_last_codes; /* of the generation scanned last */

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

/* Finds where the generation opening at bit of bytes (available_bits of
   them) ends: its codes and its control code. The width of each code
   follows from how many came before it, so only the control codes need
   looking for; an invalid code is the worker's to find, and then the
   loop's. False where the loop must go on alone: an opening string code, a
   full table not followed by a control code, the end of the file (whose FF
   bytes only the loop reads). */
static bool scan_generation(const uint8_t *bytes, uint64_t available_bits, uint32_t &bit,
                            uint32_t &codes, uint32_t &control)
{
    /* Codes past their entry are the decode's to find: the worker gives
       the generation up there. */
    return scan_generation_codes<false>(bytes, available_bits, bit, codes, control) ==
           scan_end::closed;
}

/* Streams written by clearing at a fixed table size have generations of
   one length: if the code where the previous generation's length puts the
   end is a control code, that is taken as this generation's end, without
   a scan. Should an earlier control code have been missed, the worker
   finds it (the decode step stops there), leaves the generation to the
   loop, and the loop's next start will not be the scan's: the scan starts
   again from the loop. */
static bool predict_generation(const uint8_t *bytes, uint64_t available_bits, uint32_t codes,
                               uint32_t &bit, uint32_t &control)
{
    uint64_t at = bit + generation_code_bits(codes);
    uint32_t width = code_width(generation_next(codes));
    if (codes == 0 || at + width > available_bits)
        return false;
    uint16_t code[4];
    unpack_codes(code, bytes, static_cast<uint32_t>(at), width, 1);
    if (!is_control_code(code[0]))
        return false;
    control = code[0];
    bit = static_cast<uint32_t>(at + width);
    return true;
}

/* Maps bytes up to want, rounded up to a page, where *populated (a page
   multiple, the bytes below it mapped already) falls short of it (see
   populate_window). */
static void populate_to(uint8_t *bytes, uint32_t *populated, uint32_t want)
{
    constexpr uint32_t page = 4096;
    want = (want + page - 1) / page * page;
    if (want <= *populated)
        return;
    populate(bytes + *populated, want - *populated);
    *populated = want;
}

/* Scans the generations of one chunk from scan_start on, up to size bytes
   of codes (and the generation that crosses them); false when there is
   none to scan. more says whether the scan may go on after it. */
static bool scan_chunk_into(s_chunk *chunk, uint32_t size, bool *more)
{
    /* Straight into the chunk, as far as the file goes now: its bytes are
       read once, and the loop never reads what a thread restores. Mapped
       first, as the windows are (see populate_window). */
    const uint32_t reach = size + generation_bytes_max;
    populate_to(chunk->input, &chunk->input_populated, reach + input_slack);
    const uint64_t first_byte = scan_start >> 3;
    ssize_t n_read = pread(code_fd, chunk->input, reach, static_cast<off_t>(first_byte));
    const uint32_t available = n_read > 0 ? static_cast<uint32_t>(n_read) : 0;
    std::memset(chunk->input + available, 0, input_slack);
    const uint8_t *bytes = chunk->input;
    const uint64_t available_bits = static_cast<uint64_t>(available) * 8;
    uint32_t bit = static_cast<uint32_t>(scan_start & 7);
    uint32_t n = 0;
    *more = false;
    while (n < chunk_generations_max && bit < size * 8) {
        uint32_t start = bit, end = bit, codes = scan_last_codes, control;
        if (!predict_generation(bytes, available_bits, codes, end, control)) {
            end = start;
            if (!scan_generation(bytes, available_bits, end, codes, control))
                break;
        }
        bit = end;
        scan_last_codes = codes;
        chunk->starts[n] = first_byte * 8 + start;
        chunk->ends[n] = first_byte * 8 + bit;
        chunk->codes[n] = static_cast<uint16_t>(codes);
        chunk->controls[n] = static_cast<uint16_t>(control);
        n++;
        if (control == end_information_code)
            break;
        if (n == chunk_generations_max || bit >= size * 8)
            *more = true;
    }
    /* Where the scan stops: the generation it could not scan, or the one
       the end code closes. */
    if (!*more)
        scan_stopped_at = n > 0 && chunk->controls[n - 1] == end_information_code
                              ? chunk->starts[n - 1]
                              : first_byte * 8 + bit;
    if (n == 0)
        return false;
    chunk->generations = n;
    chunk->first_byte = first_byte;
    scan_start = chunk->ends[n - 1];
    return true;
}

/*
 * Page faults are dear (on a virtual machine each one traps to the
 * hypervisor; decomprima_bench fresh), and every call maps its
 * windows afresh: a first write to each page of the ring would fault. So
 * the memory is mapped before it is written, a range per system call: the
 * chunks' inputs and tables at the start, a window as far as the last
 * chunk restored went, with room to spare, before a thread restores into
 * it. A window written beyond that faults as any memory does.
 */
/* Bytes of the last chunk restored, and the code bytes they came from;
   under jobs_lock. */
static uint32_t restored_lately;
static uint32_t restored_lately_from;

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

/* lately: restored_lately when the restore began. */
static void populate_window(s_window *window, uint32_t lately)
{
    const uint32_t want = output_window_start + lately + lately / 4 + (64u << 10);
    populate_to(window->bytes, &window->populated,
                want < output_window_size ? want : output_window_size);
}

static void restore_chunk(s_chunk *chunk, uint32_t lately)
{
    s_window *window = chunk->window;
    populate_window(window, lately);
    start_tables(window->bytes, window->spans);
    uint32_t position = output_window_start;
    bool mostly_literals = false;
    uint32_t i = 0;
    for (; i < chunk->generations; i++) {
        uint32_t bit = static_cast<uint32_t>(chunk->starts[i] - chunk->first_byte * 8);
        if (!decode_generation(chunk->input, bit, chunk->codes[i], window->bytes, window->spans,
                               window->prefixes, &position, mostly_literals))
            break;
    }
    chunk->restored = i;
    chunk->restored_end = position;
}

static s_chunk *slot_of(uint64_t chunk) { return &slots[chunk % slot_count]; }

/* With jobs_lock held: lends thread self a window for chunk, its own last
   freed if it has one, else the one another thread freed longest ago. */
static void take_window(s_chunk *chunk, int self)
{
    uint32_t index;
    if (free_count[self] > 0) {
        index = free_windows[self][--free_count[self]];
    } else {
        int most = 0;
        for (int t = 1; t < threads_max; t++)
            if (free_count[t] > free_count[most])
                most = t;
        index = free_windows[most][0];
        free_count[most]--;
        for (uint32_t i = 0; i < free_count[most]; i++)
            free_windows[most][i] = free_windows[most][i + 1];
    }
    chunk->window = &windows[index];
    chunk->window->owner = self;
}

/* With jobs_lock held: frees chunk's slot, and its window if it has one. */
static void free_slot(s_chunk *chunk)
{
    chunk->state = slot_free;
    if (s_window *window = chunk->window; window != nullptr) {
        free_windows[window->owner][free_count[window->owner]++] =
            static_cast<uint8_t>(window - windows);
        chunk->window = nullptr;
    }
}

/* Writes a handed chunk's bytes, the next in the file; 0 or an errno
   value. */
static int write_chunk(const s_chunk *chunk)
{
    return write_in_order(chunk->window->bytes + output_window_start,
                          chunk->restored_end - output_window_start, chunk->write_offset);
}

/* With jobs_lock held (released while it writes): writes the oldest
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
    pthread_mutex_unlock(&jobs_lock);
    probe_call(writing, chunk->sequence, write_start(chunk->write_offset));
    int error = write_chunk(chunk);
    pthread_mutex_lock(&jobs_lock);
    if (error != 0 && write_error == 0)
        write_error = error;
    free_slot(chunk);
    handed_from++;
    probe_count(chunks_written_by_threads);
    pthread_cond_broadcast(&jobs_changed);
    return true;
}

static bool help(int self);

/* With jobs_lock held: once it returns, every handed chunk is written, so
   the loop may write again. Busy, the loop restores or scans meanwhile
   and writes a thread's chunk itself only when nothing else is left: the
   restorer writes its chunk from its own cache, and the window, lent to
   it again next (take_window), stays there; the loop writing them first
   paid the other core's cache misses (threaded rows of decode). Not busy where
   the chunks ahead are about to be dropped, or the threads are gone. */
static void settle_handed(bool busy)
{
    while (handed_from != loop_chunk) {
        if (!(busy ? help(0) : write_handed(0, true)))
            pthread_cond_wait(&jobs_changed, &jobs_lock);
    }
}

/* One piece of work for thread self (0 the loop), with jobs_lock held
   (released while it works): write a handed chunk it restored, else
   restore the oldest chunk scanned, else scan the next one while the ring
   has room, else write anyone's handed chunk. False when there is nothing
   to do. */
static bool help(int self)
{
    const bool loop = self == 0;
    if (write_handed(self, false))
        return true;
    for (uint64_t i = loop_chunk; i < scan_chunk; i++) {
        s_chunk *chunk = slot_of(i);
#  ifdef DECOMPRIMA_PARALLEL_PROBE
        if (loop && probe.loop_leaves_chunks)
            break;
#  endif
        if (chunk->state == slot_scanned) {
            chunk->state = slot_restoring;
            chunk->restorer = self;
            take_window(chunk, self);
            const uint32_t lately = restored_lately;
            /* A loop waiting for this chunk may now pass it instead. */
            pthread_cond_broadcast(&jobs_changed);
            pthread_mutex_unlock(&jobs_lock);
            if (!loop)
                probe_call(restoring, chunk->sequence, chunk->starts[0]);
            restore_chunk(chunk, lately);
            pthread_mutex_lock(&jobs_lock);
            chunk->state = slot_restored;
            restored_lately = chunk->restored_end - output_window_start;
            restored_lately_from =
                chunk->restored == 0
                    ? 0
                    : static_cast<uint32_t>((chunk->ends[chunk->restored - 1] - chunk->starts[0]) /
                                            8);
            restores_whole = chunk->restored == chunk->generations;
            pthread_cond_broadcast(&jobs_changed);
            return true;
        }
    }
    s_chunk *chunk = slot_of(scan_chunk);
    if (!scan_going || scan_chunk - loop_chunk == slot_count || chunk->state != slot_free)
        return write_handed(self, true);
    chunk->state = slot_scanning;
    chunk->sequence = scan_chunk;
    const uint32_t size = chunk_size_after(restored_lately, restored_lately_from);
    pthread_mutex_unlock(&jobs_lock);
    bool more;
    bool found = scan_chunk_into(chunk, size, &more);
    pthread_mutex_lock(&jobs_lock);
    chunk->state = found ? slot_scanned : slot_free;
    if (found)
        scan_chunk++;
    scan_going = more;
    pthread_cond_broadcast(&jobs_changed);
    return true;
}

static void *work(void *number)
{
    const int self = *static_cast<int *>(number);
    pthread_mutex_lock(&jobs_lock);
    while (!stopping) {
        if (!help(self))
            pthread_cond_wait(&jobs_changed, &jobs_lock);
    }
    pthread_mutex_unlock(&jobs_lock);
    return nullptr;
}

/* The slots and their windows: one mapping of this many bytes, for this
   many slots. It outlives the decode, as a heap keeps what it was given:
   the next large restore in the process finds its pages mapped already
   (and its populated marks). It goes when the library is unloaded. It
   and slots change only under jobs_lock, so that an unload or exit,
   which may come from another thread at any moment of a decode, never
   takes the ring from a decode that is setting it up or using it. */
static void *ring_mapping;
static size_t ring_mapped;
static uint32_t ring_slots;

static void release_slots()
{
    slots = nullptr;
    slot_count = 0;
}

static void unmap_ring()
{
    if (ring_mapping != nullptr)
        munmap(ring_mapping, ring_mapped);
    ring_mapping = nullptr;
    ring_slots = 0;
}

/* At unload, or at a process's exit, which may come from another thread
   while a decode runs: then its workers still use the ring, which the
   exit gives back anyway. */
__attribute__((destructor)) static void unmap_ring_at_unload()
{
    if (pthread_mutex_trylock(&jobs_lock) != 0)
        return;
    /* slots: a decode has the ring, from before its workers start until
       they are joined. */
    if (slots == nullptr)
        unmap_ring();
    pthread_mutex_unlock(&jobs_lock);
}

/* The scan, from the generation that opens at file bit start on, with
   nothing read or foreseen yet. */
static void start_scan(uint64_t start)
{
    scan_start = start;
    scan_going = true;
    scan_stopped_at = 0;
    scan_last_codes = 0;
}

bool start_parallel(int fd, uint64_t size)
{
    /* A small file costs not even the thread count's system call. */
    if (size < parallel_threshold)
        return false;
    int threads = thread_count();
    if (threads < 2)
        return false;
    code_fd = fd;
    restored_fd = -1;
    write_error = 0;

    /* Without memory or threads the loop decodes alone, as it always can.
       One mapping: the slots, the windows' tables, then their bytes. */
    pthread_mutex_lock(&jobs_lock);
    slot_count = static_cast<uint32_t>(threads) * chunks_per_thread;
    const size_t slots_size =
        (slot_count * (sizeof(s_chunk) + sizeof(s_window)) + 4095) / 4096 * 4096;
    if (ring_slots != slot_count) {
        unmap_ring();
        /* In 2 MiB pages where the system allows, the last one whole: in
           small pages every first write to a page of the ring faults,
           which a fresh process's threaded restore pays (decomprima_bench
           fresh). Whether the system takes the ask or not, the ring
           serves. */
        ring_mapped =
            (slots_size + static_cast<size_t>(slot_count) * output_window_size + large_page - 1) /
            large_page * large_page;
        bool large;
        void *mapped = map_large_pages(ring_mapped, &large);
        if (mapped == nullptr) {
            ring_slots = 0;
            slot_count = 0;
            pthread_mutex_unlock(&jobs_lock);
            return false;
        }
        ring_mapping = mapped;
        ring_slots = slot_count;
        /* The slots but their inputs, and the windows' tables. */
        s_chunk *chunks = static_cast<s_chunk *>(mapped);
        windows = reinterpret_cast<s_window *>(chunks + slot_count);
        for (uint32_t i = 0; i < slot_count; i++) {
            populate(reinterpret_cast<uint8_t *>(&chunks[i]) + chunk_input_pages,
                     sizeof(s_chunk) - chunk_input_pages);
            chunks[i].input_populated = 0;
        }
        populate(windows, slots_size - slot_count * sizeof(s_chunk));
        for (uint32_t i = 0; i < slot_count; i++) {
            windows[i].bytes = static_cast<uint8_t *>(mapped) + slots_size +
                               static_cast<size_t>(i) * output_window_size;
            windows[i].populated = 0;
        }
    }
    slots = static_cast<s_chunk *>(ring_mapping);
    for (uint32_t i = 0; i < slot_count; i++) {
        slots[i].state = slot_free;
        slots[i].window = nullptr;
    }
    /* Each thread starts with as many windows. */
    for (int t = 0; t < threads_max; t++)
        free_count[t] = 0;
    for (uint32_t i = 0; i < slot_count; i++) {
        const int t = static_cast<int>(i % static_cast<uint32_t>(threads));
        free_windows[t][free_count[t]++] = static_cast<uint8_t>(i);
    }
    restored_lately = 0;
    restored_lately_from = 0;

    loop_chunk = scan_chunk = 0;
    passing = false;
    handed_from = 0;
    handing = false;
    restores_whole = true;
    stopping = false;
    /* The loop has read the opening initialization code, at 9 bits. */
    start_scan(bit_counter_min_decoding);
    pthread_mutex_unlock(&jobs_lock);
    worker_count = 0;
    while (worker_count < threads - 1 && pthread_create(&workers[worker_count], nullptr, work,
                                                        &worker_numbers[worker_count + 1]) == 0) {
        worker_count++;
        probe_count(threads_started);
    }
    if (worker_count == 0) {
        pthread_mutex_lock(&jobs_lock);
        release_slots();
        pthread_mutex_unlock(&jobs_lock);
        return false;
    }
    return true;
}

/* Waits, with jobs_lock held, until no thread restores chunk. */
static void wait_for_thread(uint64_t chunk, [[maybe_unused]] parallel_wait why)
{
    while (slot_of(chunk)->state == slot_restoring) {
        probe_count(waits[why]);
        probe_call(waiting, chunk, why);
        pthread_cond_wait(&jobs_changed, &jobs_lock);
    }
}

/* Frees the chunk the loop is past, when no chunk is handed (the loop
   frees a chunk only after it has settled them). */
static void free_loop_chunk()
{
    free_slot(slot_of(loop_chunk));
    loop_chunk++;
    handed_from = loop_chunk;
    pthread_cond_broadcast(&jobs_changed);
}

bool take_generation(uint64_t start, uint64_t offset, const uint8_t **bytes, uint32_t *length,
                     uint64_t *end, uint32_t *control)
{
    pthread_mutex_lock(&jobs_lock);
    if (passing) {
        if (start < passing_until) {
            settle_handed(true);
            pthread_mutex_unlock(&jobs_lock);
            return false;
        }
        wait_for_thread(loop_chunk, wait_for_passed_chunk);
        free_loop_chunk();
        passing = false;
    }
    if (!scan_going && loop_chunk == scan_chunk && start > scan_stopped_at) {
        probe_count(scans_restarted);
        start_scan(start);
    }
    /* Until the chunk is restored, or is to be the loop's own, the loop
       helps with whatever there is to do. */
    for (;;) {
        if (loop_chunk == scan_chunk) {
            if (!scan_going)
                break;
        } else {
            slot_state state = slot_of(loop_chunk)->state;
            if (state == slot_restored || (state == slot_restoring && !restores_whole))
                break;
        }
        if (!help(0)) {
            if (loop_chunk != scan_chunk && slot_of(loop_chunk)->state == slot_restoring) {
                probe_count(waits[wait_for_next_chunk]);
                probe_call(waiting, loop_chunk, wait_for_next_chunk);
            }
            pthread_cond_wait(&jobs_changed, &jobs_lock);
        }
    }
    bool taken = false;
    if (loop_chunk == scan_chunk) {
        /* Nothing scanned from here: the loop goes on alone. */
    } else if (s_chunk *chunk = slot_of(loop_chunk); chunk->starts[0] != start) {
        /* A generation's length was taken wrongly, and the scan went on
           from the wrong end: the chunks are dropped once no thread holds
           one, and the scan starts again at the loop's next generation. */
        probe_count(chunks_dropped);
        settle_handed(false);
        while (slot_of(scan_chunk)->state == slot_scanning)
            pthread_cond_wait(&jobs_changed, &jobs_lock);
        for (uint64_t i = loop_chunk; i < scan_chunk; i++)
            wait_for_thread(i, wait_for_dropped_chunk);
        while (loop_chunk < scan_chunk)
            free_loop_chunk();
        scan_going = false;
        scan_stopped_at = 0;
    } else {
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
            if (restored_fd >= 0 && chunk->restorer != 0 && chunk->restored == chunk->generations) {
                chunk->write_offset = offset;
                *bytes = nullptr;
                handing = true;
            }
        }
        /* The generations not restored, or a chunk still being restored:
           the loop decodes them itself. */
        if (!taken || chunk->restored < chunk->generations) {
            passing = true;
            passing_until = chunk->ends[chunk->generations - 1];
        }
    }
    if (!handing)
        settle_handed(true);
    pthread_mutex_unlock(&jobs_lock);
    return taken;
}

void release_generation()
{
    pthread_mutex_lock(&jobs_lock);
    if (handing) {
        /* Behind loop_chunk, its slot is the writer's to free. */
        slot_of(loop_chunk)->state = slot_handed;
        loop_chunk++;
        handing = false;
        pthread_cond_broadcast(&jobs_changed);
    } else if (!passing) {
        /* A chunk the loop goes on with alone stays until it has passed
           it. */
        free_loop_chunk();
    }
    pthread_mutex_unlock(&jobs_lock);
}

void stop_parallel()
{
    if (worker_count == 0)
        return;
    pthread_mutex_lock(&jobs_lock);
    stopping = true;
    pthread_cond_broadcast(&jobs_changed);
    pthread_mutex_unlock(&jobs_lock);
    for (int i = 0; i < worker_count; i++)
        pthread_join(workers[i], nullptr);
    worker_count = 0;
    /* What the workers left unwritten: then every byte the loop took is
       in the file. */
    pthread_mutex_lock(&jobs_lock);
    settle_handed(false);
    release_slots();
    pthread_mutex_unlock(&jobs_lock);
}

void restore_into(int fd)
{
    if (worker_count == 0)
        return;
    /* Threads write only into a regular file: a pipe or a device takes
       its bytes in order, from the loop. */
    struct stat status;
    const bool regular = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    pthread_mutex_lock(&jobs_lock);
    restored_fd = regular ? fd : -1;
    if (regular)
        write_at_offsets(fd);
    pthread_mutex_unlock(&jobs_lock);
}

int restored_write_error() { return write_error; }

#  ifdef DECOMPRIMA_PARALLEL_PROBE
extern "C" __attribute__((visibility("default"))) parallel_probe *decomprima_parallel_probe()
{
    probe.scan_generation = scan_generation;
    probe.predict_generation = predict_generation;
    return &probe;
}
#  endif

#endif
