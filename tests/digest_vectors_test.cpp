// Known answers: the test suite of RFC 1321, appendix A.5.
#include <gtest/gtest.h>

#include <sstream>

#include "md5.h"

namespace {

struct KnownAnswer {
    const char* message;
    const char* digest;
};

// The lengths are 0, 1, 3, 14, 26, 62 and 80 bytes. With 62 the bit count no longer fits behind
// the message and takes a second block; with 80 one block completes during update() and 16 bytes
// wait.
const KnownAnswer rfc1321_suite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the message when it
// prints a parameter.
void PrintTo(const KnownAnswer& answer, std::ostream* out)
{
    *out << '"' << answer.message << '"';
}

class Rfc1321Suite : public testing::TestWithParam<KnownAnswer> {};

// The same answer is expected from md5(), the string constructor, update() with finalize(), and
// the output operator.
TEST_P(Rfc1321Suite, EveryEntryPointGivesTheKnownDigest)
{
    const std::string message = GetParam().message;
    const std::string expected = GetParam().digest;

    EXPECT_EQ(md5(message), expected);
    EXPECT_EQ(MD5(message).hexdigest(), expected);

    MD5 context;
    context.update(message.data(), static_cast<MD5::size_type>(message.size()));
    EXPECT_EQ(context.finalize().hexdigest(), expected);

    std::ostringstream out;
    out << MD5(message);
    EXPECT_EQ(out.str(), expected);
}

// Makes one test of each table entry; TEST_P alone only defines the body.
INSTANTIATE_TEST_SUITE_P(Digest, Rfc1321Suite, testing::ValuesIn(rfc1321_suite));

// Here update() is never called, so finalize() pads straight from the count of 0 that init() set.
TEST(Digest, EmptyMessageFromAFreshContext)
{
    MD5 context;
    EXPECT_EQ(context.finalize().hexdigest(), "d41d8cd98f00b204e9800998ecf8427e");
}

} // namespace
