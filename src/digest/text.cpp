// The digest's text form and the string conveniences.
#include <ostream>

#include "md5.h"

std::string MD5::hexdigest() const
{
    if (!finalized)
        return std::string();
    static const char digits[] = "0123456789abcdef";
    char text[32];
    for (int i = 0; i < 16; ++i) {
        text[2 * i] = digits[digest[i] >> 4];
        text[2 * i + 1] = digits[digest[i] & 15];
    }
    return std::string(text, sizeof text);
}

std::ostream& operator<<(std::ostream& out, MD5 md5)
{
    return out << md5.hexdigest();
}

std::string md5(const std::string text)
{
    return MD5(text).hexdigest();
}
