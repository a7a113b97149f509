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
    while (out.size() < size) {
        // One call after the other: as arguments of one call their order
        // would be the compiler's, and the shape would differ between
        // compilers.
        const uint8_t byte = r.byte();
        const size_t length = 1 + r.below(r.below(4096) + 1);
        out.insert(out.end(), length, byte);
    }
    out.resize(size);
    return out;
}

void append(bytes &to, const bytes &from) { to.insert(to.end(), from.begin(), from.end()); }

// A screenshot as raw RGB, 1024 pixels wide: a plain background, bands of
// text (glyphs of 8 by 12 pixels from a small set, with gaps, some words
// in another colour) and now and then a row of a coloured rule. Long runs
// of one pixel that recur row after row, broken by stretches of detail.
bytes screenshot(size_t size, uint64_t seed)
{
    constexpr size_t width = 1024, glyph_w = 8, glyph_h = 12, glyphs = 40;
    rng r{seed};
    std::vector<uint16_t> glyph(glyphs * glyph_h);  // one bit per pixel of a row
    for (auto &g : glyph)
        g = static_cast<uint16_t>(r.next() & 0xFF);
    const uint8_t background[3] = {246, 246, 246}, ink[3] = {30, 30, 36}, link[3] = {20, 90, 200},
                  rule[3] = {200, 210, 225};
    bytes out;
    std::vector<uint32_t> line;  // glyph per column cell, glyphs for a gap
    for (size_t y = 0; out.size() < size; y++) {
        size_t band = y / glyph_h, in_band = y % glyph_h;
        if (in_band == 0) {
            line.assign(width / glyph_w, glyphs);
            if (band % 3 != 2) {  // every third band is a blank line
                size_t end = (width / glyph_w) * (40 + r.below(60)) / 100;
                for (size_t x = 2; x < end; x++) {
                    if (r.below(6) == 0) {
                        line[x] = glyphs;
                        continue;
                    }
                    // Drawn one after the other (see runs()).
                    const uint32_t glyph = r.below(glyphs);
                    line[x] = glyph | (r.below(8) == 0) << 8;
                }
            }
        }
        for (size_t x = 0; x < width; x++) {
            const uint8_t *pixel = background;
            uint32_t cell = line[x / glyph_w];
            if (band % 17 == 16 && in_band == 5)
                pixel = rule;
            else if ((cell & 0xFF) < glyphs &&
                     glyph[(cell & 0xFF) * glyph_h + in_band] >> (x % glyph_w) & 1)
                pixel = cell >> 8 ? link : ink;
            out.insert(out.end(), pixel, pixel + 3);
        }
    }
    out.resize(size);
    return out;
}

// An icon or a diagram as raw RGB, 512 pixels wide: a background of one
// colour whose three bytes differ, and rectangles of other such colours.
// Every run repeats every three bytes, not every byte.
bytes flat_colours(size_t size, uint64_t seed)
{
    constexpr size_t width = 512, height = 512, boxes = 24;
    rng r{seed};
    struct box {
        size_t x0, y0, x1, y1;
        uint8_t colour[3];
    } box_list[boxes];
    for (box &b : box_list) {
        b.x0 = r.below(static_cast<uint32_t>(width - 8));
        b.y0 = r.below(static_cast<uint32_t>(height - 8));
        b.x1 = b.x0 + 8 + r.below(static_cast<uint32_t>(width - b.x0 - 7));
        b.y1 = b.y0 + 8 + r.below(static_cast<uint32_t>(height - b.y0 - 7));
        for (uint8_t &c : b.colour)
            c = r.byte();
    }
    const uint8_t background[3] = {52, 101, 164};
    bytes out;
    for (size_t y = 0; out.size() < size; y++) {
        for (size_t x = 0; x < width; x++) {
            const uint8_t *pixel = background;
            for (const box &b : box_list)
                if (x >= b.x0 && x < b.x1 && y % height >= b.y0 && y % height < b.y1)
                    pixel = b.colour;
            out.insert(out.end(), pixel, pixel + 3);
        }
    }
    out.resize(size);
    return out;
}

// A sparse store: runs of zeros of 1 to 32 KiB (empty pages and slots)
// between short records of noise, 16 to 300 bytes, each with a small
// header that recurs.
bytes sparse_records(size_t size, uint64_t seed)
{
    rng r{seed};
    bytes out;
    while (out.size() < size) {
        out.insert(out.end(), 1 + r.below(32768), 0);
        static const uint8_t header[] = {0x01, 0x00, 0x2a, 0x00, 0x10, 0x80};
        out.insert(out.end(), header, header + sizeof header);
        bytes g = noise(r, 16 + r.below(285));
        append(out, g);
    }
    out.resize(size);
    return out;
}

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
    shapes.push_back({"zero runs up to 32 KiB, short noisy records", sparse_records(size, 16)});
    shapes.push_back({"screenshot, RGB", screenshot(size, 17)});
    shapes.push_back({"flat colours, RGB", flat_colours(size, 19)});
    {
        // An archive: text members and compressed ones in turn, with a
        // header block of zeros and a few fields before each.
        rng r{18};
        bytes out;
        for (uint64_t k = 0; out.size() < size; k++) {
            bytes header(512, 0);
            for (size_t f = 0; f < 100; f++)
                header[f] = static_cast<uint8_t>("member-"[f % 7]);
            append(out, header);
            append(out, k % 3 == 2 ? noise(r, 2048 + r.below(16384))
                                   : text(2048 + r.below(24576), 19 + k));
        }
        out.resize(size);
        shapes.push_back({"archive, text and compressed members", out});
    }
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
