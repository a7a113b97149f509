#include "fuzz_support.h"

#include "decomprima.h"

#include <sys/mman.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#  define WITH_ADDRESS_SANITIZER
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer)
#    define WITH_ADDRESS_SANITIZER
#  endif
#endif
#ifdef WITH_ADDRESS_SANITIZER
#  include <sanitizer/asan_interface.h>
#else
#  define ASAN_POISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#  define ASAN_UNPOISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#endif

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {
std::jmp_buf stop_point;
volatile int fatal_status;
}  // namespace

// The intercepted build of the library calls this instead of exit(); the
// library has closed its files, released its nodes and its lock.
[[noreturn]] void decomprima_fatal_stop_hook(int status)
{
    fatal_status = status;
    std::longjmp(stop_point, 1);
}

// The intercepted build's dictionary nodes come from here. The shipped
// library makes 4096 heap calls for its nodes per decode, and with the
// sanitizers and libFuzzer's malloc hooks those calls were most of an
// execution's time; here they are made once, and the nodes recycled.
// What the sanitizers see is kept:
// - every node is still a block of its own from malloc(), with its own
//   redzones, so a read or write past a node is caught as before;
// - a released node is poisoned until it is handed out again, so any use
//   of it is caught;
// - released nodes wait in a queue behind a whole decode's worth of others
//   (like the allocator's quarantine), so a pointer kept from one decode
//   into the next still finds its node poisoned.
// A node released twice is not looked for (that check was a tenth of an
// execution): it would be handed out twice, and two entries sharing a node
// restore wrong bytes, which the model decoder catches.
namespace {

constexpr size_t nodes_per_decode = 4096;
// Released nodes, oldest first: a ring that holds one decode's nodes in
// quarantine and the previous decode's ready for use.
constexpr size_t pool_capacity = 2 * nodes_per_decode;
void *pool[pool_capacity];
size_t pool_head, pool_count;
size_t node_size;

[[noreturn]] void pool_misuse(const char *what)
{
    std::fprintf(stderr, "node pool: %s\n", what);
    std::abort();
}

}  // namespace

void *decomprima_node_alloc_hook(size_t size)
{
    if (node_size == 0)
        node_size = size;
    if (size != node_size)
        pool_misuse("nodes of two sizes");
    if (pool_count <= nodes_per_decode)
        return std::malloc(size);
    void *node = pool[pool_head];
    pool_head = (pool_head + 1) % pool_capacity;
    pool_count--;
    ASAN_UNPOISON_MEMORY_REGION(node, node_size);
    return node;
}

void decomprima_node_free_hook(void *node)
{
    if (node == nullptr)
        return;
    if (pool_count == pool_capacity)
        pool_misuse("more nodes released than two decodes allocate");
    pool[(pool_head + pool_count) % pool_capacity] = node;
    pool_count++;
    ASAN_POISON_MEMORY_REGION(node, node_size);
}

namespace {

int memory_file(const char *name)
{
    int fd = memfd_create(name, 0);
    if (fd < 0) {
        std::perror("memfd_create");
        std::abort();
    }
    return fd;
}

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

const decode_outcome &decode_in_memory(const uint8_t *data, size_t size)
{
    static int code_fd = memory_file("code");
    static int restored_fd = memory_file("restored");
    static std::string code_path = fd_path(code_fd), restored_path = fd_path(restored_fd);

    if (ftruncate(code_fd, 0) != 0 || pwrite(code_fd, data, size, 0) != static_cast<ssize_t>(size))
        std::abort();

    static decode_outcome o;
    if (setjmp(stop_point) == 0)
        o.status = decomprima(const_cast<char *>(code_path.c_str()),
                              const_cast<char *>(restored_path.c_str()));
    else
        o.status = fatal_status;

    // Grown, never cleared: a resized string would write every byte twice.
    static std::unique_ptr<char[]> buffer;
    static size_t capacity;
    const off_t length = lseek(restored_fd, 0, SEEK_END);
    const size_t needed = static_cast<size_t>(length);
    if (needed > capacity) {
        capacity = std::max(needed, 2 * capacity);
        buffer.reset(new char[capacity]);
    }
    if (length > 0 && pread(restored_fd, buffer.get(), needed, 0) != length)
        std::abort();
    o.restored = std::string_view(buffer.get(), needed);
    return o;
}
