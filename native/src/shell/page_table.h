#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wrenfold::shell {

// One embedded file: its key (the absolute path the page asks for), its content type and
// where its Brotli stream lies in the table's blob.
struct PageEntry {
    std::string_view key;
    std::string_view content_type;
    std::size_t offset;
    std::size_t stored_size;
    std::size_t plain_size;
};

// A generated, read-only perfect-hash table of Brotli streams. Lookups are by exact key.
struct PageTable {
    const PageEntry* entries;
    std::size_t entry_count;
    const int* slots;
    std::size_t slot_count;  // a power of two
    std::uint64_t seed;
    const unsigned char* blob;

    [[nodiscard]] const PageEntry* find(std::string_view key) const noexcept;
    [[nodiscard]] std::string_view stored(const PageEntry& entry) const noexcept;
};

struct PageFile {
    std::string content_type;
    std::string body;
};

// Decodes a stored stream; nothing when it is not valid Brotli or not of the recorded size.
[[nodiscard]] std::optional<std::string> decode_brotli(std::string_view stored, std::size_t plain_size);

// The file under `key`, decoded; nothing when the table has no such key.
[[nodiscard]] std::optional<PageFile> read_page_file(const PageTable& table, std::string_view key);

}  // namespace wrenfold::shell
