// The pseudo-random bytes of the generated inputs (the benchmark's corpus,
// the shapes): splitmix64, small, fast and the same on every machine.
#ifndef DECOMPRIMA_SPLITMIX_H
#define DECOMPRIMA_SPLITMIX_H

#include <cstdint>

struct rng {
    uint64_t state;
    uint64_t next()
    {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint8_t byte() { return static_cast<uint8_t>(next() >> 56); }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
    double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
};

#endif
