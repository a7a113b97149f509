// The encoder's levels on files named on the command line, each against
// libtiff's LZW of the same bytes: sizes (exact) and, unless --sizes,
// speeds (CPU time, every level and libtiff in turn round by round, each
// one's time against libtiff's in the same round). Every code file is
// restored with the library and compared. Prints one row per file and
// level, then the geometric means by kind (the file name's suffix after
// its last '.', or "other") and over all files.
//
//   encoder_levels [--sizes] [--rounds N] [--levels 1,6,9] [--kind-of-dir] FILE...
//
// With --kind-of-dir a file's kind is the name of the directory it is in.
#include "decomprima.h"
#include "lzw_encoder.h"

#include <tiffio.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Process CPU time in seconds, so time spent waiting or running other processes is left out; the
// difference of two calls gives one step's cost.
double cpu_now()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Reads in 64 KiB blocks until fread returns 0; an empty file gives an empty vector, which main
// skips.
bytes read_all(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        throw std::runtime_error("cannot read " + path);
    bytes data;
    uint8_t block[1 << 16];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, f)) > 0)
        data.insert(data.end(), block, block + n);
    std::fclose(f);
    return data;
}

// Sink for the encoder: context is the vector given to lzw_encoder_create, and each chunk of code
// bytes is appended to it. Returning true every time lets encoding go on.
bool append_to(void *context, const uint8_t *data, size_t size)
{
    auto *out = static_cast<bytes *>(context);
    out->insert(out->end(), data, data + size);
    return true;
}

// Feeds the input in 64 KiB slices, the last one shorter: 150000 bytes go in as 65536, 65536 and
// 18928. The reserve of half the input is only a guess at the output size. lzw_encoder_finish
// comes before lzw_encoder_free so the encoder's remaining codes reach out through append_to.
bytes encode(const bytes &input, int level)
{
    bytes out;
    out.reserve(input.size() / 2);
    lzw_encoder *e = lzw_encoder_create(append_to, &out, level);
    if (e == nullptr)
        throw std::runtime_error("out of memory");
    for (size_t at = 0; at < input.size(); at += 1 << 16)
        lzw_encoder_feed(e, input.data() + at, std::min<size_t>(1 << 16, input.size() - at));
    lzw_encoder_finish(e);
    lzw_encoder_free(e);
    return out;
}

// libtiff's LZW of all the bytes: one row, one strip, no predictor. The
// strip's raw bytes are the bare code stream.
size_t tiff_size(const bytes &input, const std::string &path)
{
    // The TIFF written to path is scratch; only the strip's byte count is kept. One row as wide as
    // the input puts all the bytes into a single strip.
    TIFF *tif = TIFFOpen(path.c_str(), "w");
    if (tif == nullptr)
        throw std::runtime_error("TIFFOpen failed");
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(input.size()));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 1u);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 1u);
    if (TIFFWriteEncodedStrip(tif, 0, const_cast<uint8_t *>(input.data()),
                              static_cast<tmsize_t>(input.size())) < 0)
        throw std::runtime_error("TIFFWriteEncodedStrip failed");
    // counts points into libtiff's own directory data, so the size is read out before TIFFClose.
    uint64_t *counts = nullptr;
    TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &counts);
    size_t size = static_cast<size_t>(counts[0]);
    TIFFClose(tif);
    return size;
}

void write_all(const std::string &path, const bytes &data)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(data.data(), 1, data.size(), f) != data.size() ||
        std::fclose(f) != 0)
        throw std::runtime_error("cannot write " + path);
}

// By directory, "a/b/c.txt" gives "b", while "c.txt" and "/c.txt" give "other". By suffix,
// "x.tar.gz" gives "gz", and "d.d/file" gives "other" because its last dot comes before its last
// slash.
std::string kind_of(const std::string &path, bool by_dir)
{
    if (by_dir) {
        size_t slash = path.rfind('/');
        if (slash == std::string::npos || slash == 0)
            return "other";
        size_t before = path.rfind('/', slash - 1);
        return path.substr(before == std::string::npos ? 0 : before + 1,
                           slash - (before == std::string::npos ? 0 : before + 1));
    }
    size_t slash = path.rfind('/'), dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return "other";
    return path.substr(dot + 1);
}

// Sums of logarithms per position k in the levels list, not per level number, so that exp(sum /
// files) is the geometric mean.
struct sums {
    double log_size[lzw_level_max + 1] = {};
    double log_speed[lzw_level_max + 1] = {};
    int files = 0;
};

}  // namespace

int main(int argc, char **argv)
{
    bool timed = true, by_dir = false;
    int rounds = 3;
    std::vector<int> levels;
    std::vector<std::string> files;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--sizes")
            timed = false;
        else if (arg == "--kind-of-dir")
            by_dir = true;
        else if (arg == "--rounds" && i + 1 < argc)
            rounds = std::atoi(argv[++i]);
        else if (arg == "--levels" && i + 1 < argc) {
            // Every digit 1 to 9 in the value counts as a level, so "1,6,9" and "169" both give 1,
            // 6 and 9; commas, 0 and other characters are skipped.
            for (const char *p = argv[++i]; *p != '\0'; p++)
                if (*p >= '1' && *p <= '9')
                    levels.push_back(*p - '0');
        } else
            files.push_back(arg);
    }
    // With no --levels, every level from lzw_level_min to lzw_level_max is run.
    if (levels.empty())
        for (int level = lzw_level_min; level <= lzw_level_max; level++)
            levels.push_back(level);
    // mkdtemp replaces the XXXXXX. The three scratch files in the directory are overwritten for
    // every file and level.
    char dir[] = "/tmp/encoder-levels-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return 1;
    const std::string tif = std::string(dir) + "/out.tif", code = std::string(dir) + "/code",
                      back = std::string(dir) + "/back";
    std::map<std::string, sums> by_kind;
    std::printf("| file | kind | bytes | libtiff |");
    for (int level : levels)
        std::printf(" %d |", level);
    std::printf("%s\n", timed ? " speed vs libtiff, by level |" : "");
    int status = 0;
    try {
        for (const std::string &path : files) {
            bytes input = read_all(path);
            // An empty input gets no row and adds nothing to the means.
            if (input.empty())
                continue;
            size_t tiff = tiff_size(input, tif);
            std::vector<size_t> size(levels.size());
            // Each level's code file is written out, restored by the library and compared byte for
            // byte with the input. A mismatch throws, which ends the file loop, still prints the
            // means of the files already done, and makes the exit status 1.
            for (size_t k = 0; k < levels.size(); k++) {
                bytes out = encode(input, levels[k]);
                size[k] = out.size();
                write_all(code, out);
                if (decomprima(const_cast<char *>(code.c_str()),
                               const_cast<char *>(back.c_str())) != 0 ||
                    read_all(back) != input)
                    throw std::runtime_error("round trip failed: " + path + " at level " +
                                             std::to_string(levels[k]));
            }
            // Under --sizes, speed stays 0 and is neither printed nor logged.
            std::vector<double> speed(levels.size(), 0);
            if (timed) {
                std::vector<std::vector<double>> ratio(levels.size());
                // In each round libtiff is timed first and then every level in turn. The ratio is
                // libtiff's time over the level's time, so above 1 means the level is faster.
                for (int r = 0; r < rounds; r++) {
                    double start = cpu_now();
                    tiff_size(input, tif);
                    double t_tiff = cpu_now() - start;
                    for (size_t k = 0; k < levels.size(); k++) {
                        start = cpu_now();
                        bytes out = encode(input, levels[k]);
                        ratio[k].push_back(t_tiff / (cpu_now() - start));
                    }
                }
                for (size_t k = 0; k < levels.size(); k++) {
                    // Median by sorting and taking the middle entry: with 3 rounds this is index
                    // 1; with 4 rounds it is index 2, the upper of the two middle entries.
                    std::sort(ratio[k].begin(), ratio[k].end());
                    speed[k] = ratio[k][ratio[k].size() / 2];
                }
            }
            std::string kind = kind_of(path, by_dir);
            const char *name = std::strrchr(path.c_str(), '/');
            std::printf("| %s | %s | %zu | %zu |", name ? name + 1 : path.c_str(), kind.c_str(),
                        input.size(), tiff);
            for (size_t k = 0; k < levels.size(); k++)
                std::printf(" %.4f |", static_cast<double>(size[k]) / tiff);
            if (timed) {
                std::printf(" ");
                for (size_t k = 0; k < levels.size(); k++)
                    std::printf("%.2f%s", speed[k], k + 1 < levels.size() ? " " : " |");
            }
            std::printf("\n");
            std::fflush(stdout);
            // Each file counts under its kind and under "all". The map keeps the kinds sorted, so
            // "all" is printed in alphabetical order among them.
            for (const std::string &group : {kind, std::string("all")}) {
                sums &s = by_kind[group];
                s.files++;
                for (size_t k = 0; k < levels.size(); k++) {
                    s.log_size[k] += std::log(static_cast<double>(size[k]) / tiff);
                    if (timed)
                        s.log_speed[k] += std::log(speed[k]);
                }
            }
        }
    } catch (const std::exception &e) {
        // Rows printed so far stay; the summary below covers only the files finished before the
        // error.
        std::fprintf(stderr, "encoder_levels: %s\n", e.what());
        status = 1;
    }
    std::printf("\n| kind | files |");
    for (int level : levels)
        std::printf(" %d |", level);
    std::printf("%s\n", timed ? " speed vs libtiff, by level |" : "");
    // The geometric mean is exp of the mean log: ratios of 0.8 and 1.25 give 1.0.
    for (const auto &[kind, s] : by_kind) {
        std::printf("| %s | %d |", kind.c_str(), s.files);
        for (size_t k = 0; k < levels.size(); k++)
            std::printf(" %.4f |", std::exp(s.log_size[k] / s.files));
        if (timed) {
            std::printf(" ");
            for (size_t k = 0; k < levels.size(); k++)
                std::printf("%.2f%s", std::exp(s.log_speed[k] / s.files),
                            k + 1 < levels.size() ? " " : " |");
        }
        std::printf("\n");
    }
    // The scratch files are removed, then the directory, which rmdir deletes only once it is
    // empty.
    std::remove(tif.c_str());
    std::remove(code.c_str());
    std::remove(back.c_str());
    rmdir(dir);
    return status;
}
