/*
 * Makes seeded byte strings for test inputs and decodes single hex digits by character range.
 */
#include "test_data.h"

#include <random>

std::vector<unsigned char> random_bytes(std::size_t size, std::uint32_t seed)
{
    std::mt19937 generator(seed);
    std::vector<unsigned char> bytes(size);
    // Keeps the low 8 bits of one draw per byte.
    for (auto& byte : bytes)
        byte = static_cast<unsigned char>(generator());
    return bytes;
}

int model_digit(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
