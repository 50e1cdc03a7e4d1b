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
    // The size is known from the table, so the stream must decode to exactly that many bytes and
    // end where the stored bytes end: anything else is a table that points at the wrong bytes.
    BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (decoder == nullptr) return std::nullopt;
    std::string plain(plain_size, '\0');
    std::size_t available_in = stored.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(stored.data());
    std::size_t available_out = plain_size;
    auto* next_out = reinterpret_cast<std::uint8_t*>(plain.data());
    const auto result = BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out, &next_out,
                                                      nullptr);
    const bool more_output = BrotliDecoderHasMoreOutput(decoder) == BROTLI_TRUE;
    BrotliDecoderDestroyInstance(decoder);
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0 || available_out != 0 || more_output) {
        return std::nullopt;
    }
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
