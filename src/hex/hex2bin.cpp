// Hexadecimal text to bytes.
#include "md5.h"

namespace {

const int not_a_digit = -1;

int digit_value(char c)
{
    // Through unsigned char, so that bytes at or above 0x80 stay non-digits
    // where char is signed.
    const unsigned u = static_cast<unsigned char>(c);
    if (u - '0' < 10)
        return static_cast<int>(u - '0');
    const unsigned letter = (u | 0x20) - 'a'; // folds 'A'-'F' onto 'a'-'f'
    if (letter < 6)
        return static_cast<int>(letter + 10);
    return not_a_digit;
}

} // namespace

int hex2bin(unsigned char* buf, unsigned int len, const char* hex)
{
    for (unsigned int i = 0; i < len; ++i, hex += 2) {
        // The second character is read only once the first is a digit, so
        // nothing past a terminating NUL is ever touched.
        const int high = digit_value(hex[0]);
        if (high == not_a_digit)
            return -1;
        const int low = digit_value(hex[1]);
        if (low == not_a_digit)
            return -1;
        buf[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return 0;
}
