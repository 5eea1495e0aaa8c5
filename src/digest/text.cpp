// The digest's text form and the string conveniences.
#include <ostream>

#include "hex_text.h"
#include "md5.h"

std::string MD5::hexdigest() const
{
    if (!finalized)
        return std::string();
    // Allocating before reading the digest lets the allocation run while the
    // compression function's chain is still finishing, right after finalize.
    std::string text(32, '\0');
    md5_detail::write_digest_hex(&text[0], digest);
    return text;
}

std::ostream& operator<<(std::ostream& out, MD5 md5)
{
    return out << md5.hexdigest();
}

std::string md5(const std::string text)
{
    return MD5(text).hexdigest();
}
