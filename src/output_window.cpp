/*
 * Output window and writer. It writes only its own variables and
 * dest_file.
 */
#include "output_window.h"

#include "branch_hints.h"
#include "build_hooks.h"

#include <cerrno>

#if !defined(_WIN32)
#  include <sys/mman.h>
#endif

FILE *dest_file;
/* The window of small restores (see back_window). Page-aligned, so that
   it is populated in whole pages. */
alignas(4096) static uint8_t window_storage[output_window_size];
uint8_t *output_window = window_storage;
uint32_t output_position;
uint32_t output_written;
uint64_t output_offset;
int output_write_error;
uint32_t entry_span[index_dic_max];
uint32_t output_boundary;
/* Slides write up to a multiple of this in the restored file (see
   slide_window), and so does every write in order (write_in_order). */
constexpr uint32_t write_alignment = 64u << 10;
/* The writes in order (see write_in_order): -1 but in a threaded decode
   into a regular file. */
static int order_fd = -1;
/* carried holds the bytes of [carried_offset, carried_offset +
   carried_length) of the restored file, carried_offset a multiple of
   write_alignment; the next write in order starts where they end. The
   Windows DLL decodes on the loop alone, and never writes in order. */
#if !defined(_WIN32)
static uint8_t carried[write_alignment];
#endif
static uint32_t carried_length;
static uint64_t carried_offset;
/* How much of output_window, from its start, is populated: it stays so for
   the process's later decodes. */
static uint32_t window_populated;

#ifdef DECOMPRIMA_COUNT_EDGES
unsigned long edge_slides;
#endif

bool wide_copies;

#if defined(__x86_64__) && defined(__GNUC__)
#  if defined(__GLIBC__) && __has_include(<sys/platform/x86.h>)
#    include <sys/platform/x86.h>
#  endif

/* A constructor rather than an initializer that calls out: the library
   stays free of the C++ runtime's exception support, which a fresh
   process would otherwise load at start-up (decomprima_bench fresh). */
__attribute__((constructor)) static void choose_copies()
{
#  if defined(CPU_FEATURE_ACTIVE)
    /* What the dynamic loader found when the process started: asking the
       processor again takes cpuid instructions, which trap on a virtual
       machine, in every process that loads the library. */
    wide_copies = CPU_FEATURE_ACTIVE(AVX2);
#  else
    __builtin_cpu_init();
    wide_copies = __builtin_cpu_supports("avx2");
#  endif
}

/* 64 bytes a round, then the last 64 bytes of the string, which overlap
   the rounds' where the length is not a multiple of 64: every byte read
   belongs to the string, so the copy needs no spare bytes after it. */
__attribute__((target("avx2"))) never_inline void copy_long_string(uint8_t *dst, const uint8_t *src,
                                                                   uint32_t length)
{
    typedef uint8_t block __attribute__((vector_size(32)));
    block low, high;
    uint32_t done = 0;
    for (; done + 64 < length; done += 64) {
        std::memcpy(&low, src + done, 32);
        std::memcpy(&high, src + done + 32, 32);
        std::memcpy(dst + done, &low, 32);
        std::memcpy(dst + done + 32, &high, 32);
    }
    done = length - 64;
    std::memcpy(&low, src + done, 32);
    std::memcpy(&high, src + done + 32, 32);
    std::memcpy(dst + done, &low, 32);
    std::memcpy(dst + done + 32, &high, 32);
}
#else
/* Never called here (wide_copies stays false); it keeps its contract all
   the same. */
void copy_long_string(uint8_t *dst, const uint8_t *src, uint32_t length)
{
    std::memmove(dst, src, length);
}
#endif

void populate(void *start, size_t size)
{
#if defined(MADV_POPULATE_WRITE)
    madvise(start, size, MADV_POPULATE_WRITE);
#else
    (void)start;
    (void)size;
#endif
}

/*
 * On virtual machines the first write to each 4 KiB page traps to the
 * hypervisor even once the page is populated, far less often in 2 MiB
 * pages (decomprima_bench fresh). The system backs
 * only whole 2 MiB ranges on 2 MiB boundaries with such pages, and not
 * every kernel places a mapping on such a boundary, so the mapping is cut
 * from one a page larger.
 */
#if !defined(_WIN32)
void *map_large_pages(size_t size, bool *large)
{
    *large = false;
#  if defined(MADV_HUGEPAGE)
    void *mapped = mmap(nullptr, size + large_page, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return nullptr;
    uint8_t *from = static_cast<uint8_t *>(mapped);
    const size_t past = reinterpret_cast<uintptr_t>(from) & (large_page - 1);
    uint8_t *start = from + (past == 0 ? 0 : large_page - past);
    if (start > from)
        munmap(from, static_cast<size_t>(start - from));
    munmap(start + size, static_cast<size_t>(from + large_page - start));
    *large = madvise(start, size, MADV_HUGEPAGE) == 0;
    return start;
#  else
    void *mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return mapped == MAP_FAILED ? nullptr : mapped;
#  endif
}
#endif

/*
 * A large restore's window in one 2 MiB page of its own (see
 * map_large_pages): a fresh process then takes one fault for the window
 * instead of one per 4 KiB page, which shows on runs and the deepest
 * stream (decomprima_bench fresh). The page is asked for only by a code
 * file of at least this size (below it the faults saved do not pay for
 * the page), and only by a process's first decode: the pages a decode has
 * touched stay as they are for the later ones. A mapped page, rather than
 * the static window placed on a 2 MiB boundary, leaves the library's
 * memory layout as it was, which keeps fresh threaded restores as fast
 * (decomprima_bench fresh).
 */
constexpr uint64_t window_page_least_code_bytes = 8u << 10;
static_assert(output_window_size <= large_page, "a window fits its page");

void back_window(uint64_t code_bytes)
{
#if defined(MADV_HUGEPAGE)
    static bool decided;
    if (decided)
        return;
    decided = true;
    if (code_bytes < window_page_least_code_bytes)
        return;
    bool large;
    void *page = map_large_pages(large_page, &large);
    if (page == nullptr)
        return;
    if (!large) {
        munmap(page, large_page);
        return;
    }
    output_window = static_cast<uint8_t *>(page);
#else
    (void)code_bytes;
#endif
}

void release_window()
{
#if defined(MADV_HUGEPAGE)
    if (output_window == window_storage)
        return;
    munmap(output_window, large_page);
    /* Never touched while the page served. */
    output_window = window_storage;
    window_populated = 0;
#endif
}

/* Strings start at or before the returned position, so those that start
   there end, with the bytes a chunked copy writes past them, within the
   first populated bytes; 0 before the first step, which every string
   passes. */
static uint32_t boundary_of(uint32_t populated)
{
    if (populated >= output_window_size)
        return output_limit;
    return populated == 0 ? 0 : populated - output_slack;
}

static restored_watcher *watcher;
static void *watcher_context;

void watch_restored(restored_watcher *watch, void *context)
{
    watcher = watch;
    watcher_context = context;
}

/* Every restored byte passes here once, in file order, before it is
   written: the loop's through write_bytes(), the workers' through
   write_in_order(). */
static inline void watch(const uint8_t *bytes, size_t length)
{
    if (watcher != nullptr)
        watcher(watcher_context, bytes, length);
}

void start_writing()
{
    watcher = nullptr;
    output_position = output_written = output_window_start;
    output_offset = 0;
    output_write_error = 0;
    order_fd = -1;
    carried_length = 0;
    output_boundary = boundary_of(window_populated);
}

/*
 * A process's first restores populate the window ahead of their strings,
 * in steps that double, instead of taking a page fault on each page: a
 * small restore populates two pages, a large one the whole window in
 * eight calls, once per process. Where the system cannot populate, the
 * steps cost a call each and the pages fault as before.
 */
constexpr uint32_t populate_first = 8u << 10;
/* One step always makes room for at least one string, as a slide does: the
   first from the window's start, and each later one moves the boundary by
   at least populate_first, more than a string (the window being a whole
   number of steps, the last one too). */
static_assert(populate_first >= output_window_size ||
                  populate_first - output_slack > output_window_start,
              "the first step takes a string");
static_assert(populate_first > output_slack, "a later step takes a string");
static_assert(output_window_size % populate_first == 0, "the steps end at the window's end");

bool pass_boundary()
{
    if (output_boundary == output_limit)
        return false;
    uint32_t populated = window_populated == 0 ? populate_first : 2 * window_populated;
    if (populated > output_window_size)
        populated = output_window_size;
    populate(output_window + window_populated, populated - window_populated);
    window_populated = populated;
    output_boundary = boundary_of(populated);
    return true;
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

/*
 * Writes in order: a threaded decode into a regular file writes it in
 * pieces of about a chunk's restored bytes, each ending where a chunk's
 * generations end. The page cache takes writes that end on a 64 KiB
 * boundary of the file in whole blocks, and others at a cost per write
 * (threaded rows of decomprima_bench decode). So each write ends at the
 * last such boundary it reaches, and the bytes past it, fewer than
 * write_alignment, are carried: copied aside, and written first by the
 * next write, which starts on the boundary. The writes come one at a time
 * in file order (the loop writes nothing while a thread's chunk is
 * unwritten, and the threads write theirs one at a time), so whoever
 * writes next takes the carry; the ordering that hands the writes over
 * hands the carry over with them.
 */
void write_at_offsets(int fd) { order_fd = fd; }

/* The first write that failed is the one reported. */
static void keep_write_error(int error)
{
    if (error != 0 && output_write_error == 0)
        output_write_error = error;
}

uint64_t write_start(uint64_t offset) { return carried_length > 0 ? carried_offset : offset; }

#if defined(_WIN32)
int write_in_order(const uint8_t *, uint32_t, uint64_t) { return 0; }
static void write_carried() {}
#else
#  include <sys/uio.h>
#  include <unistd.h>

/* Writes the two pieces at offset, in full; 0 or an errno value. */
static int write_pieces(const uint8_t *first, size_t first_length, const uint8_t *second,
                        size_t second_length, uint64_t offset)
{
    while (first_length + second_length > 0) {
        iovec pieces[2] = {{const_cast<uint8_t *>(first), first_length},
                           {const_cast<uint8_t *>(second), second_length}};
        ssize_t n = pwritev(order_fd, pieces, 2, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO;
        size_t done = static_cast<size_t>(n);
        offset += done;
        const size_t from_first = done < first_length ? done : first_length;
        first += from_first;
        first_length -= from_first;
        done -= from_first;
        second += done;
        second_length -= done;
    }
    return 0;
}

int write_in_order(const uint8_t *bytes, uint32_t length, uint64_t offset)
{
    watch(bytes, length);
    const uint64_t start = write_start(offset);
    const uint64_t end = offset + length;
    const uint64_t boundary = end - end % write_alignment;
    if (boundary <= start) {
        /* All of it before the next boundary: carried on. */
        std::memcpy(carried + carried_length, bytes, length);
        carried_offset = start;
        carried_length += length;
        return 0;
    }
    const uint32_t written = static_cast<uint32_t>(boundary - offset);
    const int error = write_pieces(carried, carried_length, bytes, written, start);
    carried_offset = boundary;
    carried_length = length - written;
    std::memcpy(carried, bytes + written, carried_length);
    return error;
}

static void write_carried()
{
    if (carried_length == 0)
        return;
    keep_write_error(write_pieces(carried, carried_length, nullptr, 0, carried_offset));
    carried_offset += carried_length;
    carried_length = 0;
}
#endif

/* Writes length bytes, the next of the restored file: in order where
   writes go at their offsets, else through the stream, whose errors it
   collects and the close reports. */
static void write_bytes(const uint8_t *bytes, uint32_t length)
{
    if (length == 0)
        return;
    if (order_fd >= 0) {
        keep_write_error(write_in_order(bytes, length, output_offset));
    } else {
        watch(bytes, length);
        fwrite(bytes, 1, length, dest_file);
    }
}

static void write_output(uint32_t upto)
{
    if (upto > output_written)
        write_bytes(output_window + output_written, upto - output_written);
    output_offset += upto - output_written;
    output_written = upto;
}

void flush_output()
{
    write_output(output_position);
    write_carried();
}

void write_restored(const uint8_t *bytes, uint32_t length)
{
    write_output(output_position);
    write_bytes(bytes, length);
    output_offset += length;
}

void skip_restored(uint32_t length)
{
    write_output(output_position);
    /* Writes in order go at their offsets, not at the stream's. */
    if (order_fd < 0) {
#if defined(_WIN32)
        int failed = _fseeki64(dest_file, length, SEEK_CUR);
#else
        int failed = fseeko(dest_file, length, SEEK_CUR);
#endif
        if (failed != 0)
            keep_write_error(errno != 0 ? errno : EIO);
    }
    output_offset += length;
}

uint32_t slide_window(uint32_t entries)
{
    count_edge(edge_slides);
    uint32_t history = output_position - output_window_start;
    uint32_t keep = history < output_keep ? history : output_keep;
    uint32_t shift = history - keep;
    /* The write ends at a multiple of write_alignment in the restored file,
       where the bytes past it are among those kept (they go with the next
       write): the page cache then takes each write in whole, aligned
       blocks, which restores of runs, bound by their writes, show
       (decomprima_bench overlap; the runs rows of decode). */
    const uint32_t past =
        static_cast<uint32_t>(output_offset_of(output_position) % write_alignment);
    const bool aligned = past < keep && output_position - past >= output_written;
    write_output(aligned ? output_position - past : output_position);
    std::memmove(output_window + output_window_start, output_window + output_window_start + shift,
                 keep);
    output_position -= shift;
    output_written -= shift;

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
