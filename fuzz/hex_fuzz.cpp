// Fuzzes hex2bin against a plainly written model of its reading rules. The
// input is [4 bytes: len] [text]; the text, NUL-terminated when it holds
// fewer than 2 * len characters, ends at the last readable byte of a page,
// and buf ends at the last writable one, so any read or write out of bounds
// crashes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "md5.h"
#include "test_data.h"

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

int model_hex2bin(unsigned char* buf, unsigned int len, const char* hex)
{
    for (unsigned int i = 0; i < len; ++i) {
        const int high = model_digit(hex[2 * i]);
        if (high < 0)
            return -1;
        const int low = model_digit(hex[2 * i + 1]);
        if (low < 0)
            return -1;
        buf[i] = static_cast<unsigned char>(high * 16 + low);
    }
    return 0;
}

// A readable and writable area followed by an inaccessible page.
class GuardedArea {
public:
    static const std::size_t area_size = 64 * 1024;

    GuardedArea()
    {
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        void* mapped = mmap(nullptr, area_size + page_, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        require(mapped != MAP_FAILED);
        base_ = static_cast<char*>(mapped);
        require(mprotect(base_ + area_size, page_, PROT_NONE) == 0);
    }

    // The last `size` bytes before the guard page.
    char* tail(std::size_t size) { return base_ + area_size - size; }

private:
    std::size_t page_;
    char* base_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static GuardedArea text_area, buf_area;
    if (size < 4)
        return 0;
    std::uint32_t raw_len;
    std::memcpy(&raw_len, data, 4);
    const std::size_t text_size = std::min<std::size_t>(size - 4, GuardedArea::area_size / 2 - 1);
    const unsigned int len = raw_len % static_cast<unsigned int>(text_size / 2 + 2);

    // A text shorter than 2 * len characters needs its terminator.
    const bool terminated = text_size < 2 * std::size_t(len);
    char* text = text_area.tail(text_size + (terminated ? 1 : 0));
    std::memcpy(text, data + 4, text_size);
    if (terminated)
        text[text_size] = '\0';

    unsigned char* buf = reinterpret_cast<unsigned char*>(buf_area.tail(len));
    std::memset(buf, 0xa5, len);
    std::vector<unsigned char> expected(len, 0xa5);
    const int expected_result = model_hex2bin(expected.data(), len, text);

    require(hex2bin(buf, len, text) == expected_result);
    require(len == 0 || std::memcmp(buf, expected.data(), len) == 0);
    return 0;
}
