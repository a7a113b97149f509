/*
 * Parallel decoding of large code files. Every initialization code starts
 * a generation that owes nothing to the bytes before it: a fresh table,
 * 9-bit codes, strings that only point into the generation's own output.
 * And where each generation ends can be found without decoding it: the
 * width of every code follows from how many codes came since the last
 * initialization code, so a scan that only reads codes finds the next one.
 *
 * So workers scan the code file ahead of the decoding loop, in chunks of
 * consecutive generations, and restore them into windows of their own. The decoding loop stays the one decoder of record: at the start of
 * each generation it takes that generation's bytes from a worker if one
 * has restored it, and decodes it itself otherwise (a generation that does
 * not fit a worker's window, an invalid code, a file that ends early).
 * Whatever the workers do, the restored file, the results and every fatal
 * stop are the loop's own.
 *
 * This file writes its own variables and the chunks; a worker writes a
 * chunk only while it is its own (scanning or decoding), handed over under
 * jobs_lock.
 */
#include "parallel.h"

#include "build_hooks.h"
#include "decode_step.h"

#if defined(_WIN32)

/* The Windows DLL decodes on the loop alone. */
bool start_parallel(int, uint64_t) { return false; }
bool take_generation(uint64_t, const uint8_t **, uint32_t *, uint64_t *, uint32_t *)
{
    return false;
}
void release_generation() {}
void stop_parallel() {}

#else

#  include <pthread.h>
#  include <sched.h>
#  include <sys/stat.h>
#  include <unistd.h>

#  include <cstdlib>

/* Threads in all, the loop's own included. */
constexpr int threads_max = 8;
/* Smaller code files restore too fast for threads to pay: on two cores,
   text of 1 MiB of codes restored 0.94x (to a file) and 0.80x (to
   /dev/null) as fast on two threads as on one, 2 MiB 1.11x and 1.61x. */
#  ifndef DECOMPRIMA_PARALLEL_THRESHOLD
#    define DECOMPRIMA_PARALLEL_THRESHOLD (2u << 20)
#  endif
constexpr uint64_t parallel_threshold = DECOMPRIMA_PARALLEL_THRESHOLD;
/* Generations are small (text restores about 11 KB from each), so they go
   to the workers in chunks of consecutive ones, of about this many bytes
   of the code file, for the hand-over to cost little beside the decoding. */
#  ifndef DECOMPRIMA_CHUNK_SIZE
#    define DECOMPRIMA_CHUNK_SIZE (1u << 16)
#  endif
constexpr uint32_t chunk_input_size = DECOMPRIMA_CHUNK_SIZE;
constexpr uint32_t chunk_generations_max = 256;
/* A generation's codes and its control code, at most 13 bits each. */
constexpr uint32_t generation_bytes_max =
    ((generation_codes_max + 1) * bit_counter_max_decoding + 7) / 8 + 2;
constexpr uint32_t chunk_input_max = chunk_input_size + generation_bytes_max;
/* Chunks scanned or restored ahead of the loop, per thread. */
constexpr uint32_t chunks_per_thread = 2;
/* The scan reads the code file in blocks of a few chunks. */
constexpr uint32_t scan_block_size = 4 * chunk_input_max;

enum chunk_state { chunk_scanned, chunk_decoding, chunk_done };

/* One chunk between the scan and the loop: consecutive generations of
   the code file, and what a worker restored of them. A worker's own state
   while it decodes the chunk. */
struct s_chunk {
    chunk_state state;
    uint32_t generations;
    uint64_t first_byte; /* file byte of input[0] */
    /* Per generation: where it starts (the file bit after its opening
       initialization code), its literal and string codes, and the control
       code that closes it; ends[i] is where the next one starts. */
    uint64_t starts[chunk_generations_max];
    uint64_t ends[chunk_generations_max];
    uint16_t codes[chunk_generations_max];
    uint16_t controls[chunk_generations_max];
    /* The first restored generations, all of them unless one did not fit
       the window, and their bytes, from window[output_window_start] on. */
    uint32_t restored;
    uint32_t restored_end;
    uint8_t input[chunk_input_max + input_slack];
    uint32_t spans[index_dic_max];
    uint16_t prefixes[index_dic_max + 4];
    uint8_t *window; /* output_window_size bytes */
};

#  ifdef DECOMPRIMA_COUNT_EDGES
unsigned long edge_chunks;
#  endif

static pthread_mutex_t jobs_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t jobs_changed = PTHREAD_COND_INITIALIZER;
static pthread_t workers[threads_max - 1];
static int worker_count;
static bool stopping;

/* The chunks form a ring: [head, tail) are scanned, in file order; head
   is the one the loop reaches next. Once the loop has taken what was
   restored of the head chunk, it decodes the chunk's other generations
   itself, up to loop_alone_until, where the chunk's slot is freed
   (head_passed). After a chunk that was not wholly restored (long
   strings, as in runs of one byte), the loop does not wait for a worker to
   try the next one. */
static s_chunk *chunks;
static uint32_t chunk_count;
static uint64_t head, tail;
static uint64_t loop_alone_until;
static bool head_passed, last_chunk_failed;
/* The scan is to start again at the loop's next generation. */
static bool rescan;
/* Where the scan found what it could not go past, if it did. */
static uint64_t scan_failed_at;

/* The scan: one thread at a time (scanning) reads the code file from
   scan_start, the next generation's start, through scan_block. */
static int code_fd;
static uint64_t code_size;
static bool scanning, scan_over;
static uint64_t scan_start;
static uint8_t *scan_block;
static uint64_t scan_offset; /* file byte of scan_block[0] */
static uint32_t scan_bytes;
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

/* Makes scan_block hold the file from byte on, as far as the file goes
   and at least a chunk's worth; returns how many bytes from byte on it
   holds. */
static uint32_t scan_bytes_from(uint64_t byte)
{
    bool held = byte >= scan_offset && byte + chunk_input_max <= scan_offset + scan_bytes;
    bool held_to_end = byte >= scan_offset && scan_offset + scan_bytes >= code_size;
    if (!held && !held_to_end) {
        ssize_t n = pread(code_fd, scan_block, scan_block_size, static_cast<off_t>(byte));
        scan_offset = byte;
        scan_bytes = n > 0 ? static_cast<uint32_t>(n) : 0;
        std::memset(scan_block + scan_bytes, 0, input_slack);
    }
    if (byte >= scan_offset + scan_bytes)
        return 0;
    return static_cast<uint32_t>(scan_offset + scan_bytes - byte);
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
    uint32_t width = bit_counter_min_decoding;
    uint32_t next = first_entry;
    uint16_t unpacked[batch_codes + 4];
    codes = 0;
    control = 0;

    /* The opening code: a literal, or a control code at once. */
    if (bit + width > available_bits)
        return false;
    unpack_codes(unpacked, bytes, bit, width, 1);
    bit += width;
    if (is_control_code(unpacked[0])) {
        control = unpacked[0];
        return true;
    }
    if (unpacked[0] > end_information_code)
        return false;
    codes = 1;
    for (;;) {
        /* A full table takes only a control code. */
        uint32_t count = next == index_dic_max ? 1 : batch_limit(next, width);
        if (bit + static_cast<uint64_t>(count) * width > available_bits) {
            count = static_cast<uint32_t>((available_bits - bit) / width);
            if (count == 0)
                return false;
        }
        unpack_codes(unpacked, bytes, bit, width, count);
        /* Most batches hold none: one pass the compiler vectorizes. */
        bool any = false;
        for (uint32_t i = 0; i < count; i++)
            any |= static_cast<uint16_t>(unpacked[i] - initialization_code) <= 1;
        if (any) {
            uint32_t i = 0;
            while (static_cast<uint16_t>(unpacked[i] - initialization_code) > 1)
                i++;
            control = unpacked[i];
            bit += (i + 1) * width;
            codes += i;
            return true;
        }
        if (next == index_dic_max)
            return false;
        bit += count * width;
        codes += count;
        next += count;
        width = code_width_after(next, width);
    }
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

/* Scans the generations of one chunk from scan_start on; false when
   there is none to scan. more says whether the scan may go on after it,
   and failed whether it stopped short of an end code. */
static bool scan_chunk(s_chunk *chunk, bool *more, bool *failed)
{
    const uint64_t first_byte = scan_start >> 3;
    const uint32_t available = scan_bytes_from(first_byte);
    const uint8_t *bytes = scan_block + (first_byte - scan_offset);
    const uint64_t available_bits =
        static_cast<uint64_t>(available < chunk_input_max ? available : chunk_input_max) * 8;
    uint32_t bit = static_cast<uint32_t>(scan_start & 7);
    uint32_t n = 0;
    *more = false;
    *failed = false;
    while (n < chunk_generations_max && bit < chunk_input_size * 8) {
        uint32_t start = bit, end = bit, codes = scan_last_codes, control;
        if (!predict_generation(bytes, available_bits, codes, end, control)) {
            end = start;
            if (!scan_generation(bytes, available_bits, end, codes, control)) {
                *failed = true;
                break;
            }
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
        if (n == chunk_generations_max || bit >= chunk_input_size * 8)
            *more = true;
    }
    if (n == 0)
        return false;
    chunk->generations = n;
    chunk->first_byte = first_byte;
    uint32_t length = (bit + 7) >> 3;
    std::memcpy(chunk->input, bytes, length);
    std::memset(chunk->input + length, 0, input_slack);
    chunk->state = chunk_scanned;
    scan_start = chunk->ends[n - 1];
    return true;
}

static void restore_chunk(s_chunk *chunk)
{
    start_tables(chunk->window, chunk->spans);
    uint32_t position = output_window_start;
    uint32_t i = 0;
    for (; i < chunk->generations; i++) {
        uint32_t bit = static_cast<uint32_t>(chunk->starts[i] - chunk->first_byte * 8);
        if (!decode_generation(chunk->input, bit, chunk->codes[i], chunk->window, chunk->spans,
                               chunk->prefixes, &position))
            break;
    }
    chunk->restored = i;
    chunk->restored_end = position;
}

/* One piece of work, with jobs_lock held (released while it works):
   restore the oldest chunk scanned and not yet taken, else scan the next
   ones while the ring has room. False when there is nothing to do. */
static bool help()
{
    for (uint64_t i = head; i < tail; i++) {
        s_chunk *chunk = &chunks[i % chunk_count];
        if (chunk->state == chunk_scanned) {
            chunk->state = chunk_decoding;
            pthread_mutex_unlock(&jobs_lock);
            restore_chunk(chunk);
            pthread_mutex_lock(&jobs_lock);
            chunk->state = chunk_done;
            pthread_cond_broadcast(&jobs_changed);
            return true;
        }
    }
    if (scanning || scan_over || tail - head == chunk_count)
        return false;
    scanning = true;
    s_chunk *chunk = &chunks[tail % chunk_count];
    pthread_mutex_unlock(&jobs_lock);
    bool more, failed;
    bool found = scan_chunk(chunk, &more, &failed);
    pthread_mutex_lock(&jobs_lock);
    scanning = false;
    scan_over = !more;
    scan_failed_at = failed ? scan_start : UINT64_MAX;
    if (found)
        tail++;
    pthread_cond_broadcast(&jobs_changed);
    return true;
}

static void *work(void *)
{
    pthread_mutex_lock(&jobs_lock);
    while (!stopping) {
        if (!help())
            pthread_cond_wait(&jobs_changed, &jobs_lock);
    }
    pthread_mutex_unlock(&jobs_lock);
    return nullptr;
}

/* Frees what start_parallel() got, all of it or part. */
static void release_chunks()
{
    for (uint32_t i = 0; chunks != nullptr && i < chunk_count; i++)
        free(chunks[i].window);
    free(chunks);
    free(scan_block);
    chunks = nullptr;
    scan_block = nullptr;
    chunk_count = 0;
}

/* The scan, from the generation that opens at file bit start on, with
   nothing read or foreseen yet. */
static void start_scan(uint64_t start)
{
    scan_start = start;
    scan_failed_at = UINT64_MAX;
    scan_last_codes = 0;
    scan_offset = 0;
    scan_bytes = 0;
    scan_over = false;
    last_chunk_failed = false;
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
    code_size = size;

    /* Without memory or threads the loop decodes alone, as it always can. */
    chunk_count = static_cast<uint32_t>(threads) * chunks_per_thread;
    chunks = static_cast<s_chunk *>(calloc(chunk_count, sizeof(s_chunk)));
    scan_block = static_cast<uint8_t *>(malloc(scan_block_size + input_slack));
    bool ready = chunks != nullptr && scan_block != nullptr;
    for (uint32_t i = 0; ready && i < chunk_count; i++) {
        chunks[i].window = static_cast<uint8_t *>(malloc(output_window_size));
        ready = chunks[i].window != nullptr;
    }
    if (!ready) {
        release_chunks();
        return false;
    }

    head = tail = 0;
    loop_alone_until = 0;
    head_passed = rescan = false;
    stopping = scanning = false;
    /* The loop has read the opening initialization code, at 9 bits. */
    start_scan(bit_counter_min_decoding);
    worker_count = 0;
    while (worker_count < threads - 1 &&
           pthread_create(&workers[worker_count], nullptr, work, nullptr) == 0)
        worker_count++;
    if (worker_count == 0) {
        release_chunks();
        return false;
    }
    return true;
}

static bool any_chunk_decoding()
{
    for (uint64_t i = head; i < tail; i++) {
        if (chunks[i % chunk_count].state == chunk_decoding)
            return true;
    }
    return false;
}

bool take_generation(uint64_t start, const uint8_t **bytes, uint32_t *length, uint64_t *end,
                     uint32_t *control)
{
    pthread_mutex_lock(&jobs_lock);
    if (head_passed && start >= loop_alone_until) {
        /* The loop is past the chunk it went on with alone: its slot is
           free once no worker holds it. */
        while (chunks[head % chunk_count].state != chunk_done)
            pthread_cond_wait(&jobs_changed, &jobs_lock);
        head++;
        head_passed = false;
        pthread_cond_broadcast(&jobs_changed);
    }
    if (start < loop_alone_until || head_passed) {
        pthread_mutex_unlock(&jobs_lock);
        return false;
    }
    /* The loop has passed what stopped the scan, which was then no fault
       of the file: a generation's length was taken wrongly. */
    if (scan_over && head == tail && !scanning && start > scan_failed_at)
        rescan = true;
    if (rescan) {
        start_scan(start);
        rescan = false;
    }
    /* The loop helps with whatever is to do until its chunk is restored,
       or known to be left to it. */
    for (;;) {
        if (head == tail) {
            if (scan_over)
                break;
        } else {
            chunk_state state = chunks[head % chunk_count].state;
            if (state == chunk_done || (state == chunk_decoding && last_chunk_failed))
                break;
        }
        if (!help())
            pthread_cond_wait(&jobs_changed, &jobs_lock);
    }
    bool taken = false;
    if (head != tail) {
        s_chunk *chunk = &chunks[head % chunk_count];
        bool done = chunk->state == chunk_done;
        if (chunk->starts[0] != start) {
            /* A length taken for a generation's was wrong: once no worker
               holds a chunk, they are dropped, and the scan starts again
               at the loop's next generation. */
            while (scanning || any_chunk_decoding())
                pthread_cond_wait(&jobs_changed, &jobs_lock);
            head = tail;
            scan_over = true;
            rescan = true;
        } else if (!done || chunk->restored < chunk->generations) {
            /* A generation too large for a worker's window, and those after
               it, or a chunk still being tried: the loop decodes them. */
            loop_alone_until = chunk->ends[chunk->generations - 1];
            head_passed = true;
        }
        last_chunk_failed = !done || chunk->restored < chunk->generations;
        if (chunk->starts[0] == start && done && chunk->restored > 0) {
            count_edge(edge_chunks);
            uint32_t last = chunk->restored - 1;
            *bytes = chunk->window + output_window_start;
            *length = chunk->restored_end - output_window_start;
            *end = chunk->ends[last];
            *control = chunk->controls[last];
            taken = true;
        }
    }
    pthread_mutex_unlock(&jobs_lock);
    return taken;
}

void release_generation()
{
    pthread_mutex_lock(&jobs_lock);
    /* A chunk the loop goes on with alone stays until it has passed it. */
    if (!head_passed) {
        head++;
        pthread_cond_broadcast(&jobs_changed);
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
    release_chunks();
}

#endif
