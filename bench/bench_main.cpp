// Whole-process, file-to-file benchmark of the decoder and the encoder
// against their peers on a deterministic corpus.
//
// decode: decomprima(code file, restored file) against libtiff's LZW
//   decoder (TIFFReadEncodedStrip plus writing the file) on the very same
//   stream (libtiff's raw strip is a valid code file), and against the
//   write floor (fwrite of the restored bytes from memory).
// memory: libtiff's decode loop alone (TIFFReadEncodedStrip of a TIFF
//   opened once, into memory) against decomprima() on one thread to
//   /dev/null; also part of decode.
// encode: decomprima-encode's encoder (memory to file) against libtiff's
//   LZW encoder (TIFFWriteEncodedStrip of a one-strip image): sizes and
//   speeds.
// overlap: runs against the write floor, beside a model of the most a second
//   thread could give them (bench_runs_model).
// Peers alternate round by round (A B A B ...); the table shows medians,
// MB/s of restored (or input) bytes, and ratios.
#include "code_format.h"
#include "code_stream.h"
#include "corpus.h"
#include "decomprima.h"
#include "lzw_encoder.h"
#include "shapes.h"

#ifdef HAVE_LIBTIFF
#  include <tiffio.h>
#endif

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char **environ;

namespace {

std::string work_dir;
int rounds = 7;

bool cpu_time = false;  // time by the process's CPU time, not the wall clock
std::string data_dir;   // where the picture's data go (bench/plot.sh), if anywhere

// One row of tab-separated numbers, after a label, appended to a data file.
void append_data(const std::string &name, const std::string &label, double a, double b,
                 double c = -1, double d = -1, double e = -1)
{
    FILE *f = std::fopen((data_dir + "/" + name).c_str(), "a");
    if (f == nullptr)
        throw std::runtime_error("cannot write " + data_dir + "/" + name);
    std::fprintf(f, "%s\t%.9g\t%.9g", label.c_str(), a, b);
    for (double v : {c, d, e})
        if (v >= 0)
            std::fprintf(f, "\t%.9g", v);
    std::fprintf(f, "\n");
    std::fclose(f);
}

double now()
{
    if (cpu_time) {
        timespec t;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string path_of(const std::string &name) { return work_dir + "/" + name; }

void write_all(const std::string &path, const bytes &data)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(data.data(), 1, data.size(), f) != data.size() ||
        std::fclose(f) != 0)
        throw std::runtime_error("cannot write " + path);
}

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

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs each peer once per round, in turn, and returns each one's seconds,
// round by round. Outputs are removed before each run so that no peer pays
// for truncating another's file, or its own: emptying a file drops its
// pages, and ext4 writes back a file so emptied when it is closed (here
// 0.1 to 0.2 ms more a call for 3 KB, 10 to 11 ms for 25 MB).
//
// A run depends on the one before it: a restore right after another
// restore of the same file ran about 10 % faster here than right after the
// write floor or after two restores in other processes, whichever of two
// thread settings it was. So two peers compared round by round (see
// paired_ratio) take turns: each pair in swapped exchanges places in every
// other round, and the rounds then come in pairs, one in each order.
std::vector<std::vector<double>>
alternate_rounds(const std::vector<std::function<void()>> &peers,
                 const std::vector<std::string> &outputs,
                 const std::vector<std::pair<size_t, size_t>> &swapped = {})
{
    std::vector<size_t> order(peers.size()), swapped_order(peers.size());
    for (size_t p = 0; p < peers.size(); p++)
        order[p] = swapped_order[p] = p;
    for (const auto &pair : swapped)
        std::swap(swapped_order[pair.first], swapped_order[pair.second]);
    const int round_count = swapped.empty() ? rounds : rounds + rounds % 2;
    std::vector<std::vector<double>> times(peers.size());
    for (int round = 0; round < round_count; round++) {
        for (size_t p : round % 2 == 0 ? order : swapped_order) {
            for (const std::string &output : outputs)
                std::remove(output.c_str());
            double start = now();
            peers[p]();
            times[p].push_back(now() - start);
        }
    }
    return times;
}

std::vector<std::vector<double>>
alternate_rounds(const std::vector<std::function<void()>> &peers, const std::string &output,
                 const std::vector<std::pair<size_t, size_t>> &swapped = {})
{
    return alternate_rounds(peers, std::vector<std::string>{output}, swapped);
}

// Each peer's median seconds, of its seconds round by round.
std::vector<double> medians_of(const std::vector<std::vector<double>> &rounds_of)
{
    std::vector<double> medians;
    for (const auto &t : rounds_of)
        medians.push_back(median(t));
    return medians;
}

std::vector<double> alternate(const std::vector<std::function<void()>> &peers,
                              const std::string &output,
                              const std::vector<std::pair<size_t, size_t>> &swapped = {})
{
    return medians_of(alternate_rounds(peers, output, swapped));
}

// The median of ratios taken round by round, two rounds at a time (the
// geometric mean of a pair of rounds, which alternate_rounds ran in both
// orders). The virtual machines measured here change speed by whole factors
// within seconds (one processor can run a third as fast as the other for a
// while); a ratio of two medians may then compare rounds of different
// speeds, where a round's own ratio compares runs a few milliseconds apart.
double median_of_round_pairs(const std::vector<double> &ratios)
{
    std::vector<double> pairs;
    for (size_t i = 0; i + 1 < ratios.size(); i += 2)
        pairs.push_back(std::sqrt(ratios[i] * ratios[i + 1]));
    return median(pairs.empty() ? ratios : pairs);
}

// One peer's time against another's, round by round (see
// median_of_round_pairs).
double paired_ratio(const std::vector<double> &numerator, const std::vector<double> &denominator)
{
    std::vector<double> ratios;
    for (size_t i = 0; i < numerator.size(); i++)
        ratios.push_back(numerator[i] / denominator[i]);
    return median_of_round_pairs(ratios);
}

double mb_per_s(size_t size, double seconds) { return static_cast<double>(size) / 1e6 / seconds; }

// Peak resident memory of a fresh process that restores code_path, in
// KiB: this program started again in its probe mode (see main). The
// kernel's rusage figure cannot serve: a child started from this process
// inherits its peak, corpus and all, through the exec.
long peak_rss_kib(const std::string &code_path, const std::string &output)
{
    std::string self = "/proc/self/exe", report = path_of("rss.txt");
    char *argv[] = {self.data(),
                    const_cast<char *>("--peak-rss-probe"),
                    const_cast<char *>(code_path.c_str()),
                    const_cast<char *>(output.c_str()),
                    report.data(),
                    nullptr};
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0)
        return -1;
    int status;
    if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    long kib = -1;
    if (FILE *f = std::fopen(report.c_str(), "r")) {
        if (std::fscanf(f, "%ld", &kib) != 1)
            kib = -1;
        std::fclose(f);
    }
    return kib;
}

// The high-water mark of this process's own memory (VmHWM), in KiB.
long own_peak_rss_kib()
{
    FILE *f = std::fopen("/proc/self/status", "r");
    if (f == nullptr)
        return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1)
            break;
    std::fclose(f);
    return kib;
}

// Probe mode: restore one file (or nothing, for the baseline) and report
// the peak.
int peak_rss_probe(char *code, char *restored, const char *report)
{
    if (code[0] != '\0' && decomprima(code, restored) != 0)
        return 1;
    FILE *f = std::fopen(report, "w");
    if (f == nullptr)
        return 1;
    std::fprintf(f, "%ld\n", own_peak_rss_kib());
    return std::fclose(f) == 0 ? 0 : 1;
}

void run_decomprima(const std::string &code, const std::string &out)
{
    int result = decomprima(const_cast<char *>(code.c_str()), const_cast<char *>(out.c_str()));
    if (result != 0)
        throw std::runtime_error("decomprima returned " + std::to_string(result));
}

void write_floor(const bytes &data, const std::string &out) { write_all(out, data); }

bool sink_to_file(void *context, const uint8_t *data, size_t size)
{
    return std::fwrite(data, 1, size, static_cast<FILE *>(context)) == size;
}

// The encoder's whole job, file to file, as the peers' is timed.
void encode_to_file(const bytes &input, const std::string &out, int level)
{
    FILE *f = std::fopen(out.c_str(), "wb");
    if (f == nullptr)
        throw std::runtime_error("cannot create " + out);
    lzw_encoder *encoder = lzw_encoder_create(sink_to_file, f, level);
    if (encoder == nullptr)
        throw std::runtime_error("out of memory for the encoder");
    lzw_encoder_feed(encoder, input.data(), input.size());
    bool ok = lzw_encoder_finish(encoder);
    lzw_encoder_free(encoder);
    if (std::fclose(f) != 0 || !ok)
        throw std::runtime_error("cannot write " + out);
}

#ifdef HAVE_LIBTIFF
constexpr uint32_t tiff_width = 4096;

// One strip, 8-bit grey, LZW without predictor: the strip is a plain
// code stream of the same family. Rows are width bytes (an input shorter
// than that is one row), so the bytes of a last partial row are left out.
size_t tiff_encode(const bytes &input, const std::string &out, uint32_t width = tiff_width)
{
    TIFF *tif = TIFFOpen(out.c_str(), "w");
    if (tif == nullptr)
        throw std::runtime_error("TIFFOpen failed for " + out);
    if (input.size() < width)
        width = static_cast<uint32_t>(input.size());
    uint32_t height = static_cast<uint32_t>(input.size() / width);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
    if (TIFFWriteEncodedStrip(tif, 0, const_cast<uint8_t *>(input.data()),
                              static_cast<tmsize_t>(height) * width) < 0)
        throw std::runtime_error("TIFFWriteEncodedStrip failed");
    TIFFClose(tif);
    return 0;
}

bytes tiff_raw_strip(const std::string &tiff_path)
{
    TIFF *tif = TIFFOpen(tiff_path.c_str(), "r");
    if (tif == nullptr)
        throw std::runtime_error("TIFFOpen failed for " + tiff_path);
    uint64_t *counts = nullptr;
    TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &counts);
    bytes raw(counts[0]);
    TIFFReadRawStrip(tif, 0, raw.data(), static_cast<tmsize_t>(raw.size()));
    TIFFClose(tif);
    return raw;
}

bytes tiff_buffer;

void tiff_decode(const std::string &tiff_path, const std::string &out)
{
    TIFF *tif = TIFFOpen(tiff_path.c_str(), "r");
    if (tif == nullptr)
        throw std::runtime_error("TIFFOpen failed for " + tiff_path);
    tmsize_t n =
        TIFFReadEncodedStrip(tif, 0, tiff_buffer.data(), static_cast<tmsize_t>(tiff_buffer.size()));
    TIFFClose(tif);
    if (n < 0)
        throw std::runtime_error("TIFFReadEncodedStrip failed");
    FILE *f = std::fopen(out.c_str(), "wb");
    if (f == nullptr ||
        std::fwrite(tiff_buffer.data(), 1, static_cast<size_t>(n), f) != static_cast<size_t>(n) ||
        std::fclose(f) != 0)
        throw std::runtime_error("cannot write " + out);
}
#endif

// The thread count as this run sets it: the library reports none, so the
// benchmark says what it asked for.
std::string threads_setting()
{
    const char *setting = std::getenv("DECOMPRIMA_THREADS");
    if (setting != nullptr && *setting != '\0')
        return std::string("DECOMPRIMA_THREADS=") + setting;
    return "the library's default (DECOMPRIMA_THREADS unset)";
}

// Restore mode of this program: one decomprima() call, for the machine's
// ceiling below.
int restore_probe(char *code, char *restored) { return decomprima(code, restored) == 0 ? 0 : 1; }

pid_t spawn_restore(const std::string &code, const std::string &out)
{
    std::string self = "/proc/self/exe";
    char *argv[] = {self.data(), const_cast<char *>("--restore-probe"),
                    const_cast<char *>(code.c_str()), const_cast<char *>(out.c_str()), nullptr};
    std::vector<std::string> env_strings;
    std::vector<char *> env;
    for (char **e = environ; *e != nullptr; e++)
        if (std::strncmp(*e, "DECOMPRIMA_THREADS=", 19) != 0)
            env.push_back(*e);
    env.push_back(const_cast<char *>("DECOMPRIMA_THREADS=1"));
    env.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, env.data()) != 0)
        throw std::runtime_error("cannot start a restore");
    return pid;
}

void wait_restore(pid_t pid)
{
    int status;
    if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("a one-thread restore failed");
}

// What a second core gives a second process: two one-thread restores of
// the same file one after the other, against both at once. The threaded
// decode is measured against this ceiling, in the same rounds. The second
// restore writes second_output(out), which the rounds remove untimed.
std::string second_output(const std::string &out) { return out + ".2"; }

void two_restores_in_turn(const std::string &code, const std::string &out)
{
    wait_restore(spawn_restore(code, out));
    wait_restore(spawn_restore(code, second_output(out)));
}

void two_restores_at_once(const std::string &code, const std::string &out)
{
    pid_t first = spawn_restore(code, out);
    pid_t second = spawn_restore(code, second_output(out));
    wait_restore(first);
    wait_restore(second);
}

// decomprima() on one thread, the decoding loop alone.
void run_decomprima_serial(const std::string &code, const std::string &out)
{
    const char *setting = std::getenv("DECOMPRIMA_THREADS");
    std::string saved = setting ? setting : "";
    setenv("DECOMPRIMA_THREADS", "1", 1);
    run_decomprima(code, out);
    if (setting)
        setenv("DECOMPRIMA_THREADS", saved.c_str(), 1);
    else
        unsetenv("DECOMPRIMA_THREADS");
}

void bench_decode(const std::vector<corpus_file> &corpus)
{
    std::printf("\n### Decoding, file to file (median of %d rounds)\n\n", rounds);
    std::printf(
        "Threads: %s. Peak RSS: a fresh process restoring the file; the same process restoring "
        "nothing peaks at %ld KiB. Two processes: two one-thread restores of the file one after "
        "the other against both at once, the machine's own ceiling for a second thread; gain "
        "vs ceiling: the threaded gain over one thread against it. These three are medians of "
        "each round's own ratio.\n\n",
        threads_setting().c_str(), peak_rss_kib("", path_of("restored.bin")));
    std::printf(
        "| input | code file from | restored MB | decomprima MB/s | one thread MB/s | threads vs "
        "one | two processes | gain vs ceiling "
#ifdef HAVE_LIBTIFF
        "| libtiff MB/s | vs libtiff "
#endif
        "| write floor MB/s | vs floor | peak RSS KiB |\n"
        "|---|---|---|---|---|---|---|---|"
#ifdef HAVE_LIBTIFF
        "---|---|"
#endif
        "---|---|---|\n");
    const std::string out = path_of("restored.bin");
    for (const corpus_file &file : corpus) {
        // libtiff's stream, which both decoders read, and decomprima-encode's.
        const std::string code = path_of(file.name + ".lzw");
        const std::string own_code = path_of(file.name + ".own.lzw");
        encode_to_file(file.data, own_code, lzw_level_default);
#ifdef HAVE_LIBTIFF
        const std::string tiff = path_of(file.name + ".tif");
        tiff_encode(file.data, tiff);
        write_all(code, tiff_raw_strip(tiff));
        tiff_buffer.resize(file.data.size());
        const char *writers[] = {"libtiff", "decomprima-encode"};
#else
        const char *writers[] = {"decomprima-encode"};
        write_all(code, read_all(own_code));
#endif
        for (const char *writer : writers) {
            const std::string &stream = std::strcmp(writer, "libtiff") == 0 ? code : own_code;
            run_decomprima(stream, out);
            if (read_all(out) != file.data)
                throw std::runtime_error("decomprima restored " + file.name + " wrongly");
            std::vector<std::function<void()>> peers = {
                [&] { run_decomprima(stream, out); },
                [&] { run_decomprima_serial(stream, out); },
                [&] { two_restores_in_turn(stream, out); },
                [&] { two_restores_at_once(stream, out); },
#ifdef HAVE_LIBTIFF
                [&] { tiff_decode(tiff, out); },
#endif
                [&] { write_floor(file.data, out); },
            };
            // The threaded and one-thread restores take turns, and so do
            // the two processes in turn and at once.
            std::vector<std::vector<double>> rounds_of =
                alternate_rounds(peers, {out, second_output(out)}, {{0, 1}, {2, 3}});
            std::vector<double> t = medians_of(rounds_of);
            long rss = peak_rss_kib(stream, out);
            double ours = mb_per_s(file.data.size(), t[0]);
            double serial = mb_per_s(file.data.size(), t[1]);
            // The gains, round by round (see paired_ratio).
            double gain = paired_ratio(rounds_of[1], rounds_of[0]);
            double ceiling = paired_ratio(rounds_of[2], rounds_of[3]);
            std::vector<double> against_ceiling;
            for (size_t i = 0; i < rounds_of[0].size(); i++)
                against_ceiling.push_back(rounds_of[1][i] / rounds_of[0][i] /
                                          (rounds_of[2][i] / rounds_of[3][i]));
            double floor_speed = mb_per_s(file.data.size(), t.back());
            std::printf("| %s | %s | %.1f | %.0f | %.0f | %.2fx | %.2fx | %.2f ", file.name.c_str(),
                        writer, file.data.size() / 1e6, ours, serial, gain, ceiling,
                        median_of_round_pairs(against_ceiling));
            if (!data_dir.empty())
                append_data("gains.tsv", file.name + "/" + writer, gain, ceiling);
#ifdef HAVE_LIBTIFF
            double tiff_speed = mb_per_s(file.data.size(), t[4]);
            std::printf("| %.0f | %.2fx ", tiff_speed, ours / tiff_speed);
#endif
            std::printf("| %.0f | %.2fx | %ld |\n", floor_speed, ours / floor_speed, rss);
            std::fflush(stdout);
        }
    }
}

#ifdef HAVE_LIBTIFF
// libtiff's decode loop alone: the TIFF opened once (libtiff maps the
// file), then only TIFFReadEncodedStrip, which decodes the strip from the
// mapping into memory each time it is called. No file read, nothing
// written: the least libtiff can take for the strip.
struct tiff_in_memory {
    TIFF *tif = nullptr;
    explicit tiff_in_memory(const std::string &path) : tif(TIFFOpen(path.c_str(), "r"))
    {
        if (tif == nullptr)
            throw std::runtime_error("TIFFOpen failed for " + path);
    }
    ~tiff_in_memory() { TIFFClose(tif); }
    tiff_in_memory(const tiff_in_memory &) = delete;
    tiff_in_memory &operator=(const tiff_in_memory &) = delete;
    void decode()
    {
        if (TIFFReadEncodedStrip(tif, 0, tiff_buffer.data(),
                                 static_cast<tmsize_t>(tiff_buffer.size())) < 0)
            throw std::runtime_error("TIFFReadEncodedStrip failed");
    }
};

// libtiff's decode loop in memory beside decomprima() on one thread, whole
// call, code file to /dev/null: the comparison least kind to decomprima,
// which still opens, reads and writes while libtiff only decodes. Both
// decode libtiff's stream; decomprima also decomprima-encode's.
void bench_decode_in_memory(const std::vector<corpus_file> &corpus)
{
    std::printf(
        "\n### Decoding loop in memory: libtiff's TIFFReadEncodedStrip against decomprima on one "
        "thread to /dev/null (median of %d rounds)\n\n"
        "| input | restored MB | libtiff loop MB/s | one thread MB/s | vs libtiff loop | "
        "decomprima-encode's stream, one thread MB/s | vs libtiff loop |\n"
        "|---|---|---|---|---|---|---|\n",
        rounds);
    const std::string null_device = "/dev/null";
    // alternate() removes its output before each run: give it a file of
    // the work directory, never the device.
    const std::string scratch = path_of("unused.bin");
    for (const corpus_file &file : corpus) {
        const std::string code = path_of(file.name + ".lzw");
        const std::string own_code = path_of(file.name + ".own.lzw");
        const std::string tiff = path_of(file.name + ".tif");
        encode_to_file(file.data, own_code, lzw_level_default);
        tiff_encode(file.data, tiff);
        write_all(code, tiff_raw_strip(tiff));
        tiff_buffer.assign(file.data.size(), 0);
        tiff_in_memory loop(tiff);
        loop.decode();
        if (tiff_buffer != file.data)
            throw std::runtime_error("libtiff restored " + file.name + " wrongly");
        for (const std::string *stream : {&code, &own_code}) {
            run_decomprima(*stream, path_of("restored.bin"));
            if (read_all(path_of("restored.bin")) != file.data)
                throw std::runtime_error("decomprima restored " + file.name + " wrongly");
        }
        // libtiff's loop and ours on the same stream take turns.
        std::vector<double> t =
            alternate({[&] { loop.decode(); }, [&] { run_decomprima_serial(code, null_device); },
                       [&] { run_decomprima_serial(own_code, null_device); }},
                      scratch, {{0, 1}});
        double tiff_speed = mb_per_s(file.data.size(), t[0]);
        double ours = mb_per_s(file.data.size(), t[1]);
        double own = mb_per_s(file.data.size(), t[2]);
        std::printf("| %s | %.1f | %.0f | %.0f | %.2fx | %.0f | %.2fx |\n", file.name.c_str(),
                    file.data.size() / 1e6, tiff_speed, ours, ours / tiff_speed, own,
                    own / tiff_speed);
        std::fflush(stdout);
    }
}
#endif

// The deepest stream: one generation of the longest strings, and as many
// as make output_size.
void bench_deepest(size_t output_size)
{
    std::printf(
        "\n### Deepest streams (every entry extends the one before), file to file\n\n"
        "| generations | restored MB | decomprima MB/s | one thread MB/s | write floor MB/s | vs "
        "floor | peak RSS KiB |\n"
        "|---|---|---|---|---|---|---|\n");
    for (size_t size : {size_t(1), output_size}) {
        size_t restored = 0;
        bytes code_file = make_deepest_code_file(size, &restored);
        const std::string code = path_of("deepest.lzw"), out = path_of("restored.bin");
        write_all(code, code_file);
        run_decomprima(code, out);
        bytes expected(restored, 97);
        if (read_all(out) != expected)
            throw std::runtime_error("decomprima restored the deepest stream wrongly");
        // The default setting and one thread take turns (see alternate_rounds).
        std::vector<double> t = alternate({[&] { run_decomprima(code, out); },
                                           [&] { run_decomprima_serial(code, out); },
                                           [&] { write_floor(expected, out); }},
                                          out, {{0, 1}});
        long rss = peak_rss_kib(code, out);
        double ours = mb_per_s(restored, t[0]), floor_speed = mb_per_s(restored, t[2]);
        std::printf("| %zu | %.1f | %.0f | %.0f | %.0f | %.2fx | %ld |\n",
                    restored / deepest_generation_bytes, restored / 1e6, ours,
                    mb_per_s(restored, t[1]), floor_speed, ours / floor_speed, rss);
    }
}

// Runs at the write floor: the most a second thread could give them. Runs
// restore on the calling thread (their code file is far below the threads'
// threshold), decoding and then writing each window, one after the other.
// The model: two threads take alternate 1 MiB pieces of the restored file,
// each restores its piece into a window of its own and writes it from its
// own cache, the pieces in file order, spinning for its turn: no sleeping,
// no hand-over, no dictionary to rebuild, which a real design would add.
// A piece is restored as the loop restores runs (strings each one byte
// longer than the one before, copied 16 bytes at a time from it), passes
// repeated until the model costs what the library's own one-thread decode
// of the same runs to /dev/null does.
namespace runs_model {

constexpr size_t piece = 1u << 20;

void restore_piece(uint8_t *window, size_t size, double passes, uint8_t byte)
{
    window[0] = byte;
    for (int pass = 0; pass < static_cast<int>(std::ceil(passes)); pass++) {
        const double share = passes - pass < 1 ? passes - pass : 1;
        const size_t limit = static_cast<size_t>(share * static_cast<double>(size));
        size_t position = 1, length = 1;
        while (position + length < limit) {
            for (size_t i = 0; i < length; i += 16) {
                uint8_t block[16];
                std::memcpy(block, window + position - length + i, 16);
                std::memcpy(window + position + i, block, 16);
            }
            position += length;
            length = length == longest_string ? 1 : length + 1;
        }
        std::memset(window + position, byte, size - position);
    }
}

struct job {
    size_t size;
    double passes;
    std::vector<uint8_t> windows[2];  // piece + 16 bytes each: a copy's overrun
    std::atomic<size_t> turn{0};
    int fd = -1;
};

void write_piece(int fd, const uint8_t *bytes, size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, bytes, size);
        if (n <= 0)
            throw std::runtime_error("cannot write the model's file");
        bytes += n;
        size -= static_cast<size_t>(n);
    }
}

// Thread `which` of `threads` restores and writes pieces which, which +
// threads, ...
void restore_pieces(job &work, int which, int threads)
{
    const size_t pieces = (work.size + piece - 1) / piece;
    for (size_t k = static_cast<size_t>(which); k < pieces; k += static_cast<size_t>(threads)) {
        const size_t size = std::min(piece, work.size - k * piece);
        uint8_t *window = work.windows[which].data();
        restore_piece(window, size, work.passes, static_cast<uint8_t>(k));
        while (work.turn.load(std::memory_order_acquire) != k) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        write_piece(work.fd, window, size);
        work.turn.store(k + 1, std::memory_order_release);
    }
}

void restore(job &work, const std::string &out, int threads)
{
    work.fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (work.fd < 0)
        throw std::runtime_error("cannot create " + out);
    work.turn.store(0);
    std::thread second;
    if (threads == 2)
        second = std::thread([&] { restore_pieces(work, 1, 2); });
    restore_pieces(work, 0, threads);
    if (second.joinable())
        second.join();
    ::close(work.fd);
}

}  // namespace runs_model

void bench_runs_model(const std::vector<corpus_file> &corpus)
{
    auto runs = std::find_if(corpus.begin(), corpus.end(),
                             [](const corpus_file &f) { return f.name == "runs"; });
    if (runs == corpus.end())
        return;
    const bytes &data = runs->data;
    const std::string code = path_of("runs.own.lzw"), out = path_of("restored.bin");
    const std::string scratch = path_of("unused.bin");
    encode_to_file(data, code, lzw_level_default);
    run_decomprima(code, out);
    if (read_all(out) != data)
        throw std::runtime_error("decomprima restored runs wrongly");
    runs_model::job work;
    work.size = data.size();
    for (auto &window : work.windows)
        window.assign(runs_model::piece + 16, 0);
    // One pass of the model against the library's decode, to /dev/null.
    work.passes = 1;
    std::vector<double> cost = alternate(
        {[&] { run_decomprima_serial(code, "/dev/null"); },
         [&] {
             for (size_t at = 0; at < work.size; at += runs_model::piece)
                 runs_model::restore_piece(work.windows[0].data(),
                                           std::min(runs_model::piece, work.size - at), 1, 97);
         }},
        scratch);
    work.passes = cost[0] / cost[1];
    std::vector<std::vector<double>> t = alternate_rounds(
        {[&] { run_decomprima(code, out); }, [&] { runs_model::restore(work, out, 1); },
         [&] { runs_model::restore(work, out, 2); }, [&] { write_floor(data, out); }},
        out, {{1, 2}});
    std::printf(
        "\n### Runs at the write floor: the library, and a model of the most a second thread "
        "could give (median of %d rounds)\n\n"
        "| input | restored MB | decoding to /dev/null ms | model passes | write floor ms | "
        "decomprima vs floor | model, one thread, vs floor | model, two threads, vs floor |\n"
        "|---|---|---|---|---|---|---|---|\n"
        "| runs | %.1f | %.2f | %.2f | %.2f | %.2fx | %.2fx | %.2fx |\n",
        rounds + rounds % 2, data.size() / 1e6, cost[0] * 1e3, work.passes, median(t[3]) * 1e3,
        paired_ratio(t[3], t[0]), paired_ratio(t[3], t[1]), paired_ratio(t[3], t[2]));
}

// Write mode of this program: size bytes into out from a 1 MiB buffer, the
// least a fresh process that restores size bytes does besides starting.
int write_probe(const char *size_text, const char *out)
{
    static char block[1 << 20];
    std::memset(block, 'a', sizeof block);
    FILE *f = std::fopen(out, "wb");
    if (f == nullptr)
        return 1;
    for (size_t left = std::strtoull(size_text, nullptr, 10); left > 0;) {
        size_t n = left < sizeof block ? left : sizeof block;
        if (std::fwrite(block, 1, n, f) != n)
            break;
        left -= n;
    }
    return std::fclose(f) == 0 ? 0 : 1;
}

void run_fresh(std::vector<std::string> args)
{
    std::string self = "/proc/self/exe";
    std::vector<char *> argv = {self.data()};
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    int status;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0 ||
        waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("a fresh process failed");
}

// One fresh process per restore, as the command-line tool and hosts that
// start one per file run it (default threads): what a process's first
// touches of its memory cost beside the decoding. The floor is a fresh
// process of this program that writes as many bytes from a 1 MiB buffer.
void bench_fresh_processes(const std::vector<corpus_file> &corpus)
{
    std::printf(
        "\n### One fresh process per restore, file to file (median of %d rounds)\n\n"
        "| input | restored MB | decomprima ms | fresh write floor ms | vs floor |\n"
        "|---|---|---|---|---|\n",
        rounds);
    const std::string out = path_of("restored.bin");
    for (const corpus_file &file : corpus) {
        const std::string code = path_of(file.name + ".lzw");
        write_all(code, encode_to_memory(file.data, lzw_level_default));
        const std::string size = std::to_string(file.data.size());
        std::vector<double> t = alternate({[&] {
                                               run_fresh({"--restore-probe", code, out});
                                           },
                                           [&] {
                                               run_fresh({"--write-probe", size, out});
                                           }},
                                          out);
        std::printf("| %s | %.1f | %.2f | %.2f | %.2fx |\n", file.name.c_str(),
                    file.data.size() / 1e6, t[0] * 1e3, t[1] * 1e3, t[1] / t[0]);
        std::fflush(stdout);
    }
}

// Many small code files, as a raster's strips are (8 KiB each by default
// in TIFF files): per call, decomprima() against what no restore of a
// file can avoid (the floor: open, read and close the code file; the 4096
// node allocations and releases the library makes, one heap call each;
// create, write and close the restored file) and against libtiff (open
// the one-strip file, decode the strip, write the restored file).
void bench_small_files()
{
    const size_t files = 200;
    const size_t sizes[] = {1 << 10, 8 << 10, 64 << 10};
    std::printf("\n### Small files, per call (median of %d rounds of %zu files each)\n\n", rounds,
                files);
    std::printf(
        "| restored per file | decomprima us | floor us | vs floor "
#ifdef HAVE_LIBTIFF
        "| libtiff us | vs libtiff "
#endif
        "|\n|---|---|---|---|"
#ifdef HAVE_LIBTIFF
        "---|---|"
#endif
        "\n");
    for (size_t size : sizes) {
        // A raster of 1 KiB rows, one file per strip.
        bytes image = make_image(size * files);
        std::vector<std::string> codes, tiffs;
        std::vector<bytes> restored;
        for (size_t i = 0; i < files; i++) {
            bytes strip(image.begin() + static_cast<std::ptrdiff_t>(i * size),
                        image.begin() + static_cast<std::ptrdiff_t>((i + 1) * size));
            std::string code = path_of("small" + std::to_string(i) + ".lzw");
#ifdef HAVE_LIBTIFF
            std::string tiff = path_of("small" + std::to_string(i) + ".tif");
            tiff_encode(strip, tiff, 1024);
            write_all(code, tiff_raw_strip(tiff));
            tiffs.push_back(tiff);
#else
            write_all(code, encode_to_memory(strip, lzw_level_default));
#endif
            codes.push_back(code);
            restored.push_back(std::move(strip));
        }
        const std::string out = path_of("small.out");
        std::vector<std::function<void()>> peers;
        peers.push_back([&] {
            for (const std::string &code : codes) {
                std::remove(out.c_str());
                run_decomprima(code, out);
            }
        });
        // The floor makes the system calls no restore can do without, one
        // each (open, fstat for the size, read, close; open, write,
        // close), and the node allocations as the library makes them: each
        // node written once, released in the order it was taken.
        peers.push_back([&] {
            static void *nodes[index_dic_max];
            static uint8_t code[1 << 20];
            for (size_t i = 0; i < files; i++) {
                std::remove(out.c_str());
                int in = open(codes[i].c_str(), O_RDONLY);
                struct stat st;
                if (in < 0 || fstat(in, &st) != 0 ||
                    read(in, code, sizeof code) != static_cast<ssize_t>(st.st_size))
                    throw std::runtime_error("cannot read " + codes[i]);
                close(in);
                for (void *&node : nodes) {
                    node = std::malloc(sizeof(void *) * 2);
                    std::memset(node, 0, sizeof(void *) * 2);
                }
                for (void *node : nodes)
                    std::free(node);
                int restored_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
                if (restored_fd < 0 ||
                    write(restored_fd, restored[i].data(), restored[i].size()) !=
                        static_cast<ssize_t>(restored[i].size()) ||
                    close(restored_fd) != 0)
                    throw std::runtime_error("cannot write " + out);
            }
        });
#ifdef HAVE_LIBTIFF
        tiff_buffer.resize(size);
        peers.push_back([&] {
            for (const std::string &tiff : tiffs) {
                std::remove(out.c_str());
                tiff_decode(tiff, out);
            }
        });
#endif
        std::vector<double> t = alternate(peers, out);
        for (double &seconds : t)
            seconds = seconds / static_cast<double>(files) * 1e6;
        std::printf(
            "| %zu KiB | %.1f | %.1f | %.2fx "
#ifdef HAVE_LIBTIFF
            "| %.1f | %.2fx "
#endif
            "|\n",
            size >> 10, t[0], t[1], t[0] / t[1]
#ifdef HAVE_LIBTIFF
            ,
            t[2], t[2] / t[0]
#endif
        );
        std::fflush(stdout);
        // small.tsv: restored bytes, seconds per call: decomprima, floor.
        if (!data_dir.empty())
            append_data("small.tsv", std::to_string(size), t[0] * 1e-6, t[1] * 1e-6);
        for (size_t i = 0; i < files; i++) {
            std::remove(codes[i].c_str());
            if (!tiffs.empty())
                std::remove(tiffs[i].c_str());
        }
    }
}

// Time per call against file size, text from 1 KiB to 64 MiB: each
// measurement repeats the call until it lasts about 20 ms, the peers
// alternating as everywhere. Each call of a measurement writes a file of
// its own, none of them there before it: calls that overwrote one file
// measured, below 64 KiB, mostly its truncation (see alternate_rounds).
void bench_sizes()
{
    std::printf(
        "\n### Time per call against size, text, file to file (median of %d rounds)\n\n"
        "| restored bytes | decomprima us | one thread us | "
#ifdef HAVE_LIBTIFF
        "libtiff us | "
#endif
        "write floor us |\n|---|---|---|"
#ifdef HAVE_LIBTIFF
        "---|"
#endif
        "---|\n",
        rounds);
    const std::string code = path_of("sizes.lzw"), out = path_of("restored.bin");
    for (size_t size = 1024; size <= (size_t(64) << 20); size *= 4) {
        bytes input = make_text(size);
#ifdef HAVE_LIBTIFF
        // libtiff's image is 4096 bytes wide: smaller files are one row.
        const std::string tiff = path_of("sizes.tif");
        bytes padded = input;
        padded.resize((input.size() + tiff_width - 1) / tiff_width * tiff_width, ' ');
        tiff_encode(padded, tiff);
        tiff_buffer.resize(padded.size());
#endif
        encode_to_file(input, code, lzw_level_default);
        run_decomprima(code, out);
        if (read_all(out) != input)
            throw std::runtime_error("decomprima restored the sized text wrongly");
        std::vector<std::function<void(const std::string &)>> calls = {
            [&](const std::string &to) { run_decomprima(code, to); },
            [&](const std::string &to) { run_decomprima_serial(code, to); },
#ifdef HAVE_LIBTIFF
            [&](const std::string &to) { tiff_decode(tiff, to); },
#endif
            [&](const std::string &to) { write_floor(input, to); },
        };
        // As many calls per measurement as make about 20 ms of the slowest.
        double slowest = 0;
        for (auto &call : calls) {
            std::remove(out.c_str());
            double start = now();
            call(out);
            slowest = std::max(slowest, now() - start);
        }
        int repeat = std::max(1, static_cast<int>(0.02 / std::max(slowest, 1e-7)));
        std::vector<std::string> outs;
        for (int i = 0; i < repeat; i++)
            outs.push_back(out + "." + std::to_string(i));
        std::vector<std::function<void()>> peers;
        for (auto &call : calls)
            peers.push_back([&call, &outs] {
                for (const std::string &to : outs)
                    call(to);
            });
        std::vector<double> t = medians_of(alternate_rounds(peers, outs));
        for (const std::string &to : outs)
            std::remove(to.c_str());
        for (double &v : t)
            v /= repeat;
        std::printf("| %zu | %.1f | %.1f | ", size, t[0] * 1e6, t[1] * 1e6);
#ifdef HAVE_LIBTIFF
        std::printf("%.1f | ", t[2] * 1e6);
#endif
        std::printf("%.1f |\n", t.back() * 1e6);
        std::fflush(stdout);
        if (!data_dir.empty())
#ifdef HAVE_LIBTIFF
            append_data("sizes.tsv", std::to_string(size), t[0], t[1], t.back(), t[2]);
#else
            append_data("sizes.tsv", std::to_string(size), t[0], t[1], t.back());
#endif
    }
}

void bench_encode(const std::vector<corpus_file> &corpus, const std::vector<int> &levels)
{
    std::printf("\n### Encoding, memory to file (median of %d rounds)\n\n", rounds);
#ifdef HAVE_LIBTIFF
    std::printf(
        "| input | input MB | level | bytes | vs input | vs libtiff | MB/s | speed vs libtiff |\n"
        "|---|---|---|---|---|---|---|---|\n");
#else
    std::printf(
        "| input | input MB | level | bytes | vs input | MB/s |\n|---|---|---|---|---|---|\n");
#endif
    const std::string out = path_of("encoded.bin");
    for (const corpus_file &file : corpus) {
        std::vector<size_t> sizes;
        std::vector<std::function<void()>> peers;
        for (int level : levels) {
            encode_to_file(file.data, out, level);
            struct stat st;
            stat(out.c_str(), &st);
            sizes.push_back(static_cast<size_t>(st.st_size));
            const std::string back = path_of("back.bin");
            run_decomprima(out, back);
            if (read_all(back) != file.data)
                throw std::runtime_error("encoder round trip failed on " + file.name +
                                         " at level " + std::to_string(level));
            peers.push_back([&file, &out, level] { encode_to_file(file.data, out, level); });
        }
        double in_mb = file.data.size() / 1e6;
#ifdef HAVE_LIBTIFF
        tiff_encode(file.data, out);
        size_t tiff_size = tiff_raw_strip(out).size();
        peers.push_back([&] { tiff_encode(file.data, out); });
        std::vector<double> t = alternate(peers, out);
        double tiff_speed = mb_per_s(file.data.size(), t.back());
        std::printf("| %s | %.1f | libtiff | %zu | %.4f | 1 | %.0f | 1 |\n", file.name.c_str(),
                    in_mb, tiff_size, static_cast<double>(tiff_size) / file.data.size(),
                    tiff_speed);
#else
        std::vector<double> t = alternate(peers, out);
#endif
        for (size_t k = 0; k < levels.size(); k++) {
            double speed = mb_per_s(file.data.size(), t[k]);
            double vs_input = static_cast<double>(sizes[k]) / file.data.size();
#ifdef HAVE_LIBTIFF
            std::printf("| %s | %.1f | %d | %zu | %.4f | %.4f | %.0f | %.2fx |\n",
                        file.name.c_str(), in_mb, levels[k], sizes[k], vs_input,
                        static_cast<double>(sizes[k]) / tiff_size, speed, speed / tiff_speed);
#else
            std::printf("| %s | %.1f | %d | %zu | %.4f | %.0f |\n", file.name.c_str(), in_mb,
                        levels[k], sizes[k], vs_input, speed);
#endif
        }
        std::fflush(stdout);
    }
}

// Sizes only (they are exact): every level on the shapes table, beside
// libtiff's stream of the same bytes, and each level against the smallest.
void bench_shapes(size_t size)
{
    std::printf("\n### Shapes, %zu KiB each unless named: bytes, and vs libtiff\n\n", size >> 10);
    std::printf("| input | bytes in |");
#ifdef HAVE_LIBTIFF
    std::printf(" libtiff |");
#endif
    for (int level = lzw_level_min; level <= lzw_level_max; level++)
        std::printf(" %d |", level);
    std::printf(" default vs libtiff | 9 vs smallest |\n|---|---|");
#ifdef HAVE_LIBTIFF
    std::printf("---|");
#endif
    for (int level = lzw_level_min; level <= lzw_level_max + 2; level++)
        std::printf("---|");
    std::printf("\n");
    const std::string out = path_of("shape.tif");
    for (const shape &s : make_shapes(size)) {
        std::printf("| %s | %zu |", s.name.c_str(), s.data.size());
        double tiff_size = 0;
#ifdef HAVE_LIBTIFF
        tiff_encode(s.data, out);
        tiff_size = static_cast<double>(tiff_raw_strip(out).size());
        std::printf(" %.0f |", tiff_size);
#endif
        size_t sizes[lzw_level_max + 1] = {};
        size_t smallest = SIZE_MAX;
        for (int level = lzw_level_min; level <= lzw_level_max; level++) {
            sizes[level] = encode_to_memory(s.data, level).size();
            smallest = std::min(smallest, sizes[level]);
            std::printf(" %zu |", sizes[level]);
        }
        if (tiff_size > 0)
            std::printf(" %.4f |", sizes[lzw_level_default] / tiff_size);
        else
            std::printf(" - |");
        std::printf(" %.4f |\n", static_cast<double>(sizes[lzw_level_max]) / smallest);
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && std::strcmp(argv[1], "--peak-rss-probe") == 0)
        return peak_rss_probe(argv[2], argv[3], argv[4]);
    if (argc == 4 && std::strcmp(argv[1], "--restore-probe") == 0)
        return restore_probe(argv[2], argv[3]);
    if (argc == 4 && std::strcmp(argv[1], "--write-probe") == 0)
        return write_probe(argv[2], argv[3]);
    size_t size_mib = 24, deepest_mb = 100;
    std::string what = "all";
    bool keep = false;  // leave the code files behind, e.g. for profiling
    std::string only;   // comma-separated inputs (text,binary,image,runs,random,deepest)
    std::vector<int> levels = {1, lzw_level_default, lzw_level_max};
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--size" && i + 1 < argc)
            size_mib = std::strtoul(argv[++i], nullptr, 10);
        else if (arg == "--deepest-mb" && i + 1 < argc)
            deepest_mb = std::strtoul(argv[++i], nullptr, 10);
        else if (arg == "--rounds" && i + 1 < argc)
            rounds = std::atoi(argv[++i]);
        else if (arg == "--only" && i + 1 < argc)
            only = argv[++i];
        else if (arg == "--keep")
            keep = true;
        else if (arg == "--cpu-time")
            cpu_time = true;
        else if (arg == "--data" && i + 1 < argc)
            data_dir = argv[++i];
        else if (arg == "--levels" && i + 1 < argc) {
            levels.clear();
            for (const char *p = argv[++i]; *p != '\0'; p++)
                if (*p >= '1' && *p <= '9')
                    levels.push_back(*p - '0');
        } else if (arg == "decode" || arg == "memory" || arg == "encode" || arg == "small" ||
                   arg == "shapes" || arg == "sizes" || arg == "fresh" || arg == "overlap" ||
                   arg == "all")
            what = arg;
        else {
            std::fprintf(stderr,
                         "usage: decomprima_bench "
                         "[decode|memory|encode|small|shapes|sizes|fresh|overlap|all] "
                         "[--size MiB] [--deepest-mb MB] [--rounds N] "
                         "[--only text,binary,image,runs,random,deepest,man,python,elf,gz] "
                         "[--levels 1,6,9] [--cpu-time] [--data DIR] [--keep]\n");
            return 64;
        }
    }
    char pattern[] = "/tmp/decomprima-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("decomprima_bench: mkdtemp");
        return 1;
    }
    work_dir = pattern;
    int status = 0;
    try {
        auto pick = [&](std::vector<corpus_file> &files) {
            if (!only.empty())
                files.erase(std::remove_if(files.begin(), files.end(),
                                           [&](const corpus_file &f) {
                                               return only.find(f.name) == std::string::npos;
                                           }),
                            files.end());
        };
        if (what == "small" || what == "all")
            bench_small_files();
        if (what == "shapes")
            bench_shapes(256 << 10);
        if (what == "sizes" || what == "all")
            bench_sizes();
        std::vector<corpus_file> corpus;
        if (what != "small" && what != "shapes" && what != "sizes") {
            corpus = make_corpus(size_mib << 20);
            pick(corpus);
            std::printf("Corpus: %zu MiB per input; files in %s\n", size_mib, work_dir.c_str());
        }
        if (what == "fresh" || what == "all")
            bench_fresh_processes(corpus);
        if (what == "overlap" || what == "all")
            bench_runs_model(corpus);
        if (what == "memory") {
#ifdef HAVE_LIBTIFF
            bench_decode_in_memory(corpus);
#else
            throw std::runtime_error("the in-memory comparison needs libtiff");
#endif
        } else if (what == "decode" || what == "all") {
            bench_decode(corpus);
#ifdef HAVE_LIBTIFF
            bench_decode_in_memory(corpus);
#endif
            if (only.empty() || only.find("deepest") != std::string::npos)
                bench_deepest(deepest_mb * 1000000);
        }
        if (what == "encode" || what == "all") {
            bench_encode(corpus, levels);
            // The encoder is also measured on files it was not tuned on.
            std::vector<size_t> files_used;
            std::vector<corpus_file> system = make_system_corpus(size_mib << 20, &files_used);
            std::printf("\nSecond corpus, from this machine's files:");
            for (size_t k = 0; k < system.size(); k++)
                std::printf(" %s %.1f MB (%zu files)%s", system[k].name.c_str(),
                            system[k].data.size() / 1e6, files_used[k],
                            k + 1 < system.size() ? "," : "\n");
            pick(system);
            bench_encode(system, levels);
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "decomprima_bench: %s\n", e.what());
        status = 1;
    }
    if (keep) {
        std::printf("Files kept in %s\n", work_dir.c_str());
    } else {
        std::error_code error;
        std::filesystem::remove_all(work_dir, error);
        if (error)
            std::fprintf(stderr, "decomprima_bench: could not remove %s: %s\n", work_dir.c_str(),
                         error.message().c_str());
    }
    return status;
}
