// Fuzzes the digest context against OpenSSL. The input is
//   [n] [n control bytes] [message]
// and each control byte either feeds the next piece of the message (its size
// and update form chosen by the byte, empty and null pieces included) or
// takes a lifecycle step: finalize (then a second finalize and an update
// after it, which must change neither the digest nor hexdigest), or init,
// which starts a new message at the current position.
// Copies of the context take every step too, through update_many and
// finalize_many, all in one call, and must stay equal to it: there are more
// of them than one register of lanes holds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "md5.h"
#include "oracle.h"

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t control_size = std::min<std::size_t>(data[0] % 64, size - 1);
    const std::uint8_t* control = data + 1;
    const unsigned char* message = data + 1 + control_size;
    const std::size_t message_size = size - 1 - control_size;

    MD5 context;
    std::vector<MD5> copies(17);
    const auto require_copies_equal = [&] {
        for (const MD5& copy : copies)
            require(copy.hexdigest() == context.hexdigest());
    };
    std::size_t start = 0; // where the current message began
    std::size_t fed = 0;
    bool final = false;
    std::string final_digest;

    const auto feed = [&](std::size_t length, bool as_chars) {
        length = std::min(length, message_size - fed);
        const unsigned char* piece = length == 0 && as_chars ? nullptr : message + fed;
        if (as_chars)
            context.update(reinterpret_cast<const char*>(piece), static_cast<MD5::size_type>(length));
        else
            context.update(piece, static_cast<MD5::size_type>(length));
        std::vector<MD5::Piece> pieces;
        for (MD5& copy : copies)
            pieces.push_back({&copy, piece, static_cast<MD5::size_type>(length)});
        MD5::update_many(pieces.data(), static_cast<unsigned>(pieces.size()));
        require_copies_equal();
        fed += length;
        // Updating a final context leaves its result alone.
        require(context.hexdigest() == (final ? final_digest : std::string()));
    };

    for (std::size_t i = 0; i < control_size; ++i) {
        const std::uint8_t c = control[i];
        switch (c >> 6) {
        case 0:
        case 1:
            feed(c & 0x3f, (c & 0x40) != 0);
            break;
        case 2:
            feed(std::size_t(c & 0x3f) * 37, (c & 1) != 0);
            break;
        default:
            if (c & 1) {
                context.init();
                for (MD5& copy : copies)
                    copy.init();
                require(context.hexdigest().empty());
                start = fed;
                final = false;
            } else if (!final) {
                context.finalize();
                std::vector<MD5*> pointers;
                for (MD5& copy : copies)
                    pointers.push_back(&copy);
                pointers.push_back(&copies[c % copies.size()]); // listed twice
                MD5::finalize_many(pointers.data(), static_cast<unsigned>(pointers.size()));
                require_copies_equal();
                final_digest = oracle_md5(message + start, fed - start);
                require(context.hexdigest() == final_digest);
                final = true;
                MD5 copy = context;
                require(&copy.finalize() == &copy);
                require(copy.hexdigest() == final_digest);
            }
            break;
        }
    }

    feed(message_size - fed, false);
    if (!final) {
        require(context.finalize().hexdigest() == oracle_md5(message + start, fed - start));
        if (start == 0)
            require(md5(std::string(message, message + message_size)) == context.hexdigest());
    }
    return 0;
}
