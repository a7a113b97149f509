/*
 * decomprima._decomprima: the Python package's native part. It is built
 * from the decoder's parts as the command-line tool builds them in
 * (src/tool_decoder.cpp, through restore.h and salvage.h), the encoder
 * and the tools' own C functions (trailer, code input, output file,
 * restore_file), so that its bytes, checks and rules for files are the
 * tools'. It returns statuses; the Python layer (decomprima/__init__.py)
 * turns them into exceptions.
 *
 * The decoder's state is process-wide, and so are some of the tools'
 * (the block they hash through, the pending temporary name): every
 * operation that touches them holds the gate below, one at a time, with
 * the GIL released. compress() touches neither and runs beside them.
 */
#include "code_input.h"
#include "lzw_encoder.h"
#include "output_file.h"
#include "output_window.h"
#include "restore.h"
// The tools' header is C's alone.
extern "C" {
#include "restore_file.h"
}
#include "statuses.h"
#include "trailer.h"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace py = pybind11;

namespace {

/* ---- The gate: one operation on the decoder at a time ---- */

std::mutex gate_mutex;
std::condition_variable gate_changed;
bool gate_busy = false;

/* Waits for the gate; gives up (false) once *cancelled is set. */
bool enter_gate(const std::atomic<bool> *cancelled = nullptr)
{
    std::unique_lock<std::mutex> lock(gate_mutex);
    gate_changed.wait(lock, [&] { return !gate_busy || (cancelled != nullptr && *cancelled); });
    if (gate_busy)
        return false;
    gate_busy = true;
    return true;
}

void leave_gate()
{
    {
        std::lock_guard<std::mutex> lock(gate_mutex);
        gate_busy = false;
    }
    gate_changed.notify_all();
}

/* Wakes the waiters of the gate, so that a cancelled one gives up. */
void nudge_gate()
{
    {
        std::lock_guard<std::mutex> lock(gate_mutex);
    }
    gate_changed.notify_all();
}

struct gate_hold {
    gate_hold() { enter_gate(); }
    ~gate_hold() { leave_gate(); }
    gate_hold(const gate_hold &) = delete;
    gate_hold &operator=(const gate_hold &) = delete;
};

/* ---- Code bytes in memory as a file the decoder opens by name ---- */

struct code_memory {
    int fd = -1;
    char path[40] = "";
    int error = 0;

    code_memory(const uint8_t *data, size_t size)
    {
        fd = memfd_create("decomprima-codes", MFD_CLOEXEC);
        if (fd < 0) {
            error = errno;
            return;
        }
        for (size_t done = 0; done < size;) {
            ssize_t n = write(fd, data + done, size - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                error = n < 0 ? errno : EIO;
                return;
            }
            done += static_cast<size_t>(n);
        }
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    }
    ~code_memory()
    {
        if (fd >= 0)
            close(fd);
    }
    code_memory(const code_memory &) = delete;
    code_memory &operator=(const code_memory &) = delete;
};

/* ---- A checked decode: the restore and the trailer's verdict ---- */

/* What one checked decode came to. */
struct decode_result {
    int status = DECOMPRIMA_RESTORED; /* statuses.h, 6 for a checksum that fails */
    int error = 0;                    /* errno, for statuses 1 and 2 */
    uint64_t restored = 0;            /* bytes restored */
};

/* As the tool: below this size a code file is checked before its
   restore, so that no thread is started for it. */
constexpr int64_t small_code_file = 1 << 21;

/*
 * Restores the code file at path (open as code_fd, which this takes
 * over) into restored_fd, with the code file's trailer read as the tool
 * reads it (code_input.h) and the restored bytes hashed on the way, as
 * `decomprima -t` does: a small code file is checked whole first, a large
 * one on a thread of its own meanwhile. before_decode sees the length
 * the trailer names (0 without a trailer) before the restore starts; for
 * a large code file that length is what the trailer's field says, not
 * yet checked. It returns the descriptor to restore into, or -1 for
 * restored_fd. Runs inside the gate.
 */
template <typename Before>
decode_result checked_decode(const char *path, int code_fd, int restored_fd,
                             restored_watcher *watcher, void *context, Before before_decode)
{
    decode_result result;
    code_input input;
    int error = code_input_open(path, code_fd, &input);
    if (error != 0) {
        result.status = DECOMPRIMA_CODE_FILE_ERROR;
        result.error = error;
        return result;
    }
    uint64_t named = 0;
    if (input.checking && input.file.size < small_code_file) {
        trailer_info known = code_input_finish(&input);
        named = known.state == trailer_present ? known.restored_length : 0;
    } else if (input.checking && input.info.state == trailer_present) {
        // The restored length, little-endian after the magic (trailer.h).
        for (int i = 7; i >= 0; i--)
            named = named << 8 | input.file.tail[4 + i];
    }
    const int into = before_decode(named);
    if (into >= 0)
        restored_fd = into;
    code_input_check_meanwhile(&input);
    // The tools' restore and verdict, stream by stream: a trailer that
    // fails, or bytes after an end code that are no trailer, name the file
    // damaged whatever its decode made of it.
    errno = 0;
    code_check check;
    int status =
        restore_streams(&input, nullptr, restored_fd, watcher, context, &result.restored, &check);
    result.error = errno;
    const bool decoded = status != DECOMPRIMA_CODE_FILE_ERROR && status != DECOMPRIMA_WRITE_ERROR;
    if (decoded && check.state == trailer_damaged)
        status = DECOMPRIMA_DAMAGED;
    result.status = status;
    return result;
}

int open_null() { return open("/dev/null", O_WRONLY | O_CLOEXEC); }

/* ---- decompress ---- */

/*
 * Restored bytes gathered in memory. With a trailer, straight into the
 * bytes object that decompress() returns, made at the length the trailer
 * names (and grown, taking the GIL, past it for a damaged file). Without
 * one, into scratch memory that stays mapped from one call to the next,
 * then copied into the result: on a virtual machine the first write to
 * each page of new memory traps to the hypervisor, at a cost that rivals
 * the decode, and a result whose size is not known cannot be placed in
 * memory that a previous result freed.
 */
struct scratch_memory {
    uint8_t *base = nullptr;
    size_t capacity = 0;
};
scratch_memory scratch; /* inside the gate */
/* Scratch kept mapped between calls up to this much; given back to the
   system at once past it. */
constexpr size_t scratch_kept = 256u << 20;

/* Makes scratch at least size bytes, in 2 MiB pages where the system
   has them (map_large_pages, as the decoder's window): a trap per 2 MiB
   rather than per 4 KiB; false without memory. */
bool reserve_scratch(size_t size, size_t kept)
{
    if (size <= scratch.capacity)
        return true;
    size_t capacity = std::max<size_t>(scratch.capacity * 2, size);
    capacity = (capacity + large_page - 1) & ~(large_page - 1);
    bool large;
    auto *moved = static_cast<uint8_t *>(map_large_pages(capacity, &large));
    if (moved == nullptr)
        return false;
    if (scratch.base != nullptr) {
        std::memcpy(moved, scratch.base, kept);
        munmap(scratch.base, scratch.capacity);
    }
    scratch.base = moved;
    scratch.capacity = capacity;
    return true;
}

/* After a call: the pages stay for the next, but the system may take
   them back when it needs memory. */
void release_scratch()
{
    if (scratch.base == nullptr)
        return;
    if (scratch.capacity > scratch_kept) {
        munmap(scratch.base, scratch.capacity);
        scratch = scratch_memory{};
        return;
    }
#if defined(MADV_FREE)
    madvise(scratch.base, scratch.capacity, MADV_FREE);
#endif
}

/* Asks for the 2 MiB pages that [start, start + size) holds whole to be
   backed by 2 MiB pages when first written (see scratch_memory). */
void ask_large_pages(uint8_t *start, size_t size)
{
#if defined(MADV_HUGEPAGE)
    const uintptr_t from =
        (reinterpret_cast<uintptr_t>(start) + large_page - 1) & ~(large_page - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(start) + size) & ~(large_page - 1);
    if (to > from)
        madvise(reinterpret_cast<void *>(from), to - from, MADV_HUGEPAGE);
#else
    (void)start;
    (void)size;
#endif
}

struct gathered {
    PyObject *bytes = nullptr; /* owned */
    size_t capacity = 0;
    size_t length = 0;
    bool out_of_memory = false;
    bool to_scratch = false; /* no trailer: the bytes go to scratch */

    gathered() = default;
    ~gathered()
    {
        if (bytes != nullptr) {
            py::gil_scoped_acquire acquired;
            Py_DECREF(bytes);
        }
    }
    gathered(const gathered &) = delete;
    gathered &operator=(const gathered &) = delete;

    /* Makes or resizes the object to size bytes; needs the GIL. */
    bool resize(size_t size)
    {
        if (size > static_cast<size_t>(PY_SSIZE_T_MAX))
            return false;
        if (bytes == nullptr)
            bytes = PyBytes_FromStringAndSize(nullptr, static_cast<py::ssize_t>(size));
        else if (_PyBytes_Resize(&bytes, static_cast<py::ssize_t>(size)) != 0)
            bytes = nullptr;  // freed by the failed resize
        if (bytes == nullptr) {
            PyErr_Clear();
            return false;
        }
        capacity = size;
        ask_large_pages(reinterpret_cast<uint8_t *>(PyBytes_AS_STRING(bytes)), size);
        return true;
    }
};

void gather(void *context, const uint8_t *bytes, size_t length)
{
    auto *g = static_cast<gathered *>(context);
    if (g->out_of_memory)
        return;
    if (g->to_scratch) {
        if (!reserve_scratch(g->length + length, g->length)) {
            g->out_of_memory = true;
            return;
        }
        std::memcpy(scratch.base + g->length, bytes, length);
        g->length += length;
        return;
    }
    if (g->length + length > g->capacity) {
        size_t capacity = g->capacity < (1u << 20) ? 1u << 20 : g->capacity;
        while (capacity < g->length + length)
            capacity *= 2;
        py::gil_scoped_acquire acquired;
        if (!g->resize(capacity)) {
            g->out_of_memory = true;
            return;
        }
    }
    std::memcpy(PyBytes_AS_STRING(g->bytes) + g->length, bytes, length);
    g->length += length;
}

py::tuple decompress(const py::buffer &data)
{
    py::buffer_info view = data.request();
    if (view.ndim > 1 && !view.strides.empty() &&
        view.strides.back() != static_cast<py::ssize_t>(view.itemsize))
        throw py::type_error("decompress() takes a contiguous buffer");
    const auto *bytes = static_cast<const uint8_t *>(view.ptr);
    const size_t size = static_cast<size_t>(view.size * view.itemsize);

    gathered g;
    decode_result result;
    {
        py::gil_scoped_release released;
        code_memory codes(bytes, size);
        if (codes.error != 0) {
            result.status = DECOMPRIMA_CODE_FILE_ERROR;
            result.error = codes.error;
        } else {
            gate_hold gate;
            int null_fd = open_null();
            int code_fd = dup(codes.fd);
            if (null_fd < 0 || code_fd < 0) {
                result.status = DECOMPRIMA_WRITE_ERROR;
                result.error = errno;
                if (code_fd >= 0)
                    close(code_fd);
            } else {
                // Room for the length the trailer names, else for what
                // most code files restore to.
                // (A length past what the codes can restore to is a
                // damaged trailer's.)
                auto make_room = [&](uint64_t named) {
                    py::gil_scoped_acquire acquired;
                    if (named == 0 || named / 4096 > size || !g.resize(named)) {
                        g.to_scratch = true;
                        reserve_scratch(std::max<size_t>(size * 4, 1u << 20), 0);
                    }
                    return -1;
                };
                result = checked_decode(codes.path, code_fd, null_fd, gather, &g, make_room);
            }
            if (null_fd >= 0)
                close(null_fd);
        }
        if (!g.out_of_memory && g.to_scratch) {
            {
                py::gil_scoped_acquire acquired;
                g.out_of_memory = !g.resize(g.length);
            }
            if (!g.out_of_memory)
                std::memcpy(PyBytes_AS_STRING(g.bytes), scratch.base, g.length);
            release_scratch();
        } else if (!g.out_of_memory && g.length != g.capacity) {
            py::gil_scoped_acquire acquired;
            g.out_of_memory = !g.resize(g.length);
        }
    }
    if (g.out_of_memory)
        throw std::bad_alloc();
    py::object out = g.bytes != nullptr ? py::reinterpret_steal<py::object>(g.bytes) : py::bytes();
    g.bytes = nullptr;
    return py::make_tuple(result.status, result.error, out);
}

/* ---- compress: decomprima-encode's bytes ---- */

struct encoded {
    std::vector<uint8_t> bytes;
    trailer_hash *code_hash = nullptr;
    bool out_of_memory = false;
};

bool keep_codes(void *context, const uint8_t *data, size_t size)
{
    auto *e = static_cast<encoded *>(context);
    if (e->code_hash != nullptr)
        trailer_hash_update(e->code_hash, data, size);
    try {
        e->bytes.insert(e->bytes.end(), data, data + size);
    } catch (const std::bad_alloc &) {
        e->out_of_memory = true;
        return false;
    }
    return true;
}

py::bytes compress(const py::buffer &data, int level, bool check)
{
    py::buffer_info view = data.request();
    const auto *input = static_cast<const uint8_t *>(view.ptr);
    const size_t size = static_cast<size_t>(view.size * view.itemsize);
    encoded e;
    bool written = false;
    {
        py::gil_scoped_release released;
        trailer_hash *input_hash = nullptr;
        if (check) {
            e.code_hash = trailer_hash_new();
            input_hash = trailer_hash_new();
        }
        lzw_encoder *encoder = nullptr;
        if (!check || (e.code_hash != nullptr && input_hash != nullptr))
            encoder = lzw_encoder_create(keep_codes, &e, level);
        if (encoder != nullptr) {
            try {
                e.bytes.reserve(size / 2 + 64);
            } catch (const std::bad_alloc &) {
            }
            // In the tool's blocks, so that the encoder sees the input in
            // the same pieces either way.
            constexpr size_t block = 1 << 16;
            written = true;
            for (size_t done = 0; written && done < size; done += block) {
                const size_t n = size - done < block ? size - done : block;
                if (input_hash != nullptr)
                    trailer_hash_update(input_hash, input + done, n);
                written = lzw_encoder_feed(encoder, input + done, n);
            }
            written = lzw_encoder_finish(encoder) && written;
            lzw_encoder_free(encoder);
            if (check && written) {
                if (e.bytes.empty())
                    written =
                        keep_codes(&e, reinterpret_cast<const uint8_t *>(TRAILER_EMPTY_STREAM),
                                   TRAILER_EMPTY_STREAM_SIZE);
                unsigned char trailer[TRAILER_SIZE];
                trailer_make(trailer, size, trailer_hash_digest(input_hash), e.code_hash);
                e.code_hash = nullptr;  // used up by trailer_make
                if (written) {
                    try {
                        e.bytes.insert(e.bytes.end(), trailer, trailer + sizeof trailer);
                    } catch (const std::bad_alloc &) {
                        written = false;
                    }
                }
            }
        }
        trailer_hash_free(input_hash);
        trailer_hash_free(e.code_hash);
    }
    if (!written)
        throw std::bad_alloc();
    return py::bytes(reinterpret_cast<const char *>(e.bytes.data()), e.bytes.size());
}

/* ---- test ---- */

py::tuple test_file(const std::string &path)
{
    decode_result result;
    {
        py::gil_scoped_release released;
        gate_hold gate;
        int code_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (code_fd < 0 || fstat(code_fd, &st) != 0 || S_ISDIR(st.st_mode)) {
            result.status = DECOMPRIMA_CODE_FILE_ERROR;
            result.error = code_fd < 0 ? errno : EISDIR;
            if (code_fd >= 0)
                close(code_fd);
        } else {
            int null_fd = open_null();
            if (null_fd < 0) {
                result.status = DECOMPRIMA_WRITE_ERROR;
                result.error = errno;
                close(code_fd);
            } else {
                result = checked_decode(path.c_str(), code_fd, null_fd, nullptr, nullptr,
                                        [](uint64_t) { return -1; });
                close(null_fd);
            }
        }
    }
    return py::make_tuple(result.status, result.error, result.restored);
}

/* ---- restore and salvage: the tool's restore_file() ---- */

/* restore_file() reports on stderr, in the tool's words; here they are
   taken into a stream of this module's for the exception's message. One
   stream for the process, never closed: a thread of another library that
   looks at stderr meanwhile writes into it, never into a closed one. */
FILE *reports;
char *reports_buffer;
size_t reports_size;

/*
 * output_file.c's temporary names take over SIGINT, SIGTERM and SIGHUP
 * the first time, so that a signal removes a half-made file. Under
 * Python, SIGINT must stay the interpreter's (KeyboardInterrupt), and a
 * handler the program set stays too: after every call the handlers that
 * were there before come back, but the default ones, which end the
 * process anyway and now remove the half-made file first. The first
 * take-over is made ahead, on a name that cannot be created, so that no
 * call runs with SIGINT taken.
 */
constexpr int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP};
struct signal_handlers {
    struct sigaction action[3];
};

signal_handlers save_handlers()
{
    signal_handlers saved;
    for (int i = 0; i < 3; i++)
        sigaction(cleanup_signals[i], nullptr, &saved.action[i]);
    return saved;
}

void bring_back(const signal_handlers &saved)
{
    for (int i = 0; i < 3; i++)
        if (saved.action[i].sa_handler != SIG_DFL || cleanup_signals[i] == SIGINT)
            sigaction(cleanup_signals[i], &saved.action[i], nullptr);
}

void take_over_ahead()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    const signal_handlers saved = save_handlers();
    const char *tmp = std::getenv("TMPDIR");
    std::string base =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/decomprima-XXXXXX";
    std::vector<char> made(base.begin(), base.end());
    made.push_back('\0');
    if (mkdtemp(made.data()) != nullptr) {
        rmdir(made.data());
        std::string gone = std::string(made.data()) + "/x";
        output_file out;
        if (output_claim(&out, gone.c_str(), 0) == output_new)
            output_discard(&out);
    }
    bring_back(saved);
}

py::tuple restore(const std::string &code_path, const std::string &restored_path, bool force,
                  bool keep_partial, bool salvage)
{
    int status, error;
    std::string report;
    {
        py::gil_scoped_release released;
        gate_hold gate;
        take_over_ahead();
        const signal_handlers handlers = save_handlers();
        if (reports == nullptr)
            reports = open_memstream(&reports_buffer, &reports_size);
        restore_options options{};
        options.force = force;
        options.keep_partial = keep_partial;
        options.salvage = salvage;
        FILE *saved = stderr;
        if (reports != nullptr) {
            std::fseek(reports, 0, SEEK_SET);
            stderr = reports;
        }
        errno = 0;
        status = restore_file(code_path.c_str(), restored_path.c_str(), &options);
        error = errno;
        stderr = saved;
        bring_back(handlers);
        if (reports != nullptr) {
            std::fflush(reports);
            const long end = std::ftell(reports);
            if (end > 0 && reports_buffer != nullptr)
                report.assign(reports_buffer, static_cast<size_t>(end));
        }
    }
    return py::make_tuple(status, error, py::bytes(report));
}

/* ---- open: a reader of a restore that runs on a thread of its own ---- */

/*
 * The restore runs on a thread of its own, inside the gate, into a pipe;
 * a second thread moves what comes out of the pipe into an unnamed
 * temporary file (O_TMPFILE, in the directory given), which the reader
 * reads as it grows. The restore thus never waits for its reader, and a
 * second reader's restore waits only for the first restore to end, never
 * for its reader. Closing the reader early closes the pipe, which ends
 * the restore at its next write. What the reader has read is given back
 * to the file system as it goes (holes punched behind it), so that a
 * restore of several GB takes as much disk as the reader lags behind.
 */
class reader {
public:
    reader(const std::string &path, const std::string &temp_dir)
    {
        code_fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (code_fd_ < 0)
            throw_errno(path);
        struct stat st;
        if (fstat(code_fd_, &st) != 0 || S_ISDIR(st.st_mode)) {
            int error = S_ISDIR(st.st_mode) ? EISDIR : errno;
            ::close(code_fd_);
            errno = error;
            throw_errno(path);
        }
        path_ = path;
        temp_fd_ = open(temp_dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (temp_fd_ < 0) {
            // A file system without unnamed files: a named one, unlinked.
            std::string name = temp_dir + "/.decomprima-read-XXXXXX";
            std::vector<char> made(name.begin(), name.end());
            made.push_back('\0');
            temp_fd_ = mkostemp(made.data(), O_CLOEXEC);
            if (temp_fd_ >= 0)
                unlink(made.data());
        }
        int pipe_fds[2];
        if (temp_fd_ < 0 || pipe2(pipe_fds, O_CLOEXEC) != 0) {
            int error = errno;
            close_all();
            errno = error;
            throw_errno(temp_dir);
        }
        pipe_read_ = pipe_fds[0];
        pipe_write_ = pipe_fds[1];
        fcntl(pipe_write_, F_SETPIPE_SZ, 1 << 20);
        wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_fd_ < 0) {
            int error = errno;
            close_all();
            errno = error;
            throw_errno(temp_dir);
        }
        decoding_ = std::thread([this] { run_restore(); });
        draining_ = std::thread([this] { run_drain(); });
    }
    ~reader() { close(); }
    reader(const reader &) = delete;
    reader &operator=(const reader &) = delete;

    /* Reads into buffer; 0 at the end of the restored bytes. */
    size_t readinto(const py::buffer &into)
    {
        py::buffer_info view = into.request(true);
        auto *to = static_cast<uint8_t *>(view.ptr);
        const size_t want = static_cast<size_t>(view.size * view.itemsize);
        if (closed_)
            throw py::value_error("I/O operation on closed file.");
        if (want == 0)
            return 0;
        size_t got = 0;
        int error = 0;
        {
            py::gil_scoped_release released;
            uint64_t ready;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return available_ > position_ || drained_; });
                ready = available_ - position_;
            }
            size_t n = ready < want ? static_cast<size_t>(ready) : want;
            while (got < n) {
                ssize_t r = pread(temp_fd_, to + got, n - got, static_cast<off_t>(position_ + got));
                if (r < 0 && errno == EINTR)
                    continue;
                if (r <= 0) {
                    error = r < 0 ? errno : EIO;
                    break;
                }
                got += static_cast<size_t>(r);
            }
            position_ += got;
            give_back_read();
        }
        if (error != 0) {
            errno = error;
            throw_errno(path_);
        }
        return got;
    }

    /* The restore's outcome, once read to its end: (status, errno,
       bytes restored). */
    py::tuple outcome()
    {
        {
            py::gil_scoped_release released;
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return restored_ && drained_; });
        }
        if (drain_error_ != 0)
            return py::make_tuple(DECOMPRIMA_WRITE_ERROR, drain_error_, result_.restored);
        return py::make_tuple(result_.status, result_.error, result_.restored);
    }

    uint64_t tell() const { return position_; }
    bool closed() const { return closed_; }

    void close()
    {
        if (closed_)
            return;
        closed_ = true;
        py::gil_scoped_release released;
        cancelled_ = true;
        uint64_t one = 1;
        if (wake_fd_ >= 0 && write(wake_fd_, &one, sizeof one) < 0) {
            // The counter is full: the drain is awake anyway.
        }
        nudge_gate();
        if (decoding_.joinable())
            decoding_.join();
        if (draining_.joinable())
            draining_.join();
        close_all();
    }

private:
    [[noreturn]] static void throw_errno(const std::string &name)
    {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, py::bytes(name).ptr());
        throw py::error_already_set();
    }

    void close_all()
    {
        for (int *fd : {&code_fd_, &temp_fd_, &pipe_read_, &pipe_write_, &wake_fd_})
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
    }

    void run_restore()
    {
        // A broken pipe (the reader closed) fails the write; it ends
        // no process. Blocked here, the signal stays pending on this
        // thread, which ends; the decoder's threads inherit the mask.
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGPIPE);
        sigaddset(&blocked, SIGINT);
        sigaddset(&blocked, SIGTERM);
        sigaddset(&blocked, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        decode_result result;
        if (enter_gate(&cancelled_)) {
            char path[40];
            std::snprintf(path, sizeof path, "/proc/self/fd/%d", code_fd_);
            int fd = dup(code_fd_);
            if (fd < 0) {
                result.status = DECOMPRIMA_CODE_FILE_ERROR;
                result.error = errno;
            } else if (!cancelled_) {
                result = checked_decode(path, fd, pipe_write_, nullptr, nullptr,
                                        [](uint64_t) { return -1; });
            } else {
                ::close(fd);
            }
            leave_gate();
        }
        // The drain sees the end of the restored bytes.
        {
            std::lock_guard<std::mutex> lock(mutex_);
            result_ = result;
            restored_ = true;
            ::close(pipe_write_);
            pipe_write_ = -1;
        }
        changed_.notify_all();
    }

    void run_drain()
    {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGINT);
        sigaddset(&blocked, SIGTERM);
        sigaddset(&blocked, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        int error = 0;
        loff_t offset = 0;
        bool use_splice = true;
        static thread_local std::vector<uint8_t> block;
        for (;;) {
            pollfd fds[2] = {{pipe_read_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
            int r = poll(fds, 2, -1);
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0) {
                error = errno;
                break;
            }
            if (cancelled_)
                break;
            ssize_t n;
            if (use_splice) {
                n = splice(pipe_read_, nullptr, temp_fd_, &offset, 1 << 20,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
                if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
                    use_splice = false;
                    continue;
                }
            } else {
                block.resize(1 << 20);
                n = read(pipe_read_, block.data(), block.size());
                for (ssize_t done = 0; n > 0 && done < n;) {
                    ssize_t w = pwrite(temp_fd_, block.data() + done, static_cast<size_t>(n - done),
                                       offset + done);
                    if (w < 0 && errno == EINTR)
                        continue;
                    if (w <= 0) {
                        error = w < 0 ? errno : EIO;
                        break;
                    }
                    done += w;
                }
                if (n > 0)
                    offset += n;
            }
            if (error != 0)
                break;
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n < 0) {
                error = errno;
                break;
            }
            if (n == 0)
                break;  // the restore has ended and closed its end
            {
                std::lock_guard<std::mutex> lock(mutex_);
                available_ = static_cast<uint64_t>(offset);
            }
            changed_.notify_all();
        }
        // Closing the pipe fails the restore's next write: it ends.
        ::close(pipe_read_);
        pipe_read_ = -1;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            drain_error_ = error;
            drained_ = true;
        }
        changed_.notify_all();
    }

    /* Punches out what the reader has read, a few MiB at a time. */
    void give_back_read()
    {
        constexpr uint64_t step = 8u << 20;
        const uint64_t upto = position_ & ~(step - 1);
        if (upto > punched_) {
            fallocate(temp_fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                      static_cast<off_t>(punched_), static_cast<off_t>(upto - punched_));
            punched_ = upto;
        }
    }

    std::string path_;
    int code_fd_ = -1, temp_fd_ = -1, pipe_read_ = -1, pipe_write_ = -1, wake_fd_ = -1;
    std::thread decoding_, draining_;
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t available_ = 0; /* restored bytes in the temporary file */
    bool restored_ = false;  /* the restore has ended: result_ holds */
    bool drained_ = false;   /* the drain has ended: available_ is all there is */
    int drain_error_ = 0;    /* a write to the temporary file that failed */
    decode_result result_;
    std::atomic<bool> cancelled_{false};
    uint64_t position_ = 0, punched_ = 0;
    bool closed_ = false;
};

}  // namespace

PYBIND11_MODULE(_decomprima, m)
{
    m.doc() = "The native part of the decomprima package; use the package itself.";
    m.def("decompress", &decompress, py::arg("data"));
    m.def("compress", &compress, py::arg("data"), py::arg("level"), py::arg("check"));
    m.def("test", &test_file, py::arg("path"));
    m.def("restore", &restore, py::arg("code_path"), py::arg("restored_path"), py::arg("force"),
          py::arg("keep_partial"), py::arg("salvage"));
    m.def("stop_message", [](int status) {
        const char *text = decomprima_stop_name(status);
        return text != nullptr ? std::string(text) : std::string();
    });
    m.attr("LEVEL_MIN") = lzw_level_min;
    m.attr("LEVEL_DEFAULT") = lzw_level_default;
    m.attr("LEVEL_MAX") = lzw_level_max;
    py::class_<reader>(m, "Reader")
        .def(py::init<const std::string &, const std::string &>(), py::arg("path"),
             py::arg("temp_dir"))
        .def("readinto", &reader::readinto)
        .def("outcome", &reader::outcome)
        .def("tell", &reader::tell)
        .def("close", &reader::close)
        .def_property_readonly("closed", &reader::closed);
}
