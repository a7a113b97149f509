// Whether salvage's report is a true map of what to distrust: inputs of
// the corpus encoded by decomprima-encode (with its checksum trailer),
// damaged in every way a file gets damaged, then salvaged by the tool.
// For each case it compares the restored bytes with the input and counts
// the wrong ones that lie outside every stretch the report names suspect
// (there should be none), the correct ones it names suspect (the price of
// the map), and runs whose summary does not agree with the exit status.
//
// A restored byte is right when it lies in a run that stands, in order,
// in the input; bytes skipped by salvage are missing, not wrong. The
// bytes outside the named stretches must each be such a run as a whole;
// inside a stretch, the bytes that match the input between the runs
// around it, read forward with re-anchoring, count as correct.
//
// usage: salvage_map TOOLS_DIR [--size KiB] [--cases N] [--level N] [--only bit,zero,...]
#include "corpus.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

std::string tools;
std::string work;

bytes read_all(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_all(const std::string &path, const bytes &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

int run(const std::string &command)
{
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The damages: each takes a sound code file (with its trailer) and a
// random source, and damages it once.
struct damage {
    const char *name;
    const char *what;
    void (*apply)(bytes &, std::mt19937_64 &);
};

size_t at(std::mt19937_64 &random, size_t size) { return random() % size; }

const damage damages[] = {
    {"bit", "one bit flipped",
     [](bytes &f, std::mt19937_64 &r) { f[at(r, f.size())] ^= 1u << (r() % 8); }},
    {"byte", "one byte changed",
     [](bytes &f, std::mt19937_64 &r) { f[at(r, f.size())] ^= 1 + r() % 255; }},
    {"bytes10", "ten bytes changed, anywhere",
     [](bytes &f, std::mt19937_64 &r) {
         for (int i = 0; i < 10; i++)
             f[at(r, f.size())] ^= 1 + r() % 255;
     }},
    {"run", "16 to 256 bytes overwritten with random bytes",
     [](bytes &f, std::mt19937_64 &r) {
         size_t n = 16 + r() % 241, p = at(r, f.size() - n);
         for (size_t i = 0; i < n; i++)
             f[p + i] = static_cast<uint8_t>(r());
     }},
    {"zero", "4 KiB zeroed",
     [](bytes &f, std::mt19937_64 &r) {
         size_t p = at(r, f.size() - 4096);
         std::fill(f.begin() + p, f.begin() + p + 4096, 0);
     }},
    {"zero64", "64 KiB zeroed",
     [](bytes &f, std::mt19937_64 &r) {
         size_t n = std::min<size_t>(65536, f.size() / 2), p = at(r, f.size() - n);
         std::fill(f.begin() + p, f.begin() + p + n, 0);
     }},
    {"cut", "cut short anywhere",
     [](bytes &f, std::mt19937_64 &r) { f.resize(1 + at(r, f.size() - 1)); }},
    {"insert", "1 to 16 random bytes inserted",
     [](bytes &f, std::mt19937_64 &r) {
         size_t n = 1 + r() % 16, p = at(r, f.size());
         bytes in(n);
         for (auto &b : in)
             b = static_cast<uint8_t>(r());
         f.insert(f.begin() + p, in.begin(), in.end());
     }},
    {"delete", "1 to 16 bytes deleted",
     [](bytes &f, std::mt19937_64 &r) {
         size_t n = 1 + r() % 16, p = at(r, f.size() - n);
         f.erase(f.begin() + p, f.begin() + p + n);
     }},
    {"append", "1 to 64 random bytes appended",
     [](bytes &f, std::mt19937_64 &r) {
         size_t n = 1 + r() % 64;
         for (size_t i = 0; i < n; i++)
             f.push_back(static_cast<uint8_t>(r()));
     }},
};

// What the report names: suspect ranges [from, to) and the offsets where
// bytes are missing, in restored bytes.
struct report_map {
    std::vector<std::pair<uint64_t, uint64_t>> suspect;
    std::vector<uint64_t> missing;
    bool summary_clean = false;       // "no damage found"
    bool summary_damage = false;      // "of them suspect"
    bool checksum_line = false;       // the tool's "damaged code file"
    bool others_unconfirmed = false;  // the summary vouches for no other byte
};

report_map parse(const std::string &text)
{
    report_map m;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        unsigned long long a, b;
        size_t p = line.find("restored bytes ");
        while (p != std::string::npos) {
            if (std::sscanf(line.c_str() + p, "restored bytes %llu to %llu suspect", &a, &b) == 2)
                m.suspect.push_back({a, b + 1});
            p = line.find("restored bytes ", p + 1);
        }
        p = line.find("missing at offset ");
        if (p != std::string::npos &&
            std::sscanf(line.c_str() + p, "missing at offset %llu", &a) == 1)
            m.missing.push_back(a);
        if (line.find("no damage found") != std::string::npos)
            m.summary_clean = true;
        if (line.find("of them suspect") != std::string::npos)
            m.summary_damage = true;
        if (line.find("damaged code file") != std::string::npos)
            m.checksum_line = true;
        if (line.find("confirms the other bytes") != std::string::npos ||
            line.find("cannot confirm the other bytes") != std::string::npos)
            m.others_unconfirmed = true;
    }
    return m;
}

// Wrong bytes of restored[from, to) read forward against input[pos, end),
// re-anchoring after each mismatch on the next 32 bytes, looked for near
// pos (a wrong string is no longer than a table's longest, so the input
// goes on close by; far away, repeated content would be found by
// chance); moves pos.
uint64_t wrong_in(const bytes &restored, uint64_t from, uint64_t to, const bytes &input,
                  uint64_t &pos, uint64_t end)
{
    constexpr uint64_t anchor = 32, ahead = 1 << 16, behind = 1 << 12;
    uint64_t wrong = 0;
    const uint64_t floor = pos;
    for (uint64_t i = from; i < to;) {
        if (pos < end && restored[i] == input[pos]) {
            i++;
            pos++;
            continue;
        }
        const uint64_t k = std::min(anchor, to - i);
        auto find = [&](uint64_t f, uint64_t t) -> const void * {
            return k >= 8 && f + k <= t ? memmem(input.data() + f, t - f, restored.data() + i, k)
                                        : nullptr;
        };
        const void *found = find(pos, std::min(end, pos + ahead));
        if (found == nullptr) {
            const uint64_t back = std::max(floor, pos > behind ? pos - behind : 0);
            found = find(back, std::min(end, pos + k - 1));
        }
        if (found != nullptr) {
            uint64_t at = static_cast<uint64_t>(static_cast<const uint8_t *>(found) - input.data());
            if (at != pos) {
                pos = at;
                continue;
            }
        }
        wrong++;
        i++;
    }
    return wrong;
}

// Where restored[from, to) stands in input from pos on: the whole run, or
// else its first or last 64 bytes; input.size() when nowhere.
uint64_t locate(const bytes &restored, uint64_t from, uint64_t to, const bytes &input, uint64_t pos)
{
    auto find = [&](uint64_t f, uint64_t t) -> uint64_t {
        const void *found =
            memmem(input.data() + pos, input.size() - pos, restored.data() + f, t - f);
        return found == nullptr
                   ? input.size()
                   : static_cast<uint64_t>(static_cast<const uint8_t *>(found) - input.data());
    };
    uint64_t at = find(from, to);
    if (at < input.size() || to - from <= 64)
        return at;
    at = find(from, from + 64);
    if (at < input.size())
        return at;
    at = find(to - 64, to);
    return at < input.size() && at >= to - from - 64 ? at - (to - from - 64) : input.size();
}

struct tally {
    uint64_t cases = 0, restored = 0, wrong = 0, wrong_unconfirmed = 0, wrong_unnamed = 0,
             suspect = 0, correct_suspect = 0, disagree = 0, cases_unnamed = 0;
    void add(const tally &t)
    {
        cases += t.cases;
        restored += t.restored;
        wrong += t.wrong;
        wrong_unconfirmed += t.wrong_unconfirmed;
        wrong_unnamed += t.wrong_unnamed;
        suspect += t.suspect;
        correct_suspect += t.correct_suspect;
        disagree += t.disagree;
        cases_unnamed += t.cases_unnamed;
    }
};

// One damaged code file, salvaged and measured.
tally measure(const bytes &input, const bytes &code_file, const char *label)
{
    tally t;
    t.cases = 1;
    const std::string code = work + "/damaged.lzw", out = work + "/restored",
                      err = work + "/report";
    write_all(code, code_file);
    int status =
        run("'" + tools + "/decomprima' -f --salvage '" + code + "' '" + out + "' 2>'" + err + "'");
    const bytes restored = read_all(out);
    const bytes report_bytes = read_all(err);
    const report_map m = parse(std::string(report_bytes.begin(), report_bytes.end()));

    // The summary agrees with the exit status.
    bool agrees = (status == 0 && m.summary_clean && !m.summary_damage && !m.checksum_line) ||
                  (status == 6 && m.summary_damage && m.checksum_line) ||
                  (status == 7 && m.summary_damage && !m.checksum_line);
    if (!agrees) {
        t.disagree = 1;
        std::fprintf(stderr, "salvage_map: %s: status %d, report:\n%s", label, status,
                     std::string(report_bytes.begin(), report_bytes.end()).c_str());
    }

    // The restored file cut into the runs the report trusts and the
    // stretches it names, in order.
    struct piece {
        uint64_t from, to;
        bool named;
    };
    std::vector<uint64_t> cuts{0, restored.size()};
    for (auto &s : m.suspect) {
        cuts.push_back(std::min<uint64_t>(s.first, restored.size()));
        cuts.push_back(std::min<uint64_t>(s.second, restored.size()));
    }
    for (uint64_t x : m.missing)
        cuts.push_back(std::min<uint64_t>(x, restored.size()));
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    std::vector<piece> pieces;
    for (size_t i = 0; i + 1 < cuts.size(); i++) {
        bool named = false;
        for (auto &s : m.suspect)
            named = named || (cuts[i] >= s.first && cuts[i] < s.second);
        pieces.push_back({cuts[i], cuts[i + 1], named});
    }

    // Each trusted run in order where it stands in the input; a named
    // stretch read against the input between the runs around it.
    uint64_t pos = 0;
    for (size_t i = 0; i < pieces.size(); i++) {
        const piece &p = pieces[i];
        uint64_t size = p.to - p.from;
        t.restored += size;
        if (p.named) {
            t.suspect += size;
            // Up to where the next trusted run stands.
            uint64_t end = input.size();
            for (size_t j = i + 1; j < pieces.size(); j++) {
                if (!pieces[j].named) {
                    end = locate(restored, pieces[j].from, pieces[j].to, input, pos);
                    break;
                }
            }
            uint64_t wrong = wrong_in(restored, p.from, p.to, input, pos, end);
            t.wrong += wrong;
            t.correct_suspect += size - wrong;
            pos = std::max(pos, end);
            continue;
        }
        uint64_t found = locate(restored, p.from, p.to, input, pos);
        if (found < input.size())
            pos = found;
        uint64_t wrong = wrong_in(restored, p.from, p.to, input, pos, input.size());
        t.wrong += wrong;
        if (m.others_unconfirmed)
            t.wrong_unconfirmed += wrong;
        else
            t.wrong_unnamed += wrong;
    }
    if (t.wrong_unnamed > 0) {
        t.cases_unnamed = 1;
        std::fprintf(
            stderr, "salvage_map: %s: %" PRIu64 " wrong bytes outside the stretches named\n%s",
            label, t.wrong_unnamed, std::string(report_bytes.begin(), report_bytes.end()).c_str());
    }
    return t;
}

std::string percent(uint64_t part, uint64_t whole)
{
    if (whole == 0)
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %%", 100.0 * static_cast<double>(part) / whole);
    return text;
}

void row(const char *name, const tally &t)
{
    std::printf("| %s | %" PRIu64 " | %" PRIu64 " | %s | %s | %" PRIu64 " | %s | %s | %" PRIu64
                " |\n",
                name, t.cases, t.wrong,
                percent(t.wrong - t.wrong_unconfirmed - t.wrong_unnamed, t.wrong).c_str(),
                percent(t.wrong_unconfirmed, t.wrong).c_str(), t.wrong_unnamed,
                percent(t.suspect, t.restored).c_str(),
                percent(t.correct_suspect, t.restored - t.wrong).c_str(), t.disagree);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(
            stderr,
            "usage: salvage_map TOOLS_DIR [--size KiB] [--cases N] [--level N] [--only D,...]\n");
        return 64;
    }
    tools = argv[1];
    size_t size = 512 << 10;
    int cases = 10;
    std::string only, level = "-6";
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--size")
            size = std::strtoull(argv[i + 1], nullptr, 10) << 10;
        else if (option == "--cases")
            cases = std::atoi(argv[i + 1]);
        else if (option == "--level")
            level = "-" + std::string(argv[i + 1]);
        else if (option == "--only")
            only = "," + std::string(argv[i + 1]) + ",";
    }
    char dir[] = "/tmp/salvage_map.XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return 1;
    work = dir;

    const struct {
        const char *name;
        bytes (*make)(size_t);
    } inputs[] = {{"text", make_text},
                  {"binary", make_binary},
                  {"image", make_image},
                  {"random", make_random}};
    std::vector<std::pair<bytes, bytes>> encoded;  // input, code file
    for (auto &in : inputs) {
        bytes data = in.make(size);
        write_all(work + "/input", data);
        if (run("'" + tools + "/decomprima-encode' -f " + level + " '" + work + "/input' '" + work +
                "/input.lzw'") != 0)
            return 1;
        encoded.push_back({data, read_all(work + "/input.lzw")});
    }

    std::printf(
        "| damage | cases | wrong bytes | in stretches named suspect | in bytes the summary leaves "
        "unconfirmed | elsewhere | restored bytes named suspect | correct bytes named suspect | "
        "summary against status |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    tally all;
    for (const damage &d : damages) {
        if (!only.empty() && only.find("," + std::string(d.name) + ",") == std::string::npos)
            continue;
        tally kind;
        for (size_t i = 0; i < encoded.size(); i++) {
            std::mt19937_64 random(0x5a1 + i * 1000 + (&d - damages));
            for (int c = 0; c < cases; c++) {
                bytes file = encoded[i].second;
                d.apply(file, random);
                char label[64];
                std::snprintf(label, sizeof label, "%s %s case %d", d.name, inputs[i].name, c);
                kind.add(measure(encoded[i].first, file, label));
            }
        }
        row(d.name, kind);
        all.add(kind);
    }
    row("all", all);
    run("rm -rf '" + work + "'");
    return all.wrong_unnamed > 0 || all.disagree > 0 ? 1 : 0;
}
