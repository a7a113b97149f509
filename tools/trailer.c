/*
 * Builds and checks the 24-byte checksum trailer with a running XXH3-64 state. Large pieces go to
 * the AVX2 update when that build is present and the processor has AVX2. Three readers reach the
 * same verdict through judge(). trailer_scan hashes a stream as it passes while holding back its
 * last 24 bytes. trailer_file reads a seekable file's tail first, then hashes the rest in steps
 * through trailer_block. trailer_judge_at hashes the codes between two offsets. Each reader is
 * started, fed or stepped, then finished, which frees its hash.
 */
#include "trailer.h"

#ifdef DECOMPRIMA_TRAILER_AVX2
#  include "trailer_avx2.h"
#endif

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifdef _WIN32
#  include <io.h>
#else
#  include <unistd.h>
#endif

/* Header-only: the same code on every target, the Windows and cross
   builds included, with no library to link. */
#define XXH_INLINE_ALL
#include <xxhash.h>

// One buffer serves every trailer_file_step; each step hashes its bytes before returning, so
// nothing in it is needed after the call.
unsigned char trailer_block[TRAILER_BLOCK_SIZE];

static const unsigned char magic[4] = {0x89, 0x4C, 0x5A, 0x57};

struct trailer_hash {
    XXH3_state_t state;
};

struct trailer_hash *trailer_hash_new(void)
{
    /* XXH3_createState() aligns the state as its vector code wants. */
    XXH3_state_t *state = XXH3_createState();
    if (state != NULL)
        XXH3_64bits_reset(state);
    // The returned pointer is the XXH3 state itself, since struct trailer_hash holds only that
    // state; every cast in the hash functions relies on this. NULL passes through when allocation
    // fails.
    return (struct trailer_hash *)state;
}

void trailer_hash_free(struct trailer_hash *hash) { XXH3_freeState((XXH3_state_t *)hash); }

#ifdef DECOMPRIMA_TRAILER_AVX2
static int has_avx2(void)
{
    // Caches the processor check: -1 until the first call, then 0 or 1.
    static int known = -1;
    if (known < 0) {
        __builtin_cpu_init();
        known = __builtin_cpu_supports("avx2") != 0;
    }
    return known;
}
#endif

void trailer_hash_update(struct trailer_hash *hash, const void *data, size_t size)
{
#ifdef DECOMPRIMA_TRAILER_AVX2
    // Below a few stripes the vector code does not run.
    if (size >= 1024 && has_avx2()) {
        trailer_update_avx2(hash, data, size);
        return;
    }
#endif
    if (size > 0)
        XXH3_64bits_update((XXH3_state_t *)hash, data, size);
}

uint64_t trailer_hash_digest(const struct trailer_hash *hash)
{
    return XXH3_64bits_digest((const XXH3_state_t *)hash);
}

// Writes the low bytes of value, least significant first, whatever the host's byte order.
static void put_le(unsigned char *to, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; i++)
        to[i] = (unsigned char)(value >> (8 * i));
}

// Reads from the last byte down, so the bytes 01 02 give 0x0201.
static uint64_t get_le(const unsigned char *from, int bytes)
{
    uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; i--)
        value = value << 8 | from[i];
    return value;
}

void trailer_make(unsigned char trailer[TRAILER_SIZE], uint64_t restored_length,
                  uint64_t restored_hash, struct trailer_hash *code_hash)
{
    memcpy(trailer, magic, 4);
    put_le(trailer + 4, restored_length, 8);
    put_le(trailer + 12, restored_hash, 8);
    // Only bytes 4 to 19 join the code hash, so the check covers the length and restored hash but
    // not the magic or itself; code_hash cannot then serve for any other trailer.
    trailer_hash_update(code_hash, trailer + 4, 16);
    put_le(trailer + 20, trailer_hash_digest(code_hash) & 0xFFFFFFFFu, 4);
}

static int magic_distance(const unsigned char *bytes)
{
    int bits = 0;
    for (int i = 0; i < 4; i++)
        for (unsigned x = (unsigned)(bytes[i] ^ magic[i]); x != 0; x &= x - 1)
            bits++;
    return bits;
}

/* Judges the last 24 bytes; hash has seen every byte before them. */
static struct trailer_info judge(const unsigned char *tail, struct trailer_hash *hash)
{
    struct trailer_info info = {trailer_absent, 0, 0};
    int distance = magic_distance(tail);
    // More than two bits off means a bare stream, without hashing the fields.
    if (distance > 2)
        return info;
    // This adds the trailer's fields to hash, so a hash can be judged only once.
    trailer_hash_update(hash, tail + 4, 16);
    int check_matches = (trailer_hash_digest(hash) & 0xFFFFFFFFu) == get_le(tail + 20, 4);
    // An exact magic with a matching check is sound. An exact magic with a failed check is
    // damaged, and so is a magic one or two bits off whose check matches. A magic one or two bits
    // off with a failed check is absent.
    if (distance == 0 && check_matches) {
        info.state = trailer_present;
        info.restored_length = get_le(tail + 4, 8);
        info.restored_hash = get_le(tail + 12, 8);
    } else if (distance == 0 || check_matches) {
        info.state = trailer_damaged;
    }
    return info;
}

int trailer_scan_start(struct trailer_scan *scan)
{
    scan->tail_size = 0;
    scan->hash = trailer_hash_new();
    return scan->hash != NULL;
}

void trailer_scan_feed(struct trailer_scan *scan, const unsigned char *data, size_t size)
{
    // Until more than 24 bytes have come in, they are only held. For example, 24 held plus 100
    // new: all 24 held and the first 76 new are hashed, and the last 24 new are kept.
    if (scan->tail_size + size <= TRAILER_SIZE) {
        memcpy(scan->tail + scan->tail_size, data, size);
        scan->tail_size += size;
        return;
    }
    /* What leaves the tail is hashed: first the oldest held bytes, then
       the new bytes up to the last 24. */
    size_t leaving = scan->tail_size + size - TRAILER_SIZE;
    size_t from_tail = leaving < scan->tail_size ? leaving : scan->tail_size;
    trailer_hash_update(scan->hash, scan->tail, from_tail);
    memmove(scan->tail, scan->tail + from_tail, scan->tail_size - from_tail);
    scan->tail_size -= from_tail;
    size_t from_data = leaving - from_tail;
    trailer_hash_update(scan->hash, data, from_data);
    memcpy(scan->tail + scan->tail_size, data + from_data, size - from_data);
    scan->tail_size += size - from_data;
}

struct trailer_info trailer_scan_finish(struct trailer_scan *scan)
{
    struct trailer_info info = {trailer_absent, 0, 0};
    // An input shorter than 24 bytes is a bare stream; the hash is freed either way.
    if (scan->tail_size == TRAILER_SIZE)
        info = judge(scan->tail, scan->hash);
    trailer_hash_free(scan->hash);
    scan->hash = NULL;
    return info;
}

#ifdef _WIN32
typedef __int64 file_offset;
#  define seek_fd _lseeki64
#else
typedef off_t file_offset;
#  define seek_fd lseek
#endif

/* Reads size bytes at offset; 0, or an errno value (EIO for a file that
   shrank). */
static int read_at(int fd, file_offset offset, unsigned char *to, size_t size)
{
    if (seek_fd(fd, offset, SEEK_SET) < 0)
        return errno;
    while (size > 0) {
        // Reads at most 1 MiB per call so the count fits both int and unsigned. EINTR is retried,
        // and a zero read before the end gives EIO.
        int n = (int)read(fd, to, (unsigned)(size < (1u << 20) ? size : (1u << 20)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO;
        to += n;
        size -= (size_t)n;
    }
    return 0;
}

int trailer_file_start(struct trailer_file *file, int fd)
{
    // Zeroing leaves hash NULL, done 0 and error 0, so for a bare stream step and finish do
    // nothing.
    memset(file, 0, sizeof *file);
    file->fd = fd;
    file->info.state = trailer_absent;
    file_offset size = seek_fd(fd, 0, SEEK_END);
    if (size < 0)
        return errno;
    file->size = (int64_t)size;
    if (size < TRAILER_SIZE)
        return 0;
    int error = read_at(fd, size - TRAILER_SIZE, file->tail, TRAILER_SIZE);
    if (error != 0)
        return error;
    /* A bare stream is known by its last bytes alone. */
    int distance = magic_distance(file->tail);
    if (distance > 2)
        return 0;
    if ((file->hash = trailer_hash_new()) == NULL)
        return ENOMEM;
    // A provisional verdict from the magic alone; finish replaces it with judge()'s, which may
    // turn a near magic into absent.
    file->info.state = distance == 0 ? trailer_present : trailer_damaged;
    // Steps read from the current position, so the file must sit at offset 0 and stay untouched by
    // others until finish.
    if (seek_fd(fd, 0, SEEK_SET) < 0)
        return errno;
    return 0;
}

int trailer_file_step(struct trailer_file *file)
{
    // Counts the bytes before the trailer that are not yet hashed. A bare stream, a finished file
    // or an earlier error stops stepping. EINTR returns 1 so the caller steps again.
    int64_t left = file->size - TRAILER_SIZE - file->done;
    if (file->hash == NULL || left <= 0 || file->error != 0)
        return 0;
    size_t n = left < TRAILER_BLOCK_SIZE ? (size_t)left : TRAILER_BLOCK_SIZE;
    int got = (int)read(file->fd, trailer_block, (unsigned)n);
    if (got < 0 && errno == EINTR)
        return 1;
    if (got <= 0) {
        file->error = got < 0 ? errno : EIO;
        return 0;
    }
    trailer_hash_update(file->hash, trailer_block, (size_t)got);
    file->done += got;
    // For a 300000-byte file, 299976 bytes are hashed: the first step takes 262144 and returns 1,
    // the second takes 37832 and returns 0.
    return file->done < file->size - TRAILER_SIZE;
}

int trailer_file_finish(struct trailer_file *file, struct trailer_info *info)
{
    while (trailer_file_step(file))
        ;
    int error = file->error;
    *info = file->info;
    // After a read error, info keeps the magic-only verdict and the errno is returned.
    if (file->hash != NULL && error == 0)
        *info = judge(file->tail, file->hash);
    trailer_hash_free(file->hash);
    file->hash = NULL;
    return error;
}

int trailer_magic_distance(const unsigned char *bytes, size_t size)
{
    int bits = 0;
    // Only as many bytes as are given, up to 4, are compared, so a short read is measured on fewer
    // bits.
    for (size_t i = 0; i < size && i < 4; i++)
        for (unsigned x = (unsigned)(bytes[i] ^ magic[i]); x != 0; x &= x - 1)
            bits++;
    return bits;
}

int trailer_judge_at(int fd, int64_t start, int64_t end, struct trailer_info *info,
                     unsigned char tail[TRAILER_SIZE])
{
    info->state = trailer_absent;
    int error = read_at(fd, (file_offset)end, tail, TRAILER_SIZE);
    if (error != 0)
        return error;
    if (magic_distance(tail) > 2)
        return 0;
    struct trailer_hash *hash = trailer_hash_new();
    unsigned char *block = malloc(1 << 16);
    // Either allocation failing gives ENOMEM; both are freed at the end on every path.
    error = hash == NULL || block == NULL ? ENOMEM : 0;
    if (error == 0 && seek_fd(fd, (file_offset)start, SEEK_SET) < 0)
        error = errno;
    for (int64_t left = end - start; error == 0 && left > 0;) {
        int n = (int)read(fd, block, (unsigned)(left < (1 << 16) ? left : (1 << 16)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        trailer_hash_update(hash, block, (size_t)n);
        left -= n;
    }
    if (error == 0) {
        *info = judge(tail, hash);
        /* Right after the codes, a magic within two bits is a trailer
           whatever its check says. */
        if (info->state == trailer_absent)
            info->state = trailer_damaged;
    }
    free(block);
    trailer_hash_free(hash);
    return error;
}
