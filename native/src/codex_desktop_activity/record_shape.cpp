#include "codex_desktop_activity/record_shape.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace wrenfold::codex_desktop_activity {
namespace {

constexpr std::size_t name_block_bytes = 64;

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

// What a name search marks in a 64-byte block, a bit for each byte: the quotes that may close a
// name's text, those just after a lowercase letter, and the 'u's that may open an escape, those
// just after a backslash. Each block is read twice, at its place and one byte earlier, so that
// every byte is seen beside the one before it.
struct NameMarks {
    std::uint64_t closing_quotes = 0;
    std::uint64_t escape_us = 0;

    [[nodiscard]] bool any() const noexcept { return (closing_quotes | escape_us) != 0; }
};

// The bytes before the line's first block: a space, which marks nothing, then the block's first
// 63 bytes.
struct FirstBlockBefore {
    explicit FirstBlockBefore(std::string_view line) noexcept {
        std::fill(std::begin(bytes), std::end(bytes), ' ');
        std::copy_n(line.data(), std::min(line.size(), name_block_bytes - 1), bytes + 1);
    }
    char bytes[name_block_bytes];
};

// The line's last bytes padded with spaces, and the bytes before them likewise.
struct LastBlock {
    LastBlock(std::string_view line, std::size_t at) noexcept {
        std::fill(std::begin(bytes), std::end(bytes), ' ');
        std::fill(std::begin(before), std::end(before), ' ');
        std::copy_n(line.data() + at, line.size() - at, bytes);
        if (at > 0) {
            std::copy_n(line.data() + at - 1, line.size() - at + 1, before);
        } else {
            std::copy_n(line.data(), line.size(), before + 1);
        }
    }
    char bytes[name_block_bytes];
    char before[name_block_bytes + 1];
};

#if defined(__SSE2__)
[[nodiscard]] inline NameMarks name_marks(const char* block, const char* before) noexcept {
    NameMarks marks;
    for (unsigned part = 0; part < 4; ++part) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * part));
        const __m128i previous = _mm_loadu_si128(reinterpret_cast<const __m128i*>(before + 16 * part));
        // A byte is a lowercase letter when its distance from 'a' is at most 25, unsigned.
        const __m128i from_a = _mm_sub_epi8(previous, _mm_set1_epi8('a'));
        const __m128i after_letter = _mm_cmpeq_epi8(_mm_min_epu8(from_a, _mm_set1_epi8(25)), from_a);
        const __m128i closing = _mm_and_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')), after_letter);
        const __m128i escape = _mm_and_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('u')),
                                             _mm_cmpeq_epi8(previous, _mm_set1_epi8('\\')));
        const auto bits = [&](__m128i found) {
            return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(found))) << (16 * part);
        };
        marks.closing_quotes |= bits(closing);
        marks.escape_us |= bits(escape);
    }
    return marks;
}
#else
[[nodiscard]] inline NameMarks name_marks(const char* block, const char* before) noexcept {
    NameMarks marks;
    for (unsigned n = 0; n < name_block_bytes; ++n) {
        const std::uint64_t bit = std::uint64_t{1} << n;
        if (block[n] == '"' && before[n] >= 'a' && before[n] <= 'z') marks.closing_quotes |= bit;
        if (block[n] == 'u' && before[n] == '\\') marks.escape_us |= bit;
    }
    return marks;
}
#endif

// Offers `take` the marks of each block of the line that has any, with the offset of the block's
// first byte.
template <typename Take>
void mark_names(std::string_view line, Take& take) noexcept {
    if (line.empty()) return;
    const FirstBlockBefore first(line);
    std::size_t at = 0;
    for (; line.size() - at >= name_block_bytes; at += name_block_bytes) {
        const char* before = at == 0 ? first.bytes : line.data() + at - 1;
        if (const NameMarks marks = name_marks(line.data() + at, before); marks.any()) take(at, marks);
    }
    if (at < line.size()) {
        const LastBlock last(line, at);
        if (const NameMarks marks = name_marks(last.bytes, last.before); marks.any()) take(at, marks);
    }
}

#if defined(__x86_64__)
// The same in 32-byte halves, where the processor has AVX2.
__attribute__((target("avx2"))) inline NameMarks name_marks_avx2(const char* block, const char* before) noexcept {
    const auto half = [](const char* bytes_at, const char* before_at) __attribute__((target("avx2"))) {
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes_at));
        const __m256i previous = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(before_at));
        const __m256i from_a = _mm256_sub_epi8(previous, _mm256_set1_epi8('a'));
        const __m256i after_letter = _mm256_cmpeq_epi8(_mm256_min_epu8(from_a, _mm256_set1_epi8(25)), from_a);
        const __m256i closing = _mm256_and_si256(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('"')), after_letter);
        const __m256i escape = _mm256_and_si256(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('u')),
                                                _mm256_cmpeq_epi8(previous, _mm256_set1_epi8('\\')));
        return NameMarks{static_cast<std::uint32_t>(_mm256_movemask_epi8(closing)),
                         static_cast<std::uint32_t>(_mm256_movemask_epi8(escape))};
    };
    const NameMarks low = half(block, before);
    const NameMarks high = half(block + 32, before + 32);
    return NameMarks{low.closing_quotes | high.closing_quotes << 32, low.escape_us | high.escape_us << 32};
}

template <typename Take>
__attribute__((target("avx2"))) void mark_names_avx2(std::string_view line, Take& take) noexcept {
    if (line.empty()) return;
    const FirstBlockBefore first(line);
    std::size_t at = 0;
    for (; line.size() - at >= name_block_bytes; at += name_block_bytes) {
        const char* before = at == 0 ? first.bytes : line.data() + at - 1;
        if (const NameMarks marks = name_marks_avx2(line.data() + at, before); marks.any()) take(at, marks);
    }
    if (at < line.size()) {
        const LastBlock last(line, at);
        if (const NameMarks marks = name_marks_avx2(last.bytes, last.before); marks.any()) take(at, marks);
    }
}

// The same in one step a block, where the processor has AVX-512, which also reads the last bytes
// in place: the bytes a mask leaves out load as zeros, which mark nothing.
template <typename Take>
__attribute__((target("avx512bw"))) void mark_names_avx512(std::string_view line, Take& take) noexcept {
    if (line.empty()) return;
    const __m512i quote = _mm512_set1_epi8('"');
    const __m512i backslash = _mm512_set1_epi8('\\');
    const __m512i u = _mm512_set1_epi8('u');
    const __m512i a = _mm512_set1_epi8('a');
    const __m512i letters = _mm512_set1_epi8(26);
    const auto block = [&](std::size_t at, __mmask64 present, const char* before) __attribute__((target("avx512bw"))) {
        const __m512i bytes = _mm512_maskz_loadu_epi8(present, line.data() + at);
        const __m512i previous = _mm512_maskz_loadu_epi8(present, before);
        const __mmask64 closing = _mm512_mask_cmplt_epu8_mask(_mm512_cmpeq_epi8_mask(bytes, quote),
                                                              _mm512_sub_epi8(previous, a), letters);
        const __mmask64 escapes = _mm512_mask_cmpeq_epi8_mask(_mm512_cmpeq_epi8_mask(bytes, u), previous, backslash);
        // Tested in the mask registers: most blocks mark nothing.
        if (_kortestz_mask64_u8(closing, escapes) == 0) take(at, NameMarks{closing, escapes});
    };
    const auto present_of = [&](std::size_t at) {
        const std::size_t left = line.size() - at;
        return left >= name_block_bytes ? ~__mmask64{0} : (__mmask64{1} << left) - 1;
    };
    const FirstBlockBefore first(line);
    block(0, present_of(0), first.bytes);
    std::size_t at = name_block_bytes;
    for (; at < line.size() && line.size() - at >= name_block_bytes; at += name_block_bytes) {
        block(at, ~__mmask64{0}, line.data() + at - 1);
    }
    if (at < line.size()) block(at, present_of(at), line.data() + at - 1);
}

#endif

[[nodiscard]] bool is_name_byte(char c) noexcept { return (c >= 'a' && c <= 'z') || c == '_'; }

// The place of a byte among those that may end a name: 1 to 26 for 'a' to 'z', 27 for '_' (which
// may come before the last letter only), 0 for every other byte.
constexpr auto name_byte_places = [] {
    std::array<std::uint8_t, 256> places{};
    for (char c = 'a'; c <= 'z'; ++c) places[static_cast<unsigned char>(c)] = static_cast<std::uint8_t>(c - 'a' + 1);
    places['_'] = 27;
    return places;
}();

// Where the names are kept that end in `before_last` and `last`; a row or a column for 0 (and a
// column for 27, an underscore as the last byte) holds none, so any two bytes can be looked up.
[[nodiscard]] std::size_t ending_index(char before_last, char last) noexcept {
    return std::size_t{name_byte_places[static_cast<unsigned char>(before_last)]} * 28 +
           name_byte_places[static_cast<unsigned char>(last)];
}

}  // namespace

QuotedNameFinder::QuotedNameFinder(std::span<const std::string_view> names) noexcept {
    const std::size_t count = std::min(names.size(), m_names.size());
    for (std::size_t n = 0; n < count; ++n) {
        const std::string_view name = names[n];
        // A name this finder could miss is left out rather than looked for wrongly.
        if (name.size() < 2 || !std::all_of(name.begin(), name.end(), is_name_byte) || name.back() == '_') continue;
        m_names[n] = name;
        m_ending_in[ending_index(name[name.size() - 2], name.back())] |= std::uint64_t{1} << n;
    }
}

ScanWidth QuotedNameFinder::widest_scan() noexcept {
#if defined(__x86_64__)
    static const ScanWidth widest = __builtin_cpu_supports("avx512bw") ? ScanWidth::Bytes64
                                    : __builtin_cpu_supports("avx2")   ? ScanWidth::Bytes32
                                                                       : ScanWidth::Bytes16;
    return widest;
#else
    return ScanWidth::Bytes16;
#endif
}

QuotedNameFinder::Found QuotedNameFinder::find(std::string_view line) const noexcept {
    return find(line, ScanWidth::Bytes64);
}

QuotedNameFinder::Found QuotedNameFinder::find(std::string_view line, ScanWidth width) const noexcept {
    Found found;
    // The quote closing a name's text sits at `at`, after its last letter.
    const auto closing_quote = [&](std::size_t at) {
        // Most quotes end no name: two table looks, without a branch on the bytes, tell them.
        std::uint64_t candidates = m_ending_in[ending_index(line[at - 2], line[at - 1])] & ~found.names;
        while (candidates != 0) {
            const auto n = static_cast<std::size_t>(__builtin_ctzll(candidates));
            candidates &= candidates - 1;
            const std::string_view name = m_names[n];
            if (at > name.size() && line[at - name.size() - 1] == '"' &&
                std::equal(name.begin(), name.end(), line.begin() + static_cast<std::ptrdiff_t>(at - name.size()))) {
                found.names |= std::uint64_t{1} << n;
            }
        }
    };
    // The 'u' of what may be an escape from \u0040 to \u007F sits at `at`.
    const auto escape = [&](std::size_t at) {
        if (at + 3 < line.size() && line[at + 1] == '0' && line[at + 2] == '0' && line[at + 3] >= '4' &&
            line[at + 3] <= '7') {
            found.letter_escape = true;
        }
    };
    const auto take = [&](std::size_t base, const NameMarks& marks) {
        // A quote among the first two bytes closes no name of two letters or more.
        const std::uint64_t closing = base == 0 ? marks.closing_quotes & ~std::uint64_t{3} : marks.closing_quotes;
        for (std::uint64_t bits = closing; bits != 0; bits &= bits - 1) {
            closing_quote(base + static_cast<std::size_t>(__builtin_ctzll(bits)));
        }
        for (std::uint64_t bits = marks.escape_us; bits != 0 && !found.letter_escape; bits &= bits - 1) {
            escape(base + static_cast<std::size_t>(__builtin_ctzll(bits)));
        }
    };
#if defined(__x86_64__)
    switch (std::min(width, widest_scan())) {
        case ScanWidth::Bytes64: mark_names_avx512(line, take); return found;
        case ScanWidth::Bytes32: mark_names_avx2(line, take); return found;
        case ScanWidth::Bytes16: break;
    }
#else
    (void)width;
#endif
    mark_names(line, take);
    return found;
}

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
