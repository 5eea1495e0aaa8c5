// The library's calls as an application makes them: a string whole, a
// message in pieces, many messages at once, and a hex key decoded.
#include <cstdio>
#include <cstring>
#include <iostream>

#include <md5.h>

int main(int argc, char** argv)
{
    // A whole string.
    std::cout << md5("The quick brown fox jumps over the lazy dog") << '\n';

    // A message that arrives in pieces: the context lives on the stack.
    MD5 context;
    const char* const parts[] = {"The quick brown fox ", "jumps over ", "the lazy dog"};
    for (const char* part : parts)
        context.update(part, static_cast<MD5::size_type>(std::strlen(part)));
    std::cout << context.finalize().hexdigest() << '\n';

    // Each command-line argument as its own message, all hashed side by side.
    const unsigned count = argc > 1 ? static_cast<unsigned>(argc - 1) : 0;
    MD5 contexts[16];
    MD5::Piece pieces[16];
    MD5* ends[16];
    const unsigned used = count < 16 ? count : 16;
    for (unsigned i = 0; i < used; ++i) {
        pieces[i] = {&contexts[i], reinterpret_cast<const unsigned char*>(argv[i + 1]),
                     static_cast<MD5::size_type>(std::strlen(argv[i + 1]))};
        ends[i] = &contexts[i];
    }
    MD5::update_many(pieces, used);
    MD5::finalize_many(ends, used);
    for (unsigned i = 0; i < used; ++i)
        std::cout << contexts[i] << "  " << argv[i + 1] << '\n';

    // A 16-byte key from its hex text; -1 at the first pair that is not hex.
    unsigned char key[16];
    if (hex2bin(key, sizeof key, "000102030405060708090a0b0c0d0e0f") != 0)
        return 1;
    std::printf("key ends in %02x\n", key[15]);
    return 0;
}
