#include "fuzz_support.h"

#include "restore.h"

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
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

// The intercepted build of the library calls this instead of exit(). The
// harness restores through restore_code_bytes, which returns a fault's
// status instead of stopping, so a stop here is a fault of the harness.
[[noreturn]] void decomprima_fatal_stop_hook(int status)
{
    std::fprintf(stderr, "fuzz support: the library stopped the process with %d\n", status);
    std::abort();
}

// The intercepted build's dictionary nodes come from here. The shipped
// library makes 4096 heap calls for its nodes per decode, and with the
// sanitizers and libFuzzer's malloc hooks those calls were close to half
// of an execution's time; here they are made once, and the nodes recycled.
// What the sanitizers see is kept:
// - every node is still a block of its own from malloc(), with its own
//   redzones, so a read or write past a node is caught as before;
// - a released node is poisoned until it is handed out again, so any use
//   of it is caught;
// - released nodes wait in a queue behind a whole decode's worth of others
//   (like the allocator's quarantine), so a pointer kept from one decode
//   into the next still finds its node poisoned.
// A node released twice is not looked for (asking ASan cost some 4 % of an
// execution): it would be handed out twice, and two entries sharing a node
// restore wrong bytes once a walk reads them, which the model catches.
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

}  // namespace

const decode_outcome &decode_in_memory(const uint8_t *data, size_t size)
{
    // A regular file, so that the threads write their chunks into it as
    // they would into any restored file.
    static int restored_fd = memory_file("restored");
    if (ftruncate(restored_fd, 0) != 0 || lseek(restored_fd, 0, SEEK_SET) != 0)
        std::abort();

    static decode_outcome o;
    o.status = restore_code_bytes(data, size, restored_fd, nullptr, nullptr);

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
