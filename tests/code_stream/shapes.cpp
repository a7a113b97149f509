#include "shapes.h"
#include "splitmix.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes noise(rng &r, size_t size)
{
    bytes out(size);
    for (auto &b : out)
        b = r.byte();
    return out;
}

// A block of noise, repeated.
bytes periodic(size_t period, size_t size, uint64_t seed)
{
    rng r{seed};
    bytes block = noise(r, period), out;
    while (out.size() < size)
        out.insert(out.end(), block.begin(), block.end());
    out.resize(size);
    return out;
}

// Words with few letters between repeats, as prose has.
bytes text(size_t size, uint64_t seed)
{
    static const char *const words[] = {
        "the",    "of",      "and",    "to",     "a",      "in",      "is",    "that",
        "for",    "on",      "with",   "as",     "was",    "at",      "by",    "from",
        "table",  "entry",   "code",   "string", "width",  "reset",   "file",  "bytes",
        "keeper", "harbour", "island", "storm",  "ledger", "evening", "light", "window"};
    constexpr uint32_t count = sizeof words / sizeof words[0];
    rng r{seed};
    bytes out;
    uint32_t in_sentence = 0;
    while (out.size() < size) {
        // Zipf-like: the first words most often.
        uint32_t k = r.below(count);
        k = r.below(k + 1);
        const char *w = words[k];
        if (in_sentence == 0 && w[0] >= 'a')
            out.push_back(static_cast<uint8_t>(w[0] - 'a' + 'A')), w++;
        for (; *w != '\0'; w++)
            out.push_back(static_cast<uint8_t>(*w));
        if (++in_sentence > 6 + r.below(10)) {
            out.push_back('.');
            out.push_back(r.below(6) == 0 ? '\n' : ' ');
            in_sentence = 0;
        } else {
            out.push_back(' ');
        }
    }
    out.resize(size);
    return out;
}

// An 8-bit raster of noisy rows, width wide: each row repeats the one
// before it `repeats` times, then a new row of noise comes; with drift,
// each row is the one before moved by a byte, with one pixel in 64 new.
bytes raster(size_t width, size_t size, int repeats, bool drift, uint64_t seed)
{
    rng r{seed};
    bytes row = noise(r, width), out;
    for (int k = 0; out.size() < size; k++) {
        out.insert(out.end(), row.begin(), row.end());
        if (drift) {
            bytes next(width);
            for (size_t x = 0; x < width; x++)
                next[x] = r.below(64) == 0 ? r.byte() : row[(x + width - 1) % width];
            row = next;
        } else if ((k + 1) % repeats == 0) {
            row = noise(r, width);
        }
    }
    out.resize(size);
    return out;
}

// Runs of one byte, run bytes long, with gap bytes of noise between them.
bytes runs_with_noise(size_t run, size_t gap, size_t size, uint64_t seed)
{
    rng r{seed};
    bytes out;
    while (out.size() < size) {
        out.insert(out.end(), run, 0);
        bytes g = noise(r, gap);
        out.insert(out.end(), g.begin(), g.end());
    }
    out.resize(size);
    return out;
}

// Runs of random bytes, 1 to 4096 bytes long.
bytes runs(size_t size, uint64_t seed)
{
    rng r{seed};
    bytes out;
    while (out.size() < size)
        out.insert(out.end(), 1 + r.below(r.below(4096) + 1), r.byte());
    out.resize(size);
    return out;
}

void append(bytes &to, const bytes &from) { to.insert(to.end(), from.begin(), from.end()); }

}  // namespace

std::vector<shape> make_shapes(size_t size)
{
    std::vector<shape> shapes;
    for (size_t period : {64, 256, 300, 1000, 2000, 3000, 4096, 8192})
        shapes.push_back(
            {"noise, period " + std::to_string(period), periodic(period, size, period)});
    shapes.push_back({"raster, rows repeated 4 times", raster(1024, size, 4, false, 1)});
    shapes.push_back({"raster, rows drifting", raster(1024, size, 0, true, 2)});
    shapes.push_back({"raster 4096 wide, rows drifting", raster(4096, size, 0, true, 3)});
    {
        // Text with a hole of 512 incompressible bytes every 4 KiB.
        rng r{4};
        bytes out;
        for (uint64_t k = 0; out.size() < size; k++) {
            append(out, text(3584, 5 + k));
            append(out, noise(r, 512));
        }
        out.resize(size);
        shapes.push_back({"text with noisy holes", out});
    }
    {
        // Four kinds in turn, each a quarter of the file.
        size_t quarter = size / 4;
        bytes out = text(quarter, 6);
        rng r{7};
        append(out, noise(r, quarter));
        append(out, periodic(1000, quarter, 8));
        append(out, runs(quarter, 9));
        shapes.push_back({"text, random, period 1000, runs", out});
        bytes back = noise(r, size / 2);
        append(back, periodic(700, size - size / 2, 10));
        shapes.push_back({"random, then period 700", back});
    }
    shapes.push_back(
        {"runs of zeros, 700 noisy bytes between", runs_with_noise(3000, 700, size, 11)});
    shapes.push_back({"runs of 1 to 4096 bytes", runs(size, 12)});
    {
        rng r{13};
        shapes.push_back({"random", noise(r, size)});
    }
    for (size_t small : {1, 2, 3, 16, 100, 300, 1000, 4096, 16384, 65536}) {
        if (small > size)
            break;
        shapes.push_back({"text, " + std::to_string(small) + " B", text(small, 14)});
    }
    for (size_t small : {300, 4096, 65536}) {
        if (small > size)
            break;
        rng r{15};
        shapes.push_back({"random, " + std::to_string(small) + " B", noise(r, small)});
    }
    return shapes;
}
