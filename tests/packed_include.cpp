// Must not compile: under a packing of 1 the caller would see a 105-byte
// context, and finalize() would write past the caller's object.
#pragma pack(push, 1)
#include "md5.h"
#pragma pack(pop)

int main()
{
    MD5 context;
    context.finalize();
}
