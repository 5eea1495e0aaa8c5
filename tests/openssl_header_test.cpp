// The library's header and OpenSSL's <openssl/md5.h> in one file. OpenSSL
// declares a function MD5(), which hides the class's plain name, so a program
// that uses both names the class `class MD5`. Built twice, with the headers
// in either order (OPENSSL_HEADER_FIRST 1 or 0).
#define OPENSSL_SUPPRESS_DEPRECATED // MD5() is the point here
#if OPENSSL_HEADER_FIRST
#include <openssl/md5.h>
#include "md5.h"
#define ORDER OpenSslFirst
#else
#include "md5.h"
#include <openssl/md5.h>
#define ORDER LibraryFirst
#endif

#include <gtest/gtest.h>

#include <cstring>

TEST(BesideOpenSslHeader, ORDER)
{
    const unsigned char text[] = "abc";
    class MD5 context;
    context.update(text, 3);
    unsigned char theirs[MD5_DIGEST_LENGTH];
    MD5(text, 3, theirs);
    EXPECT_EQ(0, std::memcmp(context.finalize().bytes(), theirs, sizeof theirs));
    EXPECT_EQ(md5("abc"), "900150983cd24fb0d6963f7d28e17f72");
}
