// OpenSSL's MD5, kept in its own file because libcrypto's function MD5()
// would hide the library's class MD5.
#ifndef MD5_BENCH_OPENSSL_PEER_H
#define MD5_BENCH_OPENSSL_PEER_H

#include <cstddef>
#include <memory>
#include <string>

// MD5_Init, MD5_Update and MD5_Final over a running context.
class OpenSslStream {
public:
    OpenSslStream();
    ~OpenSslStream();
    void update(const void* data, std::size_t size);
    void finish();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// One-shot MD5() into 16 raw bytes.
void openssl_md5_raw(const void* data, std::size_t size, unsigned char digest[16]);

// One-shot MD5() plus a table-driven hex encoding into a std::string.
std::string openssl_md5_text(const std::string& text);

#endif
