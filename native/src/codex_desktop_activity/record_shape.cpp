#include "codex_desktop_activity/record_shape.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace wrenfold::codex_desktop_activity {
namespace {

// A reader over the raw text that walks one object's members and steps over every value it is not
// asked for without building it. Each step answers false where the text is not as simple as it
// reads it, and the caller then gives no shape at all.
class ShapeReader {
public:
    explicit ShapeReader(std::string_view text) noexcept : m_text(text) {}

    // Calls `member(key)` at each member's value of the object that starts here; `member` reads
    // or steps over the value and answers whether it could.
    template <typename Member>
    [[nodiscard]] bool object(Member&& member) noexcept {
        if (!take('{')) return false;
        skip_white_space();
        if (take('}')) return true;
        for (;;) {
            std::string_view key;
            if (!plain_text(key)) return false;
            skip_white_space();
            if (!take(':')) return false;
            skip_white_space();
            if (!member(key)) return false;
            skip_white_space();
            if (take('}')) return true;
            if (!take(',')) return false;
            skip_white_space();
        }
    }

    // A text member's value, which must hold no escape; a second one of the same name is refused,
    // since the parser would keep it instead of the first.
    [[nodiscard]] bool text_once(std::optional<std::string_view>& slot) noexcept {
        if (slot) return false;
        std::string_view text;
        if (!plain_text(text)) return false;
        slot = text;
        return true;
    }

    [[nodiscard]] bool skip_value() noexcept {
        if (at_end()) return false;
        const char c = m_text[m_at];
        if (c == '"') return skip_string();
        if (c == '{' || c == '[') return skip_nested();
        // A number, true, false or null: whatever runs to the next delimiter.
        const std::size_t start = m_at;
        while (!at_end() && !is_delimiter(m_text[m_at])) ++m_at;
        return m_at > start;
    }

    [[nodiscard]] bool next_is(char c) const noexcept { return !at_end() && m_text[m_at] == c; }

    void skip_white_space() noexcept {
        while (!at_end() && is_white_space(m_text[m_at])) ++m_at;
    }

private:
    [[nodiscard]] static bool is_white_space(char c) noexcept {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r';
    }
    [[nodiscard]] static bool is_delimiter(char c) noexcept {
        return c == ',' || c == '}' || c == ']' || c == ':' || c == '"' || is_white_space(c);
    }

    [[nodiscard]] bool at_end() const noexcept { return m_at >= m_text.size(); }

    [[nodiscard]] bool take(char c) noexcept {
        if (!next_is(c)) return false;
        ++m_at;
        return true;
    }

    // Steps over the string that starts here, to the first quote no backslash escapes. Tool
    // output quotes and escapes every few bytes, so the bytes are taken 64 at a time: one mask of
    // their quotes, one of their backslashes, and the escaped positions worked out from the runs of
    // backslashes without a branch per byte.
    [[nodiscard]] bool skip_string() noexcept {
        std::size_t at = m_at + 1;
        // Keys, times and ids are short and plain: one look at their first sixteen bytes ends
        // them before a block would be laid out.
        if (at + 16 <= m_text.size()) {
            if (const unsigned marks = first_marks(m_text.data() + at); marks != 0) {
                at += static_cast<std::size_t>(__builtin_ctz(marks));
                if (m_text[at] == '"') {
                    m_at = at + 1;
                    return true;
                }
            } else {
                at += 16;
            }
        }
        std::uint64_t carried_escape = 0;
        for (;;) {
            const std::size_t left = m_text.size() - std::min(at, m_text.size());
            if (left == 0) return false;
            std::uint64_t quotes = 0;
            std::uint64_t backslashes = 0;
            if (left >= block_bytes) {
                block_marks(m_text.data() + at, quotes, backslashes);
            } else {
                // The last bytes, padded with spaces that are neither.
                char block[block_bytes];
                std::fill(std::begin(block), std::end(block), ' ');
                std::copy_n(m_text.data() + at, left, block);
                block_marks(block, quotes, backslashes);
            }
            const std::uint64_t open_quotes = quotes & ~escaped_bytes(backslashes, carried_escape);
            if (open_quotes != 0) {
                m_at = at + static_cast<std::size_t>(__builtin_ctzll(open_quotes)) + 1;
                return true;
            }
            if (left <= block_bytes) return false;
            at += block_bytes;
        }
    }

    static constexpr std::size_t block_bytes = 64;

    // A bit for each of the sixteen bytes at `bytes` that is a quote or a backslash.
    [[nodiscard]] static unsigned first_marks(const char* bytes) noexcept {
#if defined(__SSE2__)
        const __m128i loaded = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
        return static_cast<unsigned>(_mm_movemask_epi8(
            _mm_or_si128(_mm_cmpeq_epi8(loaded, _mm_set1_epi8('"')), _mm_cmpeq_epi8(loaded, _mm_set1_epi8('\\')))));
#else
        unsigned marks = 0;
        for (unsigned n = 0; n < 16; ++n) {
            if (bytes[n] == '"' || bytes[n] == '\\') marks |= 1U << n;
        }
        return marks;
#endif
    }

    // A bit for each of the 64 bytes at `block` that is a quote, and one for each backslash.
    static void block_marks(const char* block, std::uint64_t& quotes, std::uint64_t& backslashes) noexcept {
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
        const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16));
        const __m128i third = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 32));
        const __m128i fourth = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 48));
        const auto marks = [](const __m128i& bytes, const __m128i& wanted) {
            return static_cast<std::uint64_t>(
                static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, wanted))));
        };
        quotes = marks(first, quote) | marks(second, quote) << 16 | marks(third, quote) << 32 |
                 marks(fourth, quote) << 48;
        backslashes = marks(first, backslash) | marks(second, backslash) << 16 | marks(third, backslash) << 32 |
                      marks(fourth, backslash) << 48;
#else
        quotes = 0;
        backslashes = 0;
        for (std::size_t n = 0; n < block_bytes; ++n) {
            if (block[n] == '"') quotes |= std::uint64_t{1} << n;
            if (block[n] == '\\') backslashes |= std::uint64_t{1} << n;
        }
#endif
    }

    // The bytes of a block that a backslash escapes: the byte after each run of backslashes of odd
    // length. `carried` says the block's first byte is escaped by the block before, and is set for
    // the next block.
    [[nodiscard]] static std::uint64_t escaped_bytes(std::uint64_t backslashes, std::uint64_t& carried) noexcept {
        constexpr std::uint64_t even_bits = 0x5555555555555555;
        backslashes &= ~carried;
        const std::uint64_t follows_escape = backslashes << 1 | carried;
        const std::uint64_t odd_starts = backslashes & ~even_bits & ~follows_escape;
        std::uint64_t even_start_sums = 0;
        carried = __builtin_add_overflow(odd_starts, backslashes, &even_start_sums) ? 1 : 0;
        const std::uint64_t invert = even_start_sums << 1;
        return (even_bits ^ invert) & follows_escape;
    }

    // A string without any escape, its content into `text`.
    [[nodiscard]] bool plain_text(std::string_view& text) noexcept {
        if (!next_is('"')) return false;
        const std::size_t content = m_at + 1;
        if (!skip_string()) return false;
        text = m_text.substr(content, m_at - 1 - content);
        return text.find('\\') == std::string_view::npos;
    }

    [[nodiscard]] bool skip_nested() noexcept {
        std::size_t depth = 0;
        while (!at_end()) {
            const char c = m_text[m_at];
            if (c == '"') {
                if (!skip_string()) return false;
                continue;
            }
            ++m_at;
            if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (--depth == 0) return true;
            }
        }
        return false;
    }

    std::string_view m_text;
    std::size_t m_at = 0;
};

}  // namespace

std::optional<RecordShape> record_shape(std::string_view line) noexcept {
    ShapeReader reader(line);
    RecordShape shape;
    bool payload_seen = false;
    reader.skip_white_space();
    const bool read = reader.object([&](std::string_view key) {
        if (key == "type") return reader.text_once(shape.type);
        if (key != "payload") return reader.skip_value();
        if (payload_seen || !reader.next_is('{')) return false;
        payload_seen = true;
        return reader.object([&](std::string_view payload_key) {
            if (payload_key == "type") return reader.text_once(shape.payload_type);
            if (payload_key == "role") return reader.text_once(shape.payload_role);
            if (payload_key == "name") return reader.text_once(shape.payload_name);
            return reader.skip_value();
        });
    });
    if (!read) return std::nullopt;
    return shape;
}

}  // namespace wrenfold::codex_desktop_activity
