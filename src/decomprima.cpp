/*
 * Library entry and decoding loop: decomprima() opens the two files and
 * runs lzwdecoding(), which takes the code file apart code by code and
 * keeps the dictionary in step with it. The loop (decode_to_end) reports
 * what ended it; the library's fatal stop, which ends the process, lives
 * here, and so does restore_code_file(), the same restore for the hosts
 * built from the parts, which returns the fault's status instead (and
 * restore_code_bytes(), its twin for a code file held in memory).
 */
#include "decomprima.h"
#include "restore.h"

#include "branch_hints.h"
#include "build_hooks.h"
#include "code_format.h"
#include "code_reader.h"
#include "decode_step.h"
#include "dictionary.h"
#include "output_window.h"
#include "parallel.h"
#include "statuses.h"

#include <cerrno>
#include <cstdlib>

#if defined(_WIN32)
#  include <io.h>
#  include <windows.h>
#else
#  include <fcntl.h>
#  include <pthread.h>
#  include <sys/stat.h>
#  include <unistd.h>
#endif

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

/* At unload, or at a process's exit, which may come from another thread
   while a decode runs: then the window stays, and the exit gives it back
   anyway. */
__attribute__((destructor)) static void release_window_at_unload()
{
    if (pthread_mutex_trylock(&decode_lock) != 0)
        return;
    release_window();
    pthread_mutex_unlock(&decode_lock);
}
#endif

/* Closes source_file, unless the code file is in memory. */
static void close_code_file()
{
    if (source_file != nullptr)
        fclose(source_file);
}

/* Closes the code file and dest_file; true when every byte written to the
   restored file reached it (a full disk, an I/O error: false). */
static bool close_files()
{
    close_code_file();
    bool written = ferror(dest_file) == 0;
    if (fclose(dest_file) != 0)
        written = false;
    return written;
}

/*
 * After a fault: writes what the window holds up to output_position and
 * closes the files (close_files); announce writes the status's message
 * (statuses.h) to stderr first.
 */
static bool close_after_fault(int status, bool announce)
{
    /* The workers go first: nothing of theirs is written after the stop. */
    stop_parallel();
    const char *message = decomprima_stop_message(status);
    if (announce && message != nullptr)
        fputs(message, stderr);
    /* Every byte decoded before the stop belongs in the restored file. */
    flush_output();
    return close_files();
}

/*
 * The library's one way a decode fails: closes the files as above, with
 * the message, and ends the process with status (in a build that
 * intercepts it, hands it to decomprima_fatal_stop_hook() instead).
 */
[[noreturn]] static void fatal_stop(int status)
{
    close_after_fault(status, true);
#ifdef DECOMPRIMA_INTERCEPT_FATAL_STOP
    /* In-process fuzzing goes on after the stop, so give back what the
       process exit would have: the nodes (set-up failure already released
       its own) and the lock. */
    if (status != DECOMPRIMA_OUT_OF_MEMORY)
        remove_dictionary();
    unlock_decoder();
    decomprima_fatal_stop_hook(status);
#else
    exit(status);
#endif
}

/* The open code file's size when it is a regular file, else 0: what the
   threaded decode needs to know of it. */
static uint64_t code_file_size;
/* Whether workers restore generations ahead of the loop in this decode. */
static bool parallel;

#if !defined(_WIN32)
/* The open code file's status, taken once per decode. */
static struct stat source_status;
#endif

/* Looks at the open code file once. A directory opens for reading on
   POSIX systems but yields no byte: refused (false, errno EISDIR) before
   the restored file is created or emptied. */
static bool source_is_readable()
{
    code_file_size = 0;
#if defined(_WIN32)
    return true; /* fopen() already refuses directories there */
#else
    if (fstat(fileno(source_file), &source_status) != 0) {
        source_status.st_mode = 0;
        return true;
    }
    if (S_ISDIR(source_status.st_mode)) {
        errno = EISDIR;
        return false;
    }
    if (S_ISREG(source_status.st_mode))
        code_file_size = static_cast<uint64_t>(source_status.st_size);
    return true;
#endif
}

/* Opens the restored file as dest_file. The workers of a large code file
   start first: emptying a large restored file takes as long as restoring
   megabytes, which they do meanwhile. False, with the open's errno and no
   worker left, when it cannot be opened. */
static bool open_restored_file(const char *path)
{
    parallel = start_parallel(code_file_size);
    if ((dest_file = fopen(path, "wb")) == nullptr) {
        const int error = errno;
        stop_parallel();
        errno = error;
        return false;
    }
    restore_into(fileno(dest_file));
    return true;
}

/* The same for a descriptor the host opened, written from its offset on.
   The workers write at offsets from the file's start: only into a regular
   file that the restore starts at its start and that does not append
   (restore_into checks that it is regular); else they leave their bytes to
   the loop. */
static bool open_restored_descriptor(int fd)
{
    parallel = start_parallel(code_file_size);
    const int own = dup(fd);
    if (own < 0 || (dest_file = fdopen(own, "wb")) == nullptr) {
        const int error = errno;
        if (own >= 0)
            close(own);
        stop_parallel();
        errno = error;
        return false;
    }
#if !defined(_WIN32)
    const int flags = fcntl(own, F_GETFL);
    if (flags >= 0 && (flags & O_APPEND) == 0 && lseek(own, 0, SEEK_CUR) == 0)
        restore_into(own);
#endif
    return true;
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
    struct stat other;
    if (source_status.st_mode == 0 || stat(path, &other) != 0)
        return false;
    return source_status.st_dev == other.st_dev && source_status.st_ino == other.st_ino &&
           !S_ISCHR(source_status.st_mode);
#endif
}

static inline uint32_t window_position(const uint8_t *p)
{
    return static_cast<uint32_t>(p - output_window);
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

/* The decoding loop's codes (decode_generation_codes): from the code
   reader's block, a code alone at its end (read_code_lr refills it); the
   window slides when full, or first gets past its boundary. The state the
   parts read goes back to them (store_state) before they run. */
struct loop_source {
    uint8_t *window;
    uint32_t *spans;
    uint16_t *prefixes;
    /* The next code's first bit in the block. */
    uint32_t bit;

    static bool done(uint32_t, bool) { return false; }
    uint32_t whole(uint32_t width, uint32_t, uint32_t limit) const
    {
        return codes_in_block(bit, width, limit);
    }
    uint32_t alone(uint32_t width, uint32_t next, const uint8_t *out)
    {
        store_state(bit, width, next, out);
        const uint32_t code = read_code_lr(width);
        bit = input_bit;
        return code;
    }
    step_result batch(uint32_t width, uint32_t count, uint32_t &next, uint8_t *&out, uint8_t *&prev,
                      bool &mostly_literals, uint32_t &stopped)
    {
        return decode_batch(input_block, bit, width, count, next, out, prev, mostly_literals,
                            window, spans, prefixes, stopped);
    }
    bool make_room(uint32_t width, uint32_t next, uint8_t *&out, uint8_t *&prev) const
    {
        store_state(bit, width, next, out);
        if (!pass_boundary()) {
            /* Bytes are about to leave the window: from now on the nodes
               of their entries may be walked. */
            fill_nodes();
            const uint32_t shift = slide_window(next);
            out -= shift;
            prev -= shift;
        }
        return true;
    }
    static uint32_t boundary() { return output_boundary; }
};

/* The status of a fault of the code file. Every byte decoded before the
   code that shows it belongs in the restored file, none of its own. */
static int fault_status(step_result fault)
{
    return fault == step_result::table_full ? DECOMPRIMA_DICTIONARY_OVERFLOW
                                            : DECOMPRIMA_INVALID_CODE_FILE;
}

/* The decoding loop: the code file from its first code to its end code.
   Returns DECOMPRIMA_RESTORED at the end code (or at once for an empty
   code file), with the restored bytes written and the nodes released; at
   a fault, the fault's status, with the window holding every byte decoded
   before it and both files open.

   It runs once per batch of codes, so the code reader, the dictionary and
   the window are inlined into it (the decoder is built as one unit): one
   call per batch (decode_codes), and what one part computes the next
   finds in a register. */
static inline_callees int decode_to_end()
{
    /* An empty code file ends the decode before any set-up. */
    if (!look_ahead())
        return DECOMPRIMA_RESTORED;
    if (!init_dictionary1())
        return DECOMPRIMA_OUT_OF_MEMORY;
    if (read_code_lr(bit_counter_decoding) != initialization_code)
        return fault_status(step_result::invalid);

    uint32_t width, next;
    uint8_t *out;
    loop_source source{output_window, entry_span, entry_prefix, 0};
    load_state(source.bit, width, next, out);
    /* Kept from one generation to the next, whose data is most often of
       the same kind: random bytes cleared every few hundred codes would
       otherwise run each generation's first batch in the loop for mixed
       data. */
    bool mostly_literals = false;

    /* One generation a turn, each after an initialization code. */
    for (;;) {
        /* A generation a worker has restored: its bytes go out as they are,
           and the loop goes on after the control code that closes it. The
           dictionary, fresh from the initialization code, stays so. */
        const uint8_t *restored;
        uint32_t length, control;
        uint64_t end;
        if (parallel &&
            take_generation(reader_file_bit(source.bit), output_offset_of(window_position(out)),
                            &restored, &length, &end, &control)) {
            store_state(source.bit, width, next, out);
            if (restored != nullptr)
                write_restored(restored, length);
            else
                skip_restored(length);
            release_generation();
            skip_reader_to(end);
            source.bit = input_bit;
            if (control == end_information_code)
                break;
            continue;
        }

        uint8_t *prev;
        const generation_stop stop =
            decode_generation_codes(source, next, out, prev, mostly_literals);
        width = stop.width;
        if (stop.result != step_result::control) {
            store_state(source.bit, width, next, out);
            return fault_status(stop.result);
        }
        if (stop.code == end_information_code)
            break;
        store_state(source.bit, width, next, out);
        init_dictionary2();
        load_state(source.bit, width, next, out);
    }

    store_state(source.bit, width, next, out);
    stop_parallel();
    remove_dictionary();
    complete_output();
    return DECOMPRIMA_RESTORED;
}

/* The library's decode: a fault ends the process. */
inline_callees void lzwdecoding()
{
    const int status = decode_to_end();
    if (status != DECOMPRIMA_RESTORED)
        fatal_stop(status);
}

/* A code file held in memory (restore_code_bytes). */
struct code_bytes {
    const uint8_t *bytes;
    size_t size;
};

/* Opens the code file argv1 as source_file, or takes the one in memory
   (memory not null): false, with errno, where it cannot be read. */
static bool open_code_file(const char *argv1, const code_bytes *memory)
{
    if (memory != nullptr) {
        /* As a regular file of that size, which no path names. */
        source_file = nullptr;
        read_from_memory(memory->bytes, memory->size);
        code_file_size = memory->size;
#if !defined(_WIN32)
        source_status.st_mode = 0;
#endif
        return true;
    }
    if (argv1 == nullptr) {
        errno = EINVAL;
        return false;
    }
    if ((source_file = fopen(argv1, "rb")) == nullptr)
        return false;
    if (!source_is_readable()) {
        fclose(source_file);
        return false;
    }
    /* The code reader reads the code file's descriptor in blocks of its
       own, so its stream must not read ahead into a buffer; the look-ahead
       byte is then the only byte taken through the stream. */
    setvbuf(source_file, nullptr, _IONBF, 0);
    return true;
}

/* decomprima()'s restore; with end_process false a fault returns its
   status (restore.h) instead of ending the process, the restored file
   may be a descriptor (argv2 null) and have a watcher, and the code file
   may be in memory (memory not null, argv1 unused). Runs under the
   lock. */
static int restore(const char *argv1, const char *argv2, bool end_process, int restored_fd = -1,
                   restored_watcher *watcher = nullptr, void *context = nullptr,
                   const code_bytes *memory = nullptr, uint64_t start = 0, uint64_t *end = nullptr)
{
    start_reading();
    start_writing();
    watch_restored(watcher, context);

    if (!open_code_file(argv1, memory))
        return DECOMPRIMA_CODE_FILE_ERROR;
    if (start > 0 && source_file != nullptr) {
        /* A later stream: read from its first byte, counted in the file as
           the reader counts, and decoded by the loop alone, since the
           workers scan from the file's start. */
#if defined(_WIN32)
        const bool placed =
            _lseeki64(_fileno(source_file), static_cast<int64_t>(start), SEEK_SET) >= 0;
#else
        const bool placed = lseek(fileno(source_file), static_cast<off_t>(start), SEEK_SET) >= 0;
#endif
        if (!placed) {
            close_code_file();
            return DECOMPRIMA_CODE_FILE_ERROR;
        }
        input_consumed = start;
        code_file_size = 0;
    }
    if (restored_fd >= 0 && argv2 == nullptr) {
        if (!open_restored_descriptor(restored_fd)) {
            close_code_file();
            return DECOMPRIMA_WRITE_ERROR;
        }
    } else if (argv2 == nullptr || names_source_file(argv2)) {
        close_code_file();
        errno = EINVAL;
        return DECOMPRIMA_WRITE_ERROR;
    } else if (!open_restored_file(argv2)) {
        close_code_file();
        return DECOMPRIMA_WRITE_ERROR;
    }
    /* The restored bytes leave in large blocks from the output window,
       which the stream's buffer would only copy once more. */
    setvbuf(dest_file, nullptr, _IONBF, 0);
    /* The loop of a threaded decode writes little of its window itself:
       the page buys nothing there and raises the peak. */
    back_window(parallel ? 0 : code_file_size);
    int status = DECOMPRIMA_RESTORED;
    if (end_process)
        lzwdecoding();
    else
        status = decode_to_end();
    if (end != nullptr && status == DECOMPRIMA_RESTORED)
        *end = (reader_file_bit(input_bit) + 7) / 8;
    /* A restored file that lost bytes (full disk, I/O error) must not be
       reported as restored. */
    bool write_failed;
    if (status == DECOMPRIMA_RESTORED) {
        write_failed = !close_files();
    } else {
        write_failed = !close_after_fault(status, false);
        if (status != DECOMPRIMA_OUT_OF_MEMORY)
            remove_dictionary();
    }
    /* The threads' writes, and the loop's writes at offsets or seeks past
       the threads' bytes. */
    int error = restored_write_error();
    if (error == 0)
        error = output_write_error;
    if (error != 0 && !write_failed) {
        errno = error;
        write_failed = true;
    }
    /* A write that failed is the restore's failure, whatever the codes
       held: the restored file lacks bytes the codes gave. */
    return write_failed ? DECOMPRIMA_WRITE_ERROR : status;
}

int DECOMPRIMA_CALL decomprima(char *argv1, char *argv2)
{
    lock_decoder();
    const int result = restore(argv1, argv2, true);
    unlock_decoder();
    return result;
}

int restore_code_file(const char *code_path, const char *restored_path, int restored_fd,
                      restored_watcher *watcher, void *context)
{
    lock_decoder();
    const int result = restore(code_path, restored_path, false, restored_fd, watcher, context);
    unlock_decoder();
    return result;
}

int restore_code_bytes(const uint8_t *bytes, size_t size, int restored_fd,
                       restored_watcher *watcher, void *context)
{
    const code_bytes memory{bytes, size};
    lock_decoder();
    const int result = restore(nullptr, nullptr, false, restored_fd, watcher, context, &memory);
    unlock_decoder();
    return result;
}

int restore_code_member(const char *code_path, uint64_t start, const char *restored_path,
                        int restored_fd, restored_watcher *watcher, void *context, uint64_t *end)
{
    lock_decoder();
    const int result = restore(code_path, restored_path, false, restored_fd, watcher, context,
                               nullptr, start, end);
    unlock_decoder();
    return result;
}
