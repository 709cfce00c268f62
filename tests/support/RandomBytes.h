// Reproducible random bytes: incompressible test data from a seed.
#ifndef KNBT_TESTS_RANDOMBYTES_H
#define KNBT_TESTS_RANDOMBYTES_H

#include <cstddef>
#include <random>
#include <string>

namespace knbt::test {

inline std::string random_bytes(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = char(rng());
    return s;
}

} // namespace knbt::test

#endif
