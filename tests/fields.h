// A context's fields, read and written through the binary layout that
// callers compile against.
#ifndef MD5_TESTS_FIELDS_H
#define MD5_TESTS_FIELDS_H

#include <cstdint>
#include <cstring>

#include "md5.h"

struct Fields {
    unsigned char digest[16];
    bool finalized;
    unsigned char buffer[64];
    std::uint32_t count[2];
    std::uint32_t state[4];
};
static_assert(sizeof(Fields) == sizeof(MD5), "mirror of MD5's layout");

inline Fields fields_of(const MD5& context)
{
    Fields fields;
    std::memcpy(&fields, &context, sizeof fields);
    return fields;
}

inline void set_fields(MD5& context, const Fields& fields)
{
    std::memcpy(&context, &fields, sizeof fields);
}

#endif
