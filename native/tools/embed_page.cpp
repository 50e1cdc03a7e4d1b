// Build-time generator: writes the page folder as a perfect-hash table of Brotli streams.
//
//   wrenfold-embed-page <folder> <key-prefix> <qualified-function> <output-base>
//
// Writes <output-base>.bin (every stored stream, back to back), <output-base>.S (which
// includes the blob in the object file) and <output-base>.cpp (the table and its function).
// Images are already compressed, so they are stored as uncompressed Brotli meta-blocks: the
// stream stays valid Brotli and decoding them is a copy.

#include "shell/page_hash.h"

#include <brotli/encode.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Entry {
    std::string key;
    std::string content_type;
    std::string stored;
    std::size_t plain_size = 0;
};

std::string content_type_for(const fs::path& path) {
    const std::string ext = path.extension().string();
    if (ext == ".html") return "text/html; charset=utf-8";
    if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
    if (ext == ".css") return "text/css; charset=utf-8";
    if (ext == ".map" || ext == ".json") return "application/json";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".png") return "image/png";
    if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
    if (ext == ".webp") return "image/webp";
    if (ext == ".ico") return "image/x-icon";
    if (ext == ".woff2") return "font/woff2";
    if (ext == ".txt") return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

bool is_precompressed(const fs::path& path) {
    const std::string ext = path.extension().string();
    return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".webp" || ext == ".woff2";
}

class BitWriter {
public:
    void bits(std::uint32_t value, int count) {
        for (int i = 0; i < count; ++i) {
            if (m_used == 0) m_out.push_back('\0');
            if ((value >> i) & 1U) m_out.back() = static_cast<char>(m_out.back() | (1 << m_used));
            m_used = (m_used + 1) % 8;
        }
    }
    void align() { m_used = 0; }
    void bytes(std::string_view data) {
        align();
        m_out.append(data);
    }
    std::string take() { return std::move(m_out); }

private:
    std::string m_out;
    int m_used = 0;
};

// A Brotli stream of uncompressed meta-blocks (RFC 7932, section 9.2).
std::string brotli_uncompressed(std::string_view plain) {
    BitWriter writer;
    writer.bits(0, 1);  // WBITS = 16
    constexpr std::size_t max_block = std::size_t{1} << 24;
    for (std::size_t at = 0; at < plain.size(); at += max_block) {
        const std::size_t length = std::min(max_block, plain.size() - at);
        const std::uint32_t mlen = static_cast<std::uint32_t>(length - 1);
        const int nibbles = mlen < (1U << 16) ? 4 : mlen < (1U << 20) ? 5 : 6;
        writer.bits(0, 1);  // ISLAST
        writer.bits(static_cast<std::uint32_t>(nibbles - 4), 2);  // MNIBBLES
        writer.bits(mlen, nibbles * 4);  // MLEN - 1
        writer.bits(1, 1);  // ISUNCOMPRESSED
        writer.bytes(plain.substr(at, length));
    }
    writer.bits(1, 1);  // ISLAST
    writer.bits(1, 1);  // ISLASTEMPTY
    return writer.take();
}

std::string brotli_best(std::string_view plain) {
    std::string out(BrotliEncoderMaxCompressedSize(plain.size()), '\0');
    std::size_t size = out.size();
    if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                              reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                              reinterpret_cast<std::uint8_t*>(out.data())) == BROTLI_FALSE) {
        throw std::runtime_error("brotli compression failed");
    }
    out.resize(size);
    return out;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string cpp_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

int run(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: wrenfold-embed-page <folder> <key-prefix> <qualified-function> <output-base>\n";
        return 2;
    }
    const fs::path folder = argv[1];
    const std::string prefix = argv[2];
    const std::string function = argv[3];
    const std::string base = argv[4];

    std::vector<Entry> entries;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        if (!item.is_regular_file()) continue;
        const std::string relative = fs::relative(item.path(), folder).generic_string();
        if (relative.starts_with(".")) continue;  // build metadata such as .vite/
        const std::string plain = read_file(item.path());
        Entry entry;
        entry.key = prefix + "/" + relative;
        entry.content_type = content_type_for(item.path());
        entry.stored = is_precompressed(item.path()) ? brotli_uncompressed(plain) : brotli_best(plain);
        entry.plain_size = plain.size();
        entries.push_back(std::move(entry));
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });

    std::size_t slots = 1;
    while (slots < entries.size() * 2) slots *= 2;
    std::uint64_t seed = 0;
    std::vector<int> slot_entry;
    for (;; ++seed) {
        slot_entry.assign(slots, -1);
        bool clash = false;
        for (std::size_t i = 0; i < entries.size() && !clash; ++i) {
            int& slot = slot_entry[wrenfold::shell::page_key_hash(entries[i].key, seed) & (slots - 1)];
            clash = slot != -1;
            slot = static_cast<int>(i);
        }
        if (!clash) break;
        if (seed > 10'000'000) throw std::runtime_error("no perfect hash seed found");
    }

    // A symbol name that cannot clash between two tables linked into one program.
    std::string symbol = "wrenfold_page_blob";
    for (const char c : function) symbol += (std::isalnum(static_cast<unsigned char>(c)) ? c : '_');

    std::ofstream blob(base + ".bin", std::ios::binary);
    std::ostringstream table;
    table << "// Generated by wrenfold-embed-page; do not edit.\n"
          << "#include \"shell/page_table.h\"\n\n"
          << "extern \"C\" const unsigned char " << symbol << "[];\n\n"
          << "namespace {\n"
          << "constexpr wrenfold::shell::PageEntry entries[] = {\n";
    std::size_t offset = 0;
    for (const Entry& entry : entries) {
        blob.write(entry.stored.data(), static_cast<std::streamsize>(entry.stored.size()));
        table << "    {" << cpp_string(entry.key) << ", " << cpp_string(entry.content_type) << ", " << offset << ", "
              << entry.stored.size() << ", " << entry.plain_size << "},\n";
        offset += entry.stored.size();
    }
    if (entries.empty()) table << "    {\"\", \"\", 0, 0, 0},\n";
    table << "};\n"
          << "constexpr int slots[] = {";
    for (std::size_t i = 0; i < slot_entry.size(); ++i) table << (i ? ", " : "") << slot_entry[i];
    table << "};\n"
          << "}  // namespace\n\n";

    const auto split = function.rfind("::");
    const std::string ns = split == std::string::npos ? "" : function.substr(0, split);
    const std::string name = split == std::string::npos ? function : function.substr(split + 2);
    if (!ns.empty()) table << "namespace " << ns << " {\n";
    table << "const wrenfold::shell::PageTable& " << name << "() {\n"
          << "    static const wrenfold::shell::PageTable table{entries, " << entries.size() << ", slots, " << slots
          << ", " << seed << "ULL, " << symbol << "};\n"
          << "    return table;\n"
          << "}\n";
    if (!ns.empty()) table << "}  // namespace " << ns << "\n";
    std::ofstream(base + ".cpp") << table.str();

    std::ofstream(base + ".S") << "    .section .rodata\n"
                               << "    .global " << symbol << "\n"
                               << "    .hidden " << symbol << "\n"
                               << "    .type " << symbol << ", @object\n"
                               << "    .balign 16\n"
                               << symbol << ":\n"
                               << "    .incbin \"" << base << ".bin\"\n"
                               << "    .byte 0\n"
                               << "    .section .note.GNU-stack,\"\",@progbits\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "wrenfold-embed-page: " << error.what() << '\n';
        return 1;
    }
}
