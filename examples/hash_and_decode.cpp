// The library's calls as an application makes them: a string whole, a
// message in pieces, each command-line argument as its own message hashed
// side by side with the others, and bytes decoded from hex text.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

#include <md5.h>

int main(int argc, char** argv)
{
    // A whole string in one call.
    std::cout << md5("The quick brown fox jumps over the lazy dog") << '\n';

    // A message that arrives in pieces: the context is a plain value on the stack.
    MD5 context;
    const char* const parts[] = {"The quick brown fox ", "jumps over ", "the lazy dog"};
    for (const char* part : parts)
        context.update(part, static_cast<MD5::size_type>(std::strlen(part)));
    context.finalize();
    std::cout << context.hexdigest() << '\n';

    // Each argument as its own message, all of them hashed side by side.
    std::vector<MD5> contexts(argc > 1 ? static_cast<std::size_t>(argc - 1) : 0);
    std::vector<MD5::Piece> pieces;
    std::vector<MD5*> ends;
    for (std::size_t i = 0; i < contexts.size(); ++i) {
        const char* const text = argv[i + 1];
        pieces.push_back({&contexts[i], reinterpret_cast<const unsigned char*>(text),
                          static_cast<MD5::size_type>(std::strlen(text))});
        ends.push_back(&contexts[i]);
    }
    MD5::update_many(pieces.data(), static_cast<unsigned>(pieces.size()));
    MD5::finalize_many(ends.data(), static_cast<unsigned>(ends.size()));
    for (std::size_t i = 0; i < contexts.size(); ++i)
        std::cout << contexts[i] << "  " << argv[i + 1] << '\n';

    // 16 bytes from their hex text: 0, or -1 at the first pair that is not hex.
    unsigned char bytes[16];
    if (hex2bin(bytes, sizeof bytes, "000102030405060708090a0b0c0d0e0f") != 0)
        return 1;
    std::printf("the 16th byte is %02x\n", bytes[15]);
    return 0;
}
