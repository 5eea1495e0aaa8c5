// hex2bin: results, what it writes, and what it never reads.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "md5.h"
#include "test_data.h"

namespace {

// Every buffer whose bytes are checked for stray writes starts filled with this, so a byte still
// holding it counts as not written. Expected bytes must differ from it, or a missing write would
// pass: the two-position test can only expect values with a 7 as one digit, never 0xa5.
const unsigned char untouched = 0xa5;

struct Case {
    std::string text;
    unsigned int len;
    int result;
    std::vector<unsigned char> written; // the bytes expected at the start of buf
};

// A failing row keeps the bytes of the pairs before the bad one: "12 34" with len 3 gives 0x12,
// then fails on the pair " 3", so the remaining bytes stay as they were.
const Case cases[] = {
    {"", 0, 0, {}},
    {"zz", 0, 0, {}},
    {"00", 1, 0, {0x00}},
    {"0123456789abcdef", 8, 0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
    {"ABCDEF", 3, 0, {0xab, 0xcd, 0xef}},
    {"aBcD", 2, 0, {0xab, 0xcd}},
    {"ffFF0f", 3, 0, {0xff, 0xff, 0x0f}},
    {"abcdefXYZ", 2, 0, {0xab, 0xcd}},
    {"ab", 2, -1, {0xab}},
    {"abc", 2, -1, {0xab}},
    {"0x12", 2, -1, {}},
    {"12zz", 2, -1, {0x12}},
    {"12 34", 3, -1, {0x12}},
    {"1g", 1, -1, {}},
    {"g1", 1, -1, {}},
    {"-1", 1, -1, {}},
    {"+1", 1, -1, {}},
    // Bytes at or above 0x80 that a signed char would turn into digits.
    {"\xb0" "0", 1, -1, {}},
    {"0\xc1", 1, -1, {}},
    {"\xff\xff", 1, -1, {}},
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to show the parameter of
// a failing case.
void PrintTo(const Case& c, std::ostream* out)
{
    *out << testing::PrintToString(c.text) << " len " << c.len;
}

class Hex2BinTable : public testing::TestWithParam<Case> {};

TEST_P(Hex2BinTable, ResultAndWrittenBytes)
{
    const Case& c = GetParam();
    // The eight spare bytes reveal writes past len, and give the rows with len 0 something to
    // check.
    std::vector<unsigned char> buf(c.len + 8, untouched);
    EXPECT_EQ(hex2bin(buf.data(), c.len, c.text.c_str()), c.result);
    for (std::size_t i = 0; i < buf.size(); ++i) {
        const unsigned char expected = i < c.written.size() ? c.written[i] : untouched;
        EXPECT_EQ(buf[i], expected) << "buf[" << i << "]";
    }
}

INSTANTIATE_TEST_SUITE_P(Hex, Hex2BinTable, testing::ValuesIn(cases));

TEST(Hex2Bin, EveryByteValueIsClassifiedInBothPositions)
{
    // Zero is left out because it would end the string; StopsAtTheTerminator covers it.
    for (int c = 1; c < 256; ++c) {
        const int value = model_digit(c);
        // The other digit is a valid 7, so the outcome depends on c alone: 'a' gives 0xa7 as the
        // high digit and 0x7a as the low one.
        const char high[] = {static_cast<char>(c), '7', '\0'};
        const char low[] = {'7', static_cast<char>(c), '\0'};
        unsigned char buf[1] = {untouched};
        EXPECT_EQ(hex2bin(buf, 1, high), value < 0 ? -1 : 0) << "byte " << c;
        EXPECT_EQ(buf[0], value < 0 ? untouched : value * 16 + 7) << "byte " << c;
        buf[0] = untouched;
        EXPECT_EQ(hex2bin(buf, 1, low), value < 0 ? -1 : 0) << "byte " << c;
        EXPECT_EQ(buf[0], value < 0 ? untouched : 0x70 + value) << "byte " << c;
    }
}

// Text placed at the very end of a readable page, with an unreadable page
// after it: reading one byte more than allowed crashes the test.
class Hex2BinAtPageEnd : public testing::Test {
protected:
    void SetUp() override
    {
        page_size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        void* mapped = mmap(nullptr, 2 * page_size, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(mapped, MAP_FAILED);
        region = static_cast<char*>(mapped);
        ASSERT_EQ(mprotect(region + page_size, page_size, PROT_NONE), 0);
    }

    void TearDown() override { munmap(region, 2 * page_size); }

    // Copies the bytes of `text`, adding no terminator, to end at the page's end.
    const char* at_page_end(const std::string& text)
    {
        // The text must fit in one page. Each call overwrites the end of the same page, so a
        // pointer from an earlier call no longer has its own text behind it.
        char* start = region + page_size - text.size();
        std::memcpy(start, text.data(), text.size());
        return start;
    }

    std::size_t page_size = 0;
    char* region = nullptr;
};

TEST_F(Hex2BinAtPageEnd, ReadsExactlyTwiceLenCharacters)
{
    const std::string text = "00ff7Fa0C3";
    unsigned char buf[5];
    ASSERT_EQ(hex2bin(buf, 5, at_page_end(text)), 0);
    const unsigned char expected[5] = {0x00, 0xff, 0x7f, 0xa0, 0xc3};
    EXPECT_EQ(0, std::memcmp(buf, expected, 5));
}

TEST_F(Hex2BinAtPageEnd, StopsAtTheTerminator)
{
    const struct {
        std::string text; // ends with its terminator
        // Larger than the text can fill, so reading on past the terminator would run into the
        // unreadable page.
        unsigned int len;
        // In "abc" the pair "ab" is written, then 'c' meets the terminator as its low digit,
        // leaving one byte.
        std::size_t written;
    } cases[] = {
        {std::string("\0", 1), 4, 0},
        {std::string("ab\0", 3), 5, 1},
        {std::string("a\0", 2), 3, 0},
        {std::string("abc\0", 4), 100, 1},
    };
    for (const auto& c : cases) {
        std::vector<unsigned char> buf(c.len, untouched);
        EXPECT_EQ(hex2bin(buf.data(), c.len, at_page_end(c.text)), -1) << c.text.size();
        // Stays in range because written is below len in every row.
        EXPECT_EQ(buf[c.written], untouched);
    }
}

TEST_F(Hex2BinAtPageEnd, ZeroLengthReadsNothing)
{
    unsigned char buf[1] = {untouched};
    // The source pointer is the first unreadable byte, so even a single read would crash.
    EXPECT_EQ(hex2bin(buf, 0, region + page_size), 0);
    EXPECT_EQ(buf[0], untouched);
}

} // namespace
