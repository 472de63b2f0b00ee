// The random numbers behind every tiny model: the same bytes on every run
// and every machine, so tests may compare against fixed files.
#pragma once

#include <cmath>
#include <cstdint>

// splitmix64: the same bytes on every run and every machine.
struct Rng {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // Roughly normal: sum of four uniforms, centred, unit variance.
    float normal() {
        double acc = 0;
        for (int i = 0; i < 4; i++) acc += (next() >> 11) * (1.0 / 9007199254740992.0);
        return (float)((acc - 2.0) * std::sqrt(3.0));
    }
};
