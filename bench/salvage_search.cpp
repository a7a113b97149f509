// How often the salvage search's test passes by chance, and how fast the
// search goes over a long damaged stretch: the test at every bit of random
// bytes and of the code files given (decomprima_bench --keep leaves some),
// stage by stage. A code file's own generations are counted apart; every
// other offset the test accepts is a false start.
//
// usage: salvage_search [--random MiB] [CODE_FILE...]
#include "salvage.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

void count(const char *name, const std::vector<uint8_t> &data)
{
    salvage_search_counts c;
    auto start = std::chrono::steady_clock::now();
    salvage_count_openings(data.data(), data.size(), &c);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf(
        "| %s | %llu | %llu | %llu | %llu | %llu | %llu | %.0f |\n", name,
        static_cast<unsigned long long>(c.offsets), static_cast<unsigned long long>(c.pattern),
        static_cast<unsigned long long>(c.literal), static_cast<unsigned long long>(c.closed),
        static_cast<unsigned long long>(c.accepted - c.own), static_cast<unsigned long long>(c.own),
        c.offsets / seconds / 1e6);
}

}  // namespace

int main(int argc, char **argv)
{
    size_t random_mib = 64;
    std::vector<std::string> files;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--random" && i + 1 < argc)
            random_mib = std::strtoul(argv[++i], nullptr, 10);
        else
            files.push_back(arg);
    }
    std::printf(
        "| input | bits tried | 9 bits read 256 | then a literal | then closed | "
        "false starts | own generations | Mbit/s |\n|---|---|---|---|---|---|---|---|\n");
    if (random_mib > 0) {
        std::vector<uint8_t> data(random_mib << 20);
        std::mt19937_64 random(2026);
        for (size_t i = 0; i < data.size(); i += 8) {
            uint64_t v = random();
            for (size_t k = 0; k < 8; k++)
                data[i + k] = static_cast<uint8_t>(v >> (8 * k));
        }
        count(("random bytes, " + std::to_string(random_mib) + " MiB").c_str(), data);
    }
    for (const std::string &file : files) {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "salvage_search: cannot read '%s'\n", file.c_str());
            return 1;
        }
        std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
        count(file.substr(file.find_last_of('/') + 1).c_str(), data);
    }
    return 0;
}
