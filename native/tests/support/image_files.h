#pragma once

#include <openssl/evp.h>

#include <cstddef>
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

}  // namespace wrenfold::tests
