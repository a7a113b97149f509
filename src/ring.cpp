/*
 * The threaded decode's ring (ring.h): the mapping of the slots and the
 * windows, the lending of windows to threads, and the work on one chunk
 * (filling it from the code file, restoring it, writing it out).
 *
 * Owns and writes: ring_lock and ring_changed; ring_mapping, ring_mapped,
 * ring_slots, slots, slot_count, windows, free_windows and free_count,
 * under ring_lock; a slot's contents, through the functions its holder
 * calls, without the lock.
 */
#include "ring.h"

#if !defined(_WIN32)

#  include "build_hooks.h"
#  include "decode_step.h"
#  include "scan.h"

#  include <sys/mman.h>

#  include <cstring>

pthread_mutex_t ring_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t ring_changed = PTHREAD_COND_INITIALIZER;

/* A slot's input's whole pages: the pages after them, the rest of the
   slot, are mapped when the ring is made. */
constexpr size_t chunk_input_pages = sizeof(s_chunk::input) / 4096 * 4096;

/*
 * The slots and their windows: one mapping of ring_mapped bytes, for
 * ring_slots slots. It outlives the decode, as a heap keeps what it was
 * given: the next large restore in the process finds its pages mapped
 * already (and its populated marks). It goes when the library is
 * unloaded. It and slots change only under ring_lock, so that an unload
 * or exit, which may come from another thread at any moment of a decode,
 * never takes the ring from a decode that is setting it up or using it.
 */
static void *ring_mapping;
static size_t ring_mapped;
static uint32_t ring_slots;
s_chunk *slots;
uint32_t slot_count;
/* The windows, and each thread's free ones, a stack with the one it freed
   last on top. A slot holds a window only while restoring, restored,
   handed or written, so one is free whenever a chunk is to be restored. */
static s_window *windows;
static uint8_t free_windows[threads_max][slots_max];
static uint32_t free_count[threads_max];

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
    if (pthread_mutex_trylock(&ring_lock) != 0)
        return;
    /* slots: a decode has the ring, from before its workers start until
       they are joined. */
    if (slots == nullptr)
        unmap_ring();
    pthread_mutex_unlock(&ring_lock);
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

/* Maps bytes up to want, rounded up to a page, where *populated (a page
   multiple, the bytes below it mapped already) falls short of it. */
static void populate_to(uint8_t *bytes, uint32_t *populated, uint32_t want)
{
    constexpr uint32_t page = 4096;
    want = (want + page - 1) / page * page;
    if (want <= *populated)
        return;
    populate(bytes + *populated, want - *populated);
    *populated = want;
}

/* lately: the bytes the last chunk restored. */
static void populate_window(s_window *window, uint32_t lately)
{
    const uint32_t want = output_window_start + lately + lately / 4 + (64u << 10);
    populate_to(window->bytes, &window->populated,
                want < output_window_size ? want : output_window_size);
}

bool make_ring(int threads)
{
    slot_count = static_cast<uint32_t>(threads) * chunks_per_thread;
    /* One mapping: the slots, the windows' tables, then their bytes. */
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
    return true;
}

void release_slots()
{
    slots = nullptr;
    slot_count = 0;
}

void take_window(s_chunk *chunk, int self)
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

void free_slot(s_chunk *chunk)
{
    chunk->state = slot_free;
    if (s_window *window = chunk->window; window != nullptr) {
        free_windows[window->owner][free_count[window->owner]++] =
            static_cast<uint8_t>(window - windows);
        chunk->window = nullptr;
    }
}

bool fill_chunk(s_chunk *chunk, scan_cursor *scan, uint32_t size, bool *more)
{
    /* Straight into the chunk, as far as the file goes now: its bytes are
       read once, and the loop never reads what a thread restores. Mapped
       first, as the windows are (see populate_window). */
    const uint32_t reach = size + generation_bytes_max;
    populate_to(chunk->input, &chunk->input_populated, reach + input_slack);
    const uint64_t first_byte = scan->start >> 3;
    const int64_t n_read = read_code_file_at(chunk->input, reach, first_byte);
    const uint32_t available = n_read > 0 ? static_cast<uint32_t>(n_read) : 0;
    std::memset(chunk->input + available, 0, input_slack);
    const uint8_t *bytes = chunk->input;
    const uint64_t available_bits = static_cast<uint64_t>(available) * 8;
    uint32_t bit = static_cast<uint32_t>(scan->start & 7);
    uint32_t n = 0;
    *more = false;
    while (n < chunk_generations_max && bit < size * 8) {
        uint32_t start = bit, end = bit, codes = scan->last_codes, control;
        if (!predict_generation(bytes, available_bits, codes, end, control)) {
            end = start;
            if (!scan_generation(bytes, available_bits, end, codes, control))
                break;
        }
        bit = end;
        scan->last_codes = codes;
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
        scan->stopped_at = n > 0 && chunk->controls[n - 1] == end_information_code
                               ? chunk->starts[n - 1]
                               : first_byte * 8 + bit;
    if (n == 0)
        return false;
    chunk->generations = n;
    chunk->first_byte = first_byte;
    scan->start = chunk->ends[n - 1];
    return true;
}

void restore_chunk(s_chunk *chunk, uint32_t lately)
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

int write_chunk(const s_chunk *chunk)
{
    return write_in_order(chunk->window->bytes + output_window_start,
                          chunk->restored_end - output_window_start, chunk->write_offset);
}

#endif /* !_WIN32 */
