// Inputs of the shapes that decide where an LZW encoder should start a
// fresh table, made on the fly and the same on every machine: periodic
// noise, rasters, text with incompressible holes, files that change kind,
// small files, runs and random bytes. The round-trip tests and the
// benchmark use this one table.
#ifndef DECOMPRIMA_SHAPES_H
#define DECOMPRIMA_SHAPES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct shape {
    std::string name;
    std::vector<uint8_t> data;
};

// Each shape at about size bytes, except the small files, whose size is
// in their name (those above size are left out).
std::vector<shape> make_shapes(size_t size);

#endif
