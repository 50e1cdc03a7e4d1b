#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

// Image files for the conversation tests: bytes that begin with the signature of their type,
// and their data URLs as Codex writes them, encoded with libcrypto rather than with code of ours.
namespace wrenfold::tests {

// `size` bytes (at least 12) of an image of `mime_type` ("image/png", "image/jpeg", "image/gif" or
// "image/webp"): its signature, then bytes that vary with `seed`.
[[nodiscard]] inline std::string image_bytes(std::string_view mime_type, std::size_t size, unsigned seed = 0) {
    std::string bytes;
    if (mime_type == "image/png") bytes = std::string("\x89PNG\r\n\x1a\n", 8);
    if (mime_type == "image/jpeg") bytes = "\xFF\xD8\xFF\xE0";
    if (mime_type == "image/gif") bytes = "GIF89a";
    if (mime_type == "image/webp") bytes = std::string("RIFF\0\0\0\0WEBP", 12);
    // A block of 251 bytes, repeated: quick to make even for the largest image.
    std::string block;
    for (unsigned at = 0; at < 251; ++at) block += static_cast<char>((at * 31 + seed * 7) % 251);
    bytes.reserve(size + block.size());
    while (bytes.size() < size) bytes += block;
    bytes.resize(size);
    return bytes;
}

[[nodiscard]] inline std::string base64(std::string_view bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()),
                                        static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(written));
    return text;
}

[[nodiscard]] inline std::string data_url(std::string_view mime_type, std::string_view bytes) {
    return "data:" + std::string(mime_type) + ";base64," + base64(bytes);
}

// SHA-256 through libcrypto's EVP interface, apart from the digest code of ours.
[[nodiscard]] inline std::string sha256_of(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

[[nodiscard]] inline std::string hex_of(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (const char byte : bytes) {
        hex += digits[static_cast<unsigned char>(byte) >> 4];
        hex += digits[static_cast<unsigned char>(byte) & 0xF];
    }
    return hex;
}

// A conversation image's id as the page is told it: the digest of a fixed label, a zero byte, the
// file's canonical path (as UTF-8 text) and the digest of its bytes.
[[nodiscard]] inline std::string conversation_image_id(std::string_view canonical_path, std::string_view bytes) {
    return hex_of(sha256_of(std::string("wrenfold-conversation-image-v1", 30) + '\0' + std::string(canonical_path) +
                            sha256_of(bytes)));
}

}  // namespace wrenfold::tests
