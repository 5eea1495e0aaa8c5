/*
 * Runs libcrypto's MD5 either in pieces, over a context set up at construction, or in one call
 * that yields raw bytes or lowercase hex.
 */
#define OPENSSL_SUPPRESS_DEPRECATED // the low-level MD5 calls are the peer on purpose
#include "openssl_peer.h"

#include <openssl/md5.h>

struct OpenSslStream::Context {
    MD5_CTX md5;
};

OpenSslStream::OpenSslStream() : context_(new Context)
{
    MD5_Init(&context_->md5);
}

// Defaulted here because unique_ptr can only delete Context where it is complete.
OpenSslStream::~OpenSslStream() = default;

void OpenSslStream::update(const void* data, std::size_t size)
{
    MD5_Update(&context_->md5, data, size);
}

// The digest is dropped and the context is not initialised again, so one object serves one
// message.
void OpenSslStream::finish()
{
    unsigned char digest[MD5_DIGEST_LENGTH];
    MD5_Final(digest, &context_->md5);
}

void openssl_md5_raw(const void* data, std::size_t size, unsigned char digest[16])
{
    MD5(static_cast<const unsigned char*>(data), size, digest);
}

std::string openssl_md5_text(const std::string& text)
{
    static const char digits[] = "0123456789abcdef";
    unsigned char digest[MD5_DIGEST_LENGTH];
    MD5(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    std::string out(32, '\0');
    for (int i = 0; i < MD5_DIGEST_LENGTH; ++i) {
        // High nibble first: 0x4f gives '4', then 'f' (index 15).
        out[2 * i] = digits[digest[i] >> 4];
        out[2 * i + 1] = digits[digest[i] & 15];
    }
    return out;
}
