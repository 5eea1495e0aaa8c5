// The output operator behaves as an ordinary formatted string insertion.
#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>

#include "md5.h"

namespace {

const char abc_digest[] = "900150983cd24fb0d6963f7d28e17f72";

// The digest has 32 characters, so a width of 36 adds four fill characters and 34 adds two. The
// insertion resets the width, which is why the '|' and the second digest come out unpadded.
TEST(OutputOperator, HonoursWidthFillAndAdjustment)
{
    std::ostringstream right;
    right << std::setw(36) << std::setfill('*') << MD5("abc") << '|' << MD5("abc");
    EXPECT_EQ(right.str(), std::string("****") + abc_digest + "|" + abc_digest);

    std::ostringstream left;
    left << std::left << std::setw(34) << std::setfill('.') << MD5("abc") << '|';
    EXPECT_EQ(left.str(), std::string(abc_digest) + "..|");
}

TEST(OutputOperator, OpenContextInsertsTheEmptyString)
{
    MD5 open;
    open.update("abc", 3);

    std::ostringstream plain;
    plain << open;
    EXPECT_EQ(plain.str(), "");

    std::ostringstream padded;
    // The empty text is still inserted as a string, so the width applies and yields five fill
    // characters.
    padded << std::setw(5) << std::setfill('-') << open;
    EXPECT_EQ(padded.str(), "-----");

    // The operator works on a copy: the caller's context is still open.
    EXPECT_EQ(open.finalize().hexdigest(), abc_digest);
}

// With failbit set beforehand, the string insertion writes nothing, and the operator still returns
// the caller's stream.
TEST(OutputOperator, FailedStreamIsLeftAlone)
{
    std::ostringstream out;
    out.setstate(std::ios::failbit);
    std::ostream& returned = out << MD5("abc");
    EXPECT_EQ(&returned, &out);
    EXPECT_EQ(out.str(), "");
    EXPECT_TRUE(out.fail());
}

} // namespace
