/*
 * Library entry and decoding loop: decomprima() opens the two files and
 * runs lzwdecoding(), which takes the code file apart code by code and
 * keeps the dictionary in step with it. The fatal stop lives here too.
 */
#include "decomprima.h"
#include "decomprima_internal.h"

#include <cerrno>
#include <cstdlib>

#if defined(_WIN32)
#  include <io.h>
#  include <windows.h>
#else
#  include <pthread.h>
#  include <sys/stat.h>
#endif

FILE *source_file;
FILE *dest_file;

/* One decode at a time: the decoder's state is process-wide. The lock is
   statically initialised so that loading the library runs no code. */
#if defined(_WIN32)
static SRWLOCK decode_lock = SRWLOCK_INIT;
static void lock_decoder() { AcquireSRWLockExclusive(&decode_lock); }
static void unlock_decoder() { ReleaseSRWLockExclusive(&decode_lock); }
#else
static pthread_mutex_t decode_lock = PTHREAD_MUTEX_INITIALIZER;
static void lock_decoder() { pthread_mutex_lock(&decode_lock); }
static void unlock_decoder() { pthread_mutex_unlock(&decode_lock); }
#endif

void fatal_stop(int status, const char *message)
{
    /* The workers go first: nothing of theirs is written after the stop. */
    stop_parallel();
    if (message != nullptr)
        fputs(message, stderr);
    fclose(source_file);
    /* Every byte decoded before the stop belongs in the restored file. */
    flush_output();
    fclose(dest_file);
#ifdef DECOMPRIMA_INTERCEPT_FATAL_STOP
    /* In-process fuzzing goes on after the stop, so give back what the
       process exit would have: the nodes (set-up failure already released
       its own) and the lock. */
    if (status != status_out_of_memory)
        remove_dictionary();
    unlock_decoder();
    decomprima_fatal_stop_hook(status);
#else
    exit(status);
#endif
}

/* A directory opens for reading on POSIX systems but yields no byte;
   refuse it before the restored file is created or emptied. */
static bool source_is_directory()
{
#if defined(_WIN32)
    return false; /* fopen() already refuses directories there */
#else
    struct stat st;
    if (fstat(fileno(source_file), &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return true;
    }
    return false;
#endif
}

/* True when path names the open code file itself (same path, symbolic or
   hard link): "wb" would empty the code file before it is read. Character
   devices such as /dev/null are exempt, since opening them loses nothing. */
static bool names_source_file(const char *path)
{
#if defined(_WIN32)
    HANDLE source = (HANDLE)_get_osfhandle(_fileno(source_file));
    HANDLE other = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (other == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION a, b;
    bool same = GetFileType(source) == FILE_TYPE_DISK && GetFileInformationByHandle(source, &a) &&
                GetFileInformationByHandle(other, &b) &&
                a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
                a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
    CloseHandle(other);
    return same;
#else
    struct stat source, other;
    if (fstat(fileno(source_file), &source) != 0 || stat(path, &other) != 0)
        return false;
    return source.st_dev == other.st_dev && source.st_ino == other.st_ino &&
           !S_ISCHR(source.st_mode);
#endif
}

#if defined(__GNUC__)
#  define likely(x) __builtin_expect(!!(x), 1)
#  define unlikely(x) __builtin_expect(!!(x), 0)
#  define step_inline inline __attribute__((always_inline))
#else
#  define likely(x) (x)
#  define unlikely(x) (x)
#  define step_inline inline
#endif

/* Where the decode step's code comes from, which decides what the step
   must test itself. */
enum class step_mode {
    /* Unpacked in a batch, which has settled the width, the block's end,
       the window's room and the full table for all its codes. */
    batch,
    /* The same, on data of mostly literals: a literal is stored as its
       byte instead of copied from where it stands. On data that mixes
       literals and strings one copy for all keeps the branches
       predictable; on data of mostly literals the store is cheaper. */
    batch_literals_stored,
    /* Read on its own: at the block's end, past the file's end, or with a
       full table, where the step makes the capacity test. */
    alone,
    /* The first code after an initialization code: it has no previous
       string, so it makes no entry and may only be a literal or a control
       code. */
    opening,
};

static inline uint32_t window_position(const uint8_t *p)
{
    return static_cast<uint32_t>(p - output_window);
}

/* A fatal stop in the middle of a generation: every byte decoded before
   the refused code belongs in the restored file, none of its own. */
[[noreturn]] static void refuse_code(const uint8_t *out, int status, const char *message)
{
    output_position = window_position(out);
    fatal_stop(status, message);
}

/*
 * The decode step: every kind of code, once. It decodes code, which
 * makes entry next (but in opening mode), writes its string at out and
 * appends the entry; prev is where the previous code's string starts (it
 * ends at out, and the window still holds it). Returns false, having done
 * nothing, for a control code, which the loop handles (or, in a worker's
 * window, for an invalid code).
 *
 * window, spans and prefixes are the generation's tables: output_window,
 * entry_span and entry_prefix in the decoding loop, a worker's own when
 * it restores a generation ahead of the loop.
 */
template <step_mode mode>
static step_inline bool decode_step(uint32_t code, uint32_t &next, uint8_t *&out, uint8_t *&prev,
                                    uint8_t *window, uint32_t *spans, uint16_t *prefixes)
{
    /* The capacity test, after the range test: a code above the next free
       one is an invalid file even when the table is full. */
    if (mode == step_mode::alone && next == index_dic_max && code - initialization_code > 1 &&
        code <= next)
        refuse_code(out, status_dictionary_overflow, message_dictionary_overflow);

    uint32_t length;
    if (mode == step_mode::batch_literals_stored && code < initialization_code) {
        *out = static_cast<uint8_t>(code);
        length = 1;
    } else if (likely(code < next)) {
        uint32_t span = spans[code];
        length = span_length(span);
        if (likely(span_in_window(span))) {
            /* A literal (k stands at k) or a string the window still
               holds. */
            copy_string(out, window + span_start(span), length);
        } else {
            /* The control codes, whose spans say "not in the window" from
               the set-up on, so that this one rare-path test catches them
               too; the end code is the initialization code + 1. */
            if (code - initialization_code <= 1)
                return false;
            /* A string whose bytes have left the window, which only the
               decoding loop's window ever slides. */
            write_link(code, out, length);
        }
    } else {
        /* The range test: a code above the entry being made is invalid,
           and so is that entry itself where there is no previous string
           to extend (it would be its own predecessor). */
        if (code > next || mode == step_mode::opening) {
            /* A worker leaves the fault to the decoding loop, which stops
               there. */
            if (window != output_window)
                return false;
            refuse_code(out, status_invalid_code_file, message_invalid_code_file);
        }
        /* The entry being made: the previous string, then its own first
           byte. */
        length = static_cast<uint32_t>(out - prev);
        copy_string(out, prev, length);
        out[length++] = *prev;
    }

    if (mode == step_mode::opening) {
        /* No entry: the code is the prefix of the first one. */
        prefixes[next] = static_cast<uint16_t>(code);
    } else {
        /* The new entry is the previous string followed by this one's
           first byte: it stands, whole, where the previous string starts.
           Its prefix is in prefixes already. */
        add_string(spans, next, static_cast<uint32_t>(prev - window),
                   static_cast<uint32_t>(out - prev) + 1);
        next++;
    }
    prev = out;
    out += length;
    return true;
}

/* The count codes unpacked at prefixes[next + 1] (the code that makes
   entry e is the prefix of entry e + 1); false at a control code. A
   function of its own, called once per batch: its few values stay in
   registers, where inside the decoding loop, among all the loop keeps, the
   table addresses would be loaded again on every code. They come in and
   go back through the pointers, once. */
template <step_mode mode>
#if defined(__GNUC__)
__attribute__((noinline))
#endif
static bool
decode_codes(uint32_t count, uint32_t *next_io, uint8_t **out_io, uint8_t **prev_io,
             uint8_t *window, uint32_t *spans, uint16_t *prefixes)
{
    uint32_t next = *next_io;
    uint8_t *out = *out_io, *prev = *prev_io;
    const uint16_t *code = prefixes + next + 1;
    const uint16_t *last = code + count;
    bool decoded = true;
    do {
        if (!decode_step<mode>(*code, next, out, prev, window, spans, prefixes)) {
            decoded = false;
            break;
        }
    } while (++code != last);
    *next_io = next;
    *out_io = out;
    *prev_io = prev;
    return decoded;
}

/* No string of count codes from entry next on is longer than the entry
   after the last of them. */
static step_inline uint32_t longest_of_batch(uint32_t next, uint32_t count)
{
    return next + count - initialization_code;
}

/* A batch: count codes of width bits, all standing whole in bytes from
   bit on, whose strings the window takes. Moves bit past them and past the
   control code that stops them, if one does (then false). mostly_literals
   says whether the last batch restored under 1.125 bytes per code, that
   is, fewer than one code in 8 was a string (a string has 2 bytes or
   more): random data sits there for most of a generation, mixed data well
   above it. */
static step_inline bool decode_batch(const uint8_t *bytes, uint32_t &bit, uint32_t width,
                                     uint32_t count, uint32_t &next, uint8_t *&out, uint8_t *&prev,
                                     bool &mostly_literals, uint8_t *window, uint32_t *spans,
                                     uint16_t *prefixes)
{
    unpack_codes(prefixes + next + 1, bytes, bit, width, count);
    const uint32_t first = next;
    const uint8_t *batch_out = out;
    bool decoded =
        mostly_literals
            ? decode_codes<step_mode::batch_literals_stored>(count, &next, &out, &prev, window,
                                                             spans, prefixes)
            : decode_codes<step_mode::batch>(count, &next, &out, &prev, window, spans, prefixes);
    bit += (next - first + (decoded ? 0 : 1)) * width;
    mostly_literals = static_cast<uint32_t>(out - batch_out) < count + count / 8;
    return decoded;
}

/* The decoding loop keeps the state that every code touches in locals:
   byte stores into the window may, for all the compiler knows, change any
   process-wide variable, which would then be loaded and stored again on
   every code. They go back before any function that reads the variables
   runs, and come back after any that changes them. */
static step_inline void store_state(uint32_t bit, uint32_t width, uint32_t next, const uint8_t *out)
{
    input_bit = bit;
    bit_counter_decoding = static_cast<uint8_t>(width);
    index_dic = next;
    output_position = window_position(out);
}

static step_inline void load_state(uint32_t &bit, uint32_t &width, uint32_t &next, uint8_t *&out)
{
    bit = input_bit;
    width = bit_counter_decoding;
    next = index_dic;
    out = output_window + output_position;
}

/* The decoding loop runs once per batch of codes, so the code reader, the
   dictionary and the window are inlined into it (the decoder is built as
   one unit): one call per batch (decode_codes), and what one part computes
   the next finds in a register. */
#if defined(__GNUC__)
__attribute__((flatten))
#endif
void lzwdecoding()
{
    /* An empty code file ends the decode before any set-up. */
    if (!look_ahead())
        return;
    init_dictionary1();
    if (read_code_lr() != initialization_code)
        fatal_stop(status_invalid_code_file, message_invalid_code_file);
    /* Large files: workers restore generations ahead of this loop. */
    const bool parallel = start_parallel();

    uint32_t bit, width, next;
    uint8_t *out;
    load_state(bit, width, next, out);
    uint8_t *prev = out;
    /* An initialization code has just been read. */
    bool opening = true;
    bool mostly_literals = false;

    for (;;) {
        uint32_t count = 0;
        if (!opening) {
            count = codes_in_block(bit, width, batch_limit(next, width));
        } else {
            prev = out;
            /* A generation a worker has restored: its bytes go out as they
               are, and the loop goes on after the control code that closes
               it. The dictionary, fresh from the initialization code, stays
               so. */
            const uint8_t *restored;
            uint32_t length, control;
            uint64_t end;
            if (parallel &&
                take_generation(reader_file_bit(bit), &restored, &length, &end, &control)) {
                store_state(bit, width, next, out);
                write_restored(restored, length);
                release_generation();
                skip_reader_to(end);
                bit = input_bit;
                if (control == end_information_code)
                    break;
                continue;
            }
        }

        /* Where no batch of codes stands whole in the block, a code goes
           alone, as does the opening code. */
        uint32_t codes = count > 0 ? count : 1;
        uint32_t longest = longest_of_batch(next, codes);
        uint32_t fit = strings_window_takes(window_position(out), longest);
        if (fit < codes) {
            /* Bytes are about to leave the window: from now on the nodes
               of their entries may be walked. */
            store_state(bit, width, next, out);
            fill_nodes();
            uint32_t shift = slide_window(next);
            out -= shift;
            prev -= shift;
            fit = strings_window_takes(window_position(out), longest);
            if (count > fit)
                count = fit;
        }

        bool decoded;
        if (count == 0) {
            store_state(bit, width, next, out);
            uint32_t code = read_code_lr();
            bit = input_bit;
            entry_prefix[next + 1] = static_cast<uint16_t>(code);
            decoded = opening ? decode_step<step_mode::opening>(
                                    code, next, out, prev, output_window, entry_span, entry_prefix)
                              : decode_step<step_mode::alone>(code, next, out, prev, output_window,
                                                              entry_span, entry_prefix);
        } else {
            decoded = decode_batch(input_block, bit, width, count, next, out, prev, mostly_literals,
                                   output_window, entry_span, entry_prefix);
        }

        if (!decoded) {
            if (entry_prefix[next + 1] == end_information_code)
                break;
            store_state(bit, width, next, out);
            init_dictionary2();
            load_state(bit, width, next, out);
            opening = true;
            mostly_literals = false;
            continue;
        }
        opening = false;
        width = code_width_after(next, width);
    }

    store_state(bit, width, next, out);
    stop_parallel();
    remove_dictionary();
    complete_output();
}

#if defined(__GNUC__)
__attribute__((flatten))
#endif
bool decode_generation(const uint8_t *bytes, uint32_t bit, uint32_t codes, uint8_t *window,
                       uint32_t *spans, uint16_t *prefixes, uint32_t *position)
{
    uint8_t *out = window + *position;
    uint8_t *prev = out;
    uint32_t next = first_entry;
    uint32_t width = bit_counter_min_decoding;
    bool mostly_literals = false;
    if (codes > 0) {
        if (strings_window_takes(*position, 1) == 0)
            return false;
        unpack_codes(prefixes + next + 1, bytes, bit, width, 1);
        bit += width;
        if (!decode_step<step_mode::opening>(prefixes[next + 1], next, out, prev, window, spans,
                                             prefixes))
            return false;
    }
    for (uint32_t left = codes - (codes > 0 ? 1 : 0); left > 0;) {
        uint32_t count = batch_limit(next, width);
        if (count > left)
            count = left;
        uint32_t fit = strings_window_takes(static_cast<uint32_t>(out - window),
                                            longest_of_batch(next, count));
        if (fit < count) {
            /* This window never slides: a generation it cannot hold is
               left to the decoding loop. */
            if (fit == 0)
                return false;
            count = fit;
        }
        if (!decode_batch(bytes, bit, width, count, next, out, prev, mostly_literals, window, spans,
                          prefixes))
            return false;
        left -= count;
        width = code_width_after(next, width);
    }
    *position = static_cast<uint32_t>(out - window);
    return true;
}

int DECOMPRIMA_CALL decomprima(char *argv1, char *argv2)
{
    int result = 0;

    lock_decoder();
    start_reading();
    start_writing();

    if (argv1 == nullptr) {
        errno = EINVAL;
        result = 1;
    } else if ((source_file = fopen(argv1, "rb")) == nullptr) {
        result = 1;
    } else if (source_is_directory()) {
        fclose(source_file);
        result = 1;
    } else if (argv2 == nullptr || names_source_file(argv2)) {
        fclose(source_file);
        errno = EINVAL;
        result = 2;
    } else if ((dest_file = fopen(argv2, "wb")) == nullptr) {
        fclose(source_file);
        result = 2;
    } else {
        /* The code reader reads the code file's descriptor in blocks of its
           own, so its stream must not read ahead into a buffer; the look-ahead
           byte is then the only byte taken through the stream. The restored
           bytes leave in large blocks from the output window, which the
           stream's buffer would only copy once more. */
        setvbuf(source_file, nullptr, _IONBF, 0);
        setvbuf(dest_file, nullptr, _IONBF, 0);
        lzwdecoding();
        fclose(source_file);
        /* A restored file that lost bytes (full disk, I/O error) must not
           be reported as restored. */
        bool write_failed = ferror(dest_file) != 0;
        if (fclose(dest_file) != 0)
            write_failed = true;
        result = write_failed ? 2 : 0;
    }
    unlock_decoder();
    return result;
}
