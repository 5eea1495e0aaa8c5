// MD5 message digest (RFC 1321) and hexadecimal decoding.
//
// What MD5 is for, and not for: MD5 finds accidents, not attacks. Use it to
// check that data came through storage or a transfer unchanged, to find
// duplicates, and where a file format or protocol names it. Never use it
// against an adversary: anyone can make two different inputs with the same
// digest in seconds, so it must not protect signatures, certificates,
// passwords, message authentication or anything else someone may forge.
//
// The library keeps no state of its own: every MD5 context belongs to the
// caller, usually on the caller's stack. The layout of MD5 and the names
// below are the shared object's binary interface; they do not change.
//
// Thread rules: any number of threads may call the library at once, as long
// as each context is used by one thread at a time.
// Nothing here throws, except that building a returned std::string may throw
// std::bad_alloc when memory runs out.
#ifndef MD5_H
#define MD5_H

// The release this header belongs to, MAJOR.MINOR.PATCH: the major number
// changes only with the binary interface, and names the shared object
// (soname libmd5.so.MAJOR). The release is written in CMakeLists.txt's
// project(); these numbers repeat it so that this file stays the one public
// header, read from include/ as it is installed, and the build stops where
// they differ from project().
#define MD5_VERSION_MAJOR 1
#define MD5_VERSION_MINOR 0
#define MD5_VERSION_PATCH 0
#define MD5_VERSION_TEXT_(number) #number
#define MD5_VERSION_NUMBER_TEXT_(number) MD5_VERSION_TEXT_(number)
// "1.0.0", made from the three numbers above.
#define MD5_VERSION_STRING \
    MD5_VERSION_NUMBER_TEXT_(MD5_VERSION_MAJOR) "." MD5_VERSION_NUMBER_TEXT_(MD5_VERSION_MINOR) "." \
    MD5_VERSION_NUMBER_TEXT_(MD5_VERSION_PATCH)

#include <iosfwd>
#include <string>

// Everything the shared object does not name with MD5_API stays hidden.
#if defined(__GNUC__) || defined(__clang__)
#define MD5_API __attribute__((visibility("default")))
#else
#define MD5_API
#endif

// An MD5 digest context: init (or construct), update any number of times with
// pieces of any size, finalize once, then hexdigest as often as wanted.
// It is trivially copyable, allocates nothing and is 108 bytes in size.
class MD5_API MD5 {
public:
    // Byte counts are 32-bit on every build.
    typedef unsigned int size_type;

    // Starts a new, open message (same as init()).
    MD5();

    // Digests the whole of `text`, of any length, and leaves the context
    // finalized: hexdigest() then gives its digest.
    MD5(const std::string& text);

    // Starts a new message from any state. `digest` and `buffer` keep their
    // bytes, but hexdigest() is empty again until the next finalize().
    void init();

    // Takes in the next `length` bytes of the message from `input`.
    // `input` may be null when `length` is 0. Does not look at whether the
    // context is finalized: on a finalized context it moves the internal
    // state but leaves the digest and hexdigest() as they were.
    void update(const unsigned char* input, size_type length);
    void update(const char* input, size_type length);

    // Pads the message, takes in its bit length and stores the digest.
    // Does nothing on a context that is already finalized.
    MD5& finalize();

    // The digest as 32 lowercase hexadecimal characters, or the empty string
    // while the context is not finalized.
    std::string hexdigest() const;

    // The 16 digest bytes of a finalized context, or null while it is open.
    // The pointer is into the context and allocates nothing.
    const unsigned char* bytes() const { return finalized ? digest : nullptr; }

    // One piece for update_many: `length` bytes at `input` for `context`.
    struct Piece {
        MD5* context;
        const unsigned char* input; // may be null when length is 0
        size_type length;
    };

    // Many messages at once. Same effect as
    //     for (i = 0; i < count; ++i)
    //         pieces[i].context->update(pieces[i].input, pieces[i].length);
    // for contexts in any state, a context listed more than once taking its
    // pieces in list order; but whole blocks of different contexts go
    // through the compression function side by side in SIMD lanes (SSE2,
    // AVX2 or AVX-512, whichever the CPU has; NEON on aarch64, and on
    // 32-bit ARM where the build enables it). Pieces may be listed in any
    // order: a context still busy with one piece holds up only its own later
    // pieces (those that complete no block go in at once unless an earlier
    // one waits), of which up to 64 runs (pieces of one context listed one
    // after another) are set aside while the list goes on; past 64, the list
    // waits for a lane to free. The results are the same either way.
    //
    // No piece's input may lie inside a context listed in the same call (a
    // context's bytes are not a message): the lanes read inputs and write
    // contexts in another order than the loop.
    //
    // Allocates nothing, starts no thread, takes no lock. Stack: at most
    // 28 KiB in optimised builds, 64 KiB in unoptimised ones. `pieces` may be
    // null when `count` is 0.
    static void update_many(const Piece pieces[], unsigned int count);

    // Same effect as contexts[i]->finalize() for i = 0 .. count - 1, with
    // the last block or two of all the open contexts run in lanes.
    // `contexts` may be null when `count` is 0.
    static void finalize_many(MD5* const contexts[], unsigned int count);

private:
    enum { blocksize = 64 };

    // Nothing calls these three. They stay for the binary interface: as
    // members of an exported class the shared object exports them, and its
    // exported names do not change (tests/exports lists them all).
    //
    // Compresses one 64-byte block into `state`.
    void transform(const unsigned char block[blocksize]);

    // Little-endian conversion of `len` bytes (a multiple of 4) from or to
    // `len` / 4 words.
    static void decode(unsigned int output[], const unsigned char input[], size_type len);
    static void encode(unsigned char output[], const unsigned int input[], size_type len);

    unsigned char digest[16];
    bool finalized;
    unsigned char buffer[blocksize]; // bytes of the block not yet complete
    unsigned int count[2];           // message length in bits mod 2^64, low word first
    unsigned int state[4];           // chaining values A, B, C, D
};

// Callers reserve the context themselves, so its size and alignment are
// part of the binary interface; this fails where the header is compiled
// under a packing that would change them (#pragma pack, for one).
// The type is named `class MD5` outside the class, here and below, so that
// the header also works after OpenSSL's <openssl/md5.h>, whose function MD5()
// hides the plain name.
static_assert(sizeof(class MD5) == 108 && alignof(class MD5) == 4,
              "MD5 must be 108 bytes, 4-byte aligned: is md5.h included under #pragma pack?");

// Writes the context's hexdigest() as an ordinary string insertion: the
// stream's width, fill and error state apply. An open context writes "".
MD5_API std::ostream& operator<<(std::ostream& out, class MD5 md5);

// The 32-character lowercase hexadecimal MD5 digest of `text`.
MD5_API std::string md5(std::string text);

// Decodes 2 * `len` hexadecimal characters of `hex` (0-9, a-f, A-F, the first
// of each pair giving the high four bits) into `len` bytes of `buf`.
// Returns 0 on success. Returns -1 at the first pair that holds anything else
// (a terminating NUL included): the bytes of the earlier pairs are written,
// `buf` from that pair on is untouched, and no character after a NUL or
// past 2 * `len` is ever read.
MD5_API int hex2bin(unsigned char* buf, unsigned int len, const char* hex);

#endif
