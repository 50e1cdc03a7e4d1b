/*
 * Hashes a sequence of string pieces into one 64-bit number by driving libcrypto's EVP_MAC
 * interface through function pointers looked up at run time. The first call loads the library and
 * fills a table that later calls share, and a failure there is kept in the same way. Each hash
 * then works on a context of its own, which must be initialised, fed, finalised and freed in that
 * order.
 */
#include "common/siphash.h"

#include "common/dynamic_library.h"

#include <dlfcn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstddef>
#include <optional>

namespace wrenfold::common {
namespace {

// libcrypto's MAC entry points, from the shared library loaded at the first fingerprint. The
// executable links only libcrypto's low-level digests: the MAC interface would bring its provider
// tables into the executable, whose relocations every hook relay would pay for at its start.
struct MacFunctions {
    // `decltype` does not evaluate its operand, so each pointer takes its exact type from the
    // OpenSSL header without making the executable link against the function.
    decltype(&EVP_MAC_fetch) fetch = nullptr;
    decltype(&EVP_MAC_CTX_new) context_new = nullptr;
    decltype(&EVP_MAC_CTX_free) context_free = nullptr;
    decltype(&EVP_MAC_init) init = nullptr;
    decltype(&EVP_MAC_update) update = nullptr;
    decltype(&EVP_MAC_final) final = nullptr;
    decltype(&OSSL_PARAM_construct_size_t) size_parameter = nullptr;
    decltype(&OSSL_PARAM_construct_uint) uint_parameter = nullptr;
    decltype(&OSSL_PARAM_construct_end) end_parameter = nullptr;
    EVP_MAC* siphash = nullptr;
};

// Loaded and fetched once; the library stays loaded and the fetched algorithm may be used by any
// thread. Nothing when libcrypto or its SipHash is missing.
const MacFunctions* mac_functions() {
    // Initialising a function-local static is thread-safe: concurrent first callers wait for one
    // run of the lambda. An empty result is stored too, so a failed load is not tried again in
    // this process.
    static const std::optional<MacFunctions> loaded = []() -> std::optional<MacFunctions> {
        void* library = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return std::nullopt;
        MacFunctions functions;
        const bool bound = bind_symbol(library, "EVP_MAC_fetch", functions.fetch) &&
                           bind_symbol(library, "EVP_MAC_CTX_new", functions.context_new) &&
                           bind_symbol(library, "EVP_MAC_CTX_free", functions.context_free) &&
                           bind_symbol(library, "EVP_MAC_init", functions.init) &&
                           bind_symbol(library, "EVP_MAC_update", functions.update) &&
                           bind_symbol(library, "EVP_MAC_final", functions.final) &&
                           bind_symbol(library, "OSSL_PARAM_construct_size_t", functions.size_parameter) &&
                           bind_symbol(library, "OSSL_PARAM_construct_uint", functions.uint_parameter) &&
                           bind_symbol(library, "OSSL_PARAM_construct_end", functions.end_parameter);
        if (!bound) return std::nullopt;
        functions.siphash = functions.fetch(nullptr, "SIPHASH", nullptr);
        if (functions.siphash == nullptr) return std::nullopt;
        return functions;
    }();
    return loaded ? &*loaded : nullptr;
}

}  // namespace

std::optional<std::uint64_t> siphash13_zero_key(std::initializer_list<std::string_view> parts) {
    const MacFunctions* mac = mac_functions();
    if (mac == nullptr) return std::nullopt;
    EVP_MAC_CTX* context = mac->context_new(mac->siphash);
    if (context == nullptr) return std::nullopt;
    std::size_t size = 8;
    unsigned int compression_rounds = 1;
    unsigned int finalisation_rounds = 3;
    // The entries hold the addresses of the three locals above, which must therefore stay alive
    // until `init` has read them. The end entry terminates the array.
    const OSSL_PARAM params[] = {
        mac->size_parameter(OSSL_MAC_PARAM_SIZE, &size),
        mac->uint_parameter(OSSL_MAC_PARAM_C_ROUNDS, &compression_rounds),
        mac->uint_parameter(OSSL_MAC_PARAM_D_ROUNDS, &finalisation_rounds),
        mac->end_parameter(),
    };
    static constexpr std::array<unsigned char, 16> zero_key{};
    bool computed = mac->init(context, zero_key.data(), zero_key.size(), params) == 1;
    // After a failure the remaining steps are skipped rather than returned from, so that the
    // context is still freed below. Piece boundaries are not hashed: {"ab", "c"} and {"a", "bc"}
    // give the same number.
    for (const std::string_view part : parts) {
        computed = computed &&
                   mac->update(context, reinterpret_cast<const unsigned char*>(part.data()), part.size()) == 1;
    }
    std::array<unsigned char, 8> output{};
    std::size_t written = 0;
    computed = computed && mac->final(context, output.data(), &written, output.size()) == 1 && written == output.size();
    mac->context_free(context);
    if (!computed) return std::nullopt;
    std::uint64_t value = 0;
    // Runs from index 7 down to 0, so the first byte ends up lowest: output 01 02 followed by six
    // zero bytes gives 0x0201, or 513.
    for (std::size_t i = output.size(); i-- > 0;) value = (value << 8) | output[i];
    return value;
}

}  // namespace wrenfold::common
