#include "common/digest.h"

// The low-level routines, not EVP: EVP in OpenSSL 3 sets up its provider machinery (and reads the
// OpenSSL configuration) on first use, which more than doubled the hook relay's whole-process
// time, and Codex waits for the relay on every tool call. They are marked deprecated but remain
// in OpenSSL 3; the mark is suppressed here only.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

namespace wrenfold::common {

Sha256Digest sha256(std::initializer_list<std::string_view> parts) {
    SHA256_CTX context;
    SHA256_Init(&context);
    for (const std::string_view part : parts) SHA256_Update(&context, part.data(), part.size());
    Sha256Digest digest{};
    SHA256_Final(digest.data(), &context);
    return digest;
}

Sha256Digest sha256(std::string_view bytes) { return sha256({bytes}); }

}  // namespace wrenfold::common
