#include "codex_desktop_activity/tail_store.h"

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "common/private_store.h"
#include "common/utf8.h"

namespace wrenfold::codex_desktop_activity {
namespace {

// The store is rewritten whole and read whole at start-up, so its bytes are laid out to be read
// back without a parser: a header, counted fields in a fixed order, and a checksum of all that
// before it.
constexpr std::string_view store_header = "wrenfold rollout tails 1\n";
constexpr std::size_t checksum_bytes = 8;
// A listing keeps at most 32 roots and a task list 65 threads; more entries are not ours.
constexpr std::uint32_t stored_entry_limit = 256;
// A partial line larger than this is left to the scan: it would make the store large for a rare
// case.
constexpr std::size_t stored_partial_line_limit = std::size_t{64} * 1024;
constexpr std::uint64_t store_file_cap = std::uint64_t{32} * 1024 * 1024;
constexpr std::size_t text_limit = std::size_t{4} * 1024 * 1024;

void put_number(std::string& out, std::uint64_t value) {
    for (int byte = 0; byte < 8; ++byte) out += static_cast<char>((value >> (8 * byte)) & 0xFF);
}

void put_text(std::string& out, std::string_view text) {
    put_number(out, text.size());
    out += text;
}

void put_optional(std::string& out, const std::optional<std::string>& text) {
    out += text ? '\1' : '\0';
    if (text) put_text(out, *text);
}

// Reads the fields back; every read fails once one did, so a caller checks only at the end.
class StoreReader {
public:
    explicit StoreReader(std::string_view bytes) noexcept : m_bytes(bytes) {}

    [[nodiscard]] bool ok() const noexcept { return m_ok; }
    [[nodiscard]] bool at_end() const noexcept { return m_at == m_bytes.size(); }

    std::uint64_t number() noexcept {
        std::uint64_t value = 0;
        if (!has(8)) return 0;
        for (int byte = 0; byte < 8; ++byte) {
            value |= static_cast<std::uint64_t>(static_cast<unsigned char>(m_bytes[m_at + byte])) << (8 * byte);
        }
        m_at += 8;
        return value;
    }

    std::uint8_t byte() noexcept {
        if (!has(1)) return 0;
        return static_cast<std::uint8_t>(m_bytes[m_at++]);
    }

    // Text of valid UTF-8; `bytes` when it may hold any byte (a partial line, a path).
    std::string text(bool bytes = false) {
        const std::uint64_t size = number();
        if (!m_ok || size > text_limit || !has(static_cast<std::size_t>(size))) return fail();
        std::string value(m_bytes.substr(m_at, static_cast<std::size_t>(size)));
        m_at += static_cast<std::size_t>(size);
        if (!bytes && !common::is_valid_utf8(value)) return fail();
        return value;
    }

    std::optional<std::string> optional_text() {
        const std::uint8_t present = byte();
        if (present > 1) m_ok = false;
        if (present != 1 || !m_ok) return std::nullopt;
        return text();
    }

private:
    [[nodiscard]] bool has(std::size_t size) noexcept {
        if (m_ok && m_bytes.size() - m_at >= size) return true;
        m_ok = false;
        return false;
    }
    std::string fail() {
        m_ok = false;
        return {};
    }

    std::string_view m_bytes;
    std::size_t m_at = 0;
    bool m_ok = true;
};

void put_snapshot(std::string& out, const LifecycleSnapshot& snapshot) {
    out += static_cast<char>(snapshot.state);
    for (const auto* text : {&snapshot.active_turn_id, &snapshot.active_turn_started_at, &snapshot.ask_prompt,
                             &snapshot.latest_user_request, &snapshot.completion_message,
                             &snapshot.latest_assistant_message, &snapshot.live_output}) {
        put_optional(out, *text);
    }
}

[[nodiscard]] bool read_snapshot(StoreReader& in, LifecycleSnapshot& snapshot) {
    const std::uint8_t state = in.byte();
    if (state > static_cast<std::uint8_t>(CodexDesktopTaskState::Error)) return false;
    snapshot.state = static_cast<CodexDesktopTaskState>(state);
    for (auto* text : {&snapshot.active_turn_id, &snapshot.active_turn_started_at, &snapshot.ask_prompt,
                       &snapshot.latest_user_request, &snapshot.completion_message, &snapshot.latest_assistant_message,
                       &snapshot.live_output}) {
        *text = in.optional_text();
    }
    return in.ok();
}

[[nodiscard]] bool storable(const TailCacheEntry& entry) {
    return entry.identity && entry.identity->size == entry.processed_length &&
           entry.trailing_incomplete_line.size() <= stored_partial_line_limit;
}

}  // namespace

// Eight bytes a step, so that reading the store at start-up costs next to nothing beside the
// listing (a cryptographic digest of a full store takes about a millisecond).
std::uint64_t tail_store_checksum(std::string_view bytes) noexcept {
    constexpr std::uint64_t multiplier = 0x9E3779B97F4A7C15;
    std::uint64_t sum = 0xCBF29CE484222325 ^ bytes.size();
    std::size_t at = 0;
    for (; at + 8 <= bytes.size(); at += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes.data() + at, sizeof word);
        sum = (sum ^ word) * multiplier;
        sum ^= sum >> 29;
    }
    for (; at < bytes.size(); ++at) sum = (sum ^ static_cast<unsigned char>(bytes[at])) * multiplier;
    sum ^= sum >> 32;
    return sum;
}

std::string tail_store_text(const TailCache& cache) {
    std::string out(store_header);
    std::uint32_t count = 0;
    for (const auto& [thread_id, entry] : cache.entries) count += storable(entry) ? 1U : 0U;
    put_number(out, std::min(count, stored_entry_limit));
    std::uint32_t written = 0;
    for (const auto& [thread_id, entry] : cache.entries) {
        if (!storable(entry) || written == stored_entry_limit) continue;
        ++written;
        put_text(out, thread_id);
        put_text(out, entry.rollout_path.native());
        const FileIdentity& identity = *entry.identity;
        for (const std::uint64_t value :
             {identity.device, identity.inode, identity.size, identity.modified_ns, identity.changed_ns}) {
            put_number(out, value);
        }
        put_number(out, entry.ending_checksum);
        put_text(out, entry.trailing_incomplete_line);
        put_snapshot(out, entry.snapshot);
    }
    put_number(out, tail_store_checksum(out));
    return out;
}

std::optional<StoredTails> parse_tail_store(std::string_view bytes) {
    if (bytes.size() < store_header.size() + checksum_bytes || !bytes.starts_with(store_header)) return std::nullopt;
    const std::string_view body = bytes.substr(0, bytes.size() - checksum_bytes);
    StoreReader checksum(bytes.substr(body.size()));
    if (checksum.number() != tail_store_checksum(body)) return std::nullopt;

    StoreReader in(body.substr(store_header.size()));
    const std::uint64_t count = in.number();
    if (!in.ok() || count > stored_entry_limit) return std::nullopt;
    StoredTails stored;
    for (std::uint64_t n = 0; n < count; ++n) {
        std::string thread_id = in.text();
        TailCacheEntry entry;
        entry.rollout_path = in.text(true);
        FileIdentity identity;
        for (std::uint64_t* value :
             {&identity.device, &identity.inode, &identity.size, &identity.modified_ns, &identity.changed_ns}) {
            *value = in.number();
        }
        entry.ending_checksum = in.number();
        entry.trailing_incomplete_line = in.text(true);
        if (!read_snapshot(in, entry.snapshot) || !entry.rollout_path.is_absolute() ||
            entry.trailing_incomplete_line.size() > stored_partial_line_limit ||
            entry.trailing_incomplete_line.size() > identity.size) {
            return std::nullopt;
        }
        entry.processed_length = identity.size;
        entry.identity = identity;
        if (!stored.emplace(std::move(thread_id), std::move(entry)).second) return std::nullopt;
    }
    if (!in.ok() || !in.at_end()) return std::nullopt;
    return stored;
}

namespace {

// Every write replaces the whole file with one process's cache, so no lock orders the writers:
// the last one wins, as it would under a lock, and the sweep of an opening takes only the
// temporaries of processes that are gone.
Result<common::PrivateStore, common::PrivateFileError> open_store(const std::filesystem::path& path,
                                                                  common::FolderSetup folder) {
    common::StoreOptions options;
    options.folder = folder;
    options.file_name = path.filename().native();
    return common::PrivateStore::open(path.parent_path(), std::move(options));
}

}  // namespace

StoredTails load_tail_store(const std::filesystem::path& path) {
    const auto store = open_store(path, common::FolderSetup::LookOnly);
    if (!store) return {};
    const auto bytes = store->read(path.filename().native(),
                                   common::ReadRule{.cap = store_file_cap,
                                                    .bits = common::FoundBits::MustBePrivate,
                                                    .other_names = common::OtherNames::Allowed});
    if (!bytes || !*bytes || (*bytes)->empty()) return {};
    return parse_tail_store(**bytes).value_or(StoredTails{});
}

void save_tail_store(const std::filesystem::path& path, const std::string& text) {
    if (text.size() > store_file_cap) return;
    const auto store = open_store(path, common::FolderSetup::MakeInExistingParent);
    if (!store) return;
    // A store lost or torn in a crash of the system fails its checksum and costs one scan again;
    // flushing it would cost about as much as the first listing of a small rollout.
    (void)store->replace(path.filename().native(), text, common::Durability::Unflushed);
}

std::optional<TailCacheEntry> take_stored_tail(StoredTails& stored, std::string_view thread_id,
                                               const std::filesystem::path& rollout_path, const struct stat& status) {
    const auto found = stored.find(thread_id);
    if (found == stored.end()) return std::nullopt;
    TailCacheEntry entry = std::move(found->second);
    stored.erase(found);
    if (entry.rollout_path != rollout_path) return std::nullopt;
    const FileIdentity now = file_identity(status);
    if (entry.identity == now) return entry;
    // A file that only grew since, as a running task's does, is taken up where the entry left it
    // when it is the same file and still ends, at the entry's length, in the bytes it ended in.
    const FileIdentity& then = *entry.identity;
    if (then.device != now.device || then.inode != now.inode || now.size <= then.size ||
        ending_checksum(rollout_path, then.size) != entry.ending_checksum) {
        return std::nullopt;
    }
    entry.identity.reset();
    return entry;
}

}  // namespace wrenfold::codex_desktop_activity
