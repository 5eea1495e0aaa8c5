// The digest's text form and the string conveniences.
#include <cstdio>
#include <ostream>

#include "md5.h"

std::string MD5::hexdigest() const
{
    if (!finalized)
        return std::string();
    char text[33];
    for (int i = 0; i < 16; ++i)
        std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return std::string(text, 32);
}

std::ostream& operator<<(std::ostream& out, MD5 md5)
{
    return out << md5.hexdigest();
}

std::string md5(const std::string text)
{
    return MD5(text).hexdigest();
}
