// Hexadecimal text to bytes.
#include "md5.h"

namespace {

const unsigned char not_a_digit = 0xff;

// The value of every byte as a hexadecimal digit. Indexed by unsigned char,
// so bytes at or above 0x80 stay non-digits where char is signed; a table
// keeps the decoding free of branches that random text would mispredict.
struct DigitValues {
    unsigned char of[256];
};

constexpr DigitValues make_digit_values()
{
    DigitValues values{};
    for (int c = 0; c < 256; ++c)
        values.of[c] = not_a_digit;
    for (int c = '0'; c <= '9'; ++c)
        values.of[c] = static_cast<unsigned char>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) {
        values.of[c] = static_cast<unsigned char>(c - 'a' + 10);
        values.of[c - 'a' + 'A'] = static_cast<unsigned char>(c - 'a' + 10);
    }
    return values;
}

constexpr DigitValues digit_values = make_digit_values();

unsigned char digit_value(char c)
{
    return digit_values.of[static_cast<unsigned char>(c)];
}

} // namespace

int hex2bin(unsigned char* buf, unsigned int len, const char* hex)
{
    for (unsigned int i = 0; i < len; ++i, hex += 2) {
        // The second character is read only once the first is a digit, so
        // nothing past a terminating NUL is ever touched.
        const unsigned char high = digit_value(hex[0]);
        if (high == not_a_digit)
            return -1;
        const unsigned char low = digit_value(hex[1]);
        if (low == not_a_digit)
            return -1;
        buf[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return 0;
}
