// A program that uses the library as its users do: a known digest, one
// message at a time and several at once.
#include <cstring>
#include <iostream>

#include <md5.h>

int main()
{
    const std::string digest = md5("abc");
    std::cout << digest << '\n';

    MD5 contexts[3];
    const unsigned char text[] = "abc";
    const MD5::Piece pieces[] = {{&contexts[0], text, 3}, {&contexts[1], text, 3}, {&contexts[2], text, 3}};
    MD5::update_many(pieces, 3);
    MD5* const all[] = {&contexts[0], &contexts[1], &contexts[2]};
    MD5::finalize_many(all, 3);
    bool same = true;
    for (const MD5& context : contexts)
        same = same && context.hexdigest() == digest;
    return digest == "900150983cd24fb0d6963f7d28e17f72" && same ? 0 : 1;
}
