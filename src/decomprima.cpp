/*
 * Library entry and decoding loop: decomprima() opens the two files and
 * runs lzwdecoding(), which takes the code file apart code by code and
 * keeps the dictionary in step with it. The fatal stop lives here too.
 */
#include "decomprima.h"
#include "decomprima_internal.h"

#include <cerrno>
#include <cstdlib>
#include <type_traits>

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
static bool source_is_unreadable()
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
#else
#  define likely(x) (x)
#  define unlikely(x) (x)
#endif

/* Codes decoded between two tests of the block's end, the window's room
   and the width. After a slide the window has room for a whole batch of
   the longest strings. */
constexpr uint32_t batch_codes = 64;
static_assert(output_window_start + output_keep + (batch_codes - 1) * 4096 <=
                  output_window_size - output_slack,
              "a slid window takes a whole batch");

/* How a batch of codes ended: all decoded, at an initialization or end
   code (the locals stored), or after a code that the functions decoded
   (the locals reloaded). */
enum class batch_end { complete, control_code, through_functions };

/* The loop runs once per code, so the code reader, the emission and the
   append are inlined into it (all three parts are built as one unit): no
   calls, and what one of them computes the next finds in a register. */
#if defined(__GNUC__)
__attribute__((flatten))
#endif
void lzwdecoding()
{
    uint32_t current_code;
    uint32_t pred_code = 0;
    uint32_t first_char = 0;

    /* Look-ahead: an empty code file ends the decode before any set-up. */
    if (byte_stored_status == 0) {
        byte_stored_val = getc(source_file);
        byte_stored_status = byte_stored_val != EOF ? 1 : 0;
    }
    if (byte_stored_status == 0)
        return;

    init_dictionary1();
    if (read_code_lr() != initialization_code)
        fatal_stop(status_invalid_code_file, message_invalid_code_file);

    /* One generation per pass: an initialization code has just been read
       (the opening one, for which init_dictionary1 did the set-up). */
    for (;;) {
        current_code = read_code_lr();
        if (current_code == initialization_code) {
            init_dictionary2();
            continue;
        }
        if (current_code == end_information_code)
            break;
        /* Only a literal may open a generation. A string code here has no
           previous string to extend: decoding 258 would make the entry its
           own predecessor and its emission would never end. */
        if (current_code > end_information_code)
            fatal_stop(status_invalid_code_file, message_invalid_code_file);
        first_char = write_string(pred_code, current_code, first_char);
        pred_code = current_code;

        /* The rest of the generation. Byte stores into the window may, for
           all the compiler knows, change any process-wide variable, which
           would then be loaded and stored again on every code; so the state
           the common case touches is kept in locals (bit for input_bit,
           width for bit_counter_decoding, next for index_dic, position for
           output_position, start for string_start) and written back by
           store_state() before anything that reads those variables: the
           ordinary code reader, emission and append on their rarer paths,
           a fatal stop, and the end of the generation. */
        uint32_t bit = input_bit;
        uint32_t width = bit_counter_decoding;
        uint32_t next = index_dic;
        uint32_t position = output_position;
        uint32_t start = string_start;
        /* init_dictionary1 makes the symbols 8 bits wide: the codes below
           256 are the literals, 256 is initialization_code, 257 the end. */
        constexpr uint32_t init_code = 256;
        auto store_state = [&] {
            input_bit = bit;
            bit_counter_decoding = static_cast<uint8_t>(width);
            index_dic = next;
            output_position = position;
            string_start = start;
        };
        auto load_state = [&] {
            bit = input_bit;
            width = bit_counter_decoding;
            next = index_dic;
            position = output_position;
            start = string_start;
        };

        /* Decodes the count codes unpacked at entry_prefix[next + 1], all
           of the current width, and tells how the batch ended. With
           literals_apart a literal is stored as its byte; without, it is
           copied from where it stands (literal k at k), like any string: on
           data that mixes literals and strings one path for all keeps the
           branches predictable, while on data of mostly literals the store
           is the cheaper one. The two are separate loops (literals_apart is
           a type), so neither pays a test for the other. */
        auto decode_batch = [&](uint32_t count, auto literals_apart) -> batch_end {
            const uint32_t first_bit = bit;
            const uint32_t first_next = next;
            const uint32_t last_next = next + count;
            /* out: where the next string goes; prev: where the previous
               code's string starts (it ends at out). */
            uint8_t *out = output_window + position;
            uint8_t *prev = output_window + start;
            /* Puts the locals back after the current code, for leaving the
               batch. */
            auto leave = [&] {
                bit = first_bit + (next + 1 - first_next) * width;
                position = static_cast<uint32_t>(out - output_window);
                start = static_cast<uint32_t>(prev - output_window);
                store_state();
            };
            do {
                /* The code that makes entry next: the one after its prefix. */
                current_code = entry_prefix[next + 1];
                uint32_t length;
                if (decltype(literals_apart)::value && current_code < init_code) {
                    *out = static_cast<uint8_t>(current_code);
                    length = 1;
                } else if (likely(current_code < next)) {
                    /* write_string's common case: the string still in the
                       window. */
                    uint32_t span = entry_span[current_code];
                    if (unlikely(span >= span_gone << span_length_bits)) {
                        leave();
                        /* The initialization and end codes, whose spans say
                           "not in the window" from the set-up on, so that
                           this one rare-path test catches them too; the end
                           code is the initialization code + 1. */
                        if (current_code - init_code <= 1)
                            return batch_end::control_code;
                        /* An entry whose bytes have left the window: the
                           chain walk. */
                        pred_code = entry_prefix[next];
                        first_char = write_string(pred_code, current_code, output_window[start]);
                        add_string(pred_code, first_char);
                        load_state();
                        pred_code = current_code;
                        return batch_end::through_functions;
                    }
                    length = span & span_length_mask;
                    copy_string(out, output_window + (span >> span_length_bits), length);
                } else {
                    /* The range test: any code but the one of the entry being
                       made is above it, which is an invalid file. */
                    if (unlikely(current_code > next)) {
                        leave();
                        fatal_stop(status_invalid_code_file, message_invalid_code_file);
                    }
                    /* The entry being made: the previous string, then its own
                       first character. Symbols are 8 bits wide, so
                       write_output() would store just that byte. */
                    length = static_cast<uint32_t>(out - prev);
                    copy_string(out, prev, length);
                    out[length++] = *prev;
                }
                /* add_string, from the locals, into the side tables (its
                   node is filled later, its prefix stands already): the new
                   entry is the previous string followed by this one's first
                   byte, and stands where the previous string starts. */
                entry_span[next] = static_cast<uint32_t>(prev - output_window) << span_length_bits |
                                   static_cast<uint32_t>(out - prev + 1);
                prev = out;
                out += length;
                next++;
            } while (next != last_next);
            pred_code = current_code;
            bit = first_bit + count * width;
            position = static_cast<uint32_t>(out - output_window);
            start = static_cast<uint32_t>(prev - output_window);
            return batch_end::complete;
        };

        /* Whether the last batch restored under 1.125 bytes per code, that
           is, fewer than one code in 8 was a string (a string is 2 bytes or
           more). Random data sits there for most of a generation, mixed
           data well above it. */
        bool mostly_literals = false;
        for (;;) {
            /* The codes go in batches that need no test of the block's end,
               the window's room, the width or a full table: those are
               settled once per batch. A batch ends where the next append
               would widen the codes (or fill the table), so its codes all
               have one width. */
            uint32_t widen_at = (1u << width) - 1;
            if (widen_at > index_dic_max)
                widen_at = index_dic_max;
            uint32_t count = widen_at - next;
            if (count > batch_codes)
                count = batch_codes;
            /* Input: the last code of the batch, like every one before it,
               must find the (at most two) bytes it needs beyond its first
               one in the block. */
            if (count > 0 && ((bit + (count - 1) * width) >> 3) + 3 > input_end) {
                int64_t room = (static_cast<int64_t>(input_end) - 3) * 8 + 7 - bit;
                count = room < 0 ? 0 : static_cast<uint32_t>(room / width) + 1;
            }
            /* Output: entry e's string is at most e - 256 bytes long (each
               entry extends an older one by one byte), so no string of the
               batch is longer than next + count - 256. If the window cannot
               take count of them, slide it now: afterwards it holds at most
               output_keep bytes of history and has room for a full batch. */
            if (count > 0 && position + (count - 1) * (next + count - init_code) >
                                 output_window_size - output_slack) {
                store_state();
                slide_window();
                load_state();
            }
            if (unlikely(count == 0)) {
                /* One code through the functions: at the block's end, past
                   the code file's end, or with a full table. */
                store_state();
                current_code = read_code_lr();
                if (current_code - init_code <= 1)
                    break;
                /* The range test comes first: a code above the next free
                   one is an invalid file even when the dictionary is full. */
                if (current_code > index_dic)
                    fatal_stop(status_invalid_code_file, message_invalid_code_file);
                if (index_dic == index_dic_max)
                    fatal_stop(status_dictionary_overflow, message_dictionary_overflow);
                /* Written before the entry is added: a code equal to
                   index_dic is the previous string followed by its own first
                   character, the first byte of the previous string. */
                first_char = write_string(pred_code, current_code, output_window[string_start]);
                add_string(pred_code, first_char);
                load_state();
                pred_code = current_code;
                continue;
            }
            /* The batch's codes are taken out of the block first, in one
               tight pass, straight into entry_prefix: the code that makes
               entry e is the prefix of entry e + 1. */
            entry_prefix[next] = static_cast<uint16_t>(pred_code);
            unpack_codes(entry_prefix + next + 1, bit, width, count);
            uint32_t batch_position = position;
            batch_end end = mostly_literals ? decode_batch(count, std::true_type())
                                            : decode_batch(count, std::false_type());
            if (end == batch_end::control_code)
                break;
            if (end == batch_end::complete) {
                mostly_literals = position - batch_position < count + count / 8;
                /* add_string's widening, once per batch: a batch ends at the
                   latest where index_dic reaches 2^width - 1. */
                if ((next & (next + 1)) == 0)
                    width++;
            }
        }
        if (current_code == end_information_code)
            break;
        init_dictionary2();
    }

    remove_dictionary();
    complete_output();
}

int DECOMPRIMA_CALL decomprima(char *argv1, char *argv2)
{
    int result = 0;

    lock_decoder();
    byte_stored_status = 0;
    val_to_write = 0;
    val_to_read = 0;
    bit_counter_to_write = 0;
    bit_counter_to_read = 0;
    input_position = input_end = 1;
    input_bit = 8;
    input_at_end = false;
    output_position = output_written = output_window_start;

    if (argv1 == nullptr) {
        errno = EINVAL;
        result = 1;
    } else if ((source_file = fopen(argv1, "rb")) == nullptr) {
        result = 1;
    } else if (source_is_unreadable()) {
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
