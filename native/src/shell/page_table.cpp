#include "shell/page_table.h"

#include "shell/page_hash.h"

#include <brotli/decode.h>

namespace wrenfold::shell {

const PageEntry* PageTable::find(std::string_view key) const noexcept {
    if (slot_count == 0) return nullptr;
    const int index = slots[page_key_hash(key, seed) & (slot_count - 1)];
    if (index < 0) return nullptr;
    const PageEntry& entry = entries[index];
    return entry.key == key ? &entry : nullptr;
}

std::string_view PageTable::stored(const PageEntry& entry) const noexcept {
    return {reinterpret_cast<const char*>(blob) + entry.offset, entry.stored_size};
}

std::optional<std::string> decode_brotli(std::string_view stored, std::size_t plain_size) {
    std::string plain(plain_size, '\0');
    std::size_t decoded = plain_size;
    // The size is known from the table, so one call decodes the whole stream; a stream that
    // would write more than that is refused rather than truncated.
    const auto result = BrotliDecoderDecompress(stored.size(), reinterpret_cast<const std::uint8_t*>(stored.data()),
                                                &decoded, reinterpret_cast<std::uint8_t*>(plain.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != plain_size) return std::nullopt;
    return plain;
}

std::optional<PageFile> read_page_file(const PageTable& table, std::string_view key) {
    const PageEntry* entry = table.find(key);
    if (entry == nullptr) return std::nullopt;
    auto body = decode_brotli(table.stored(*entry), entry->plain_size);
    if (!body) return std::nullopt;
    return PageFile{std::string(entry->content_type), std::move(*body)};
}

}  // namespace wrenfold::shell
