/*
 * Works out a task's state from its rollout file and keeps that answer in a cache as the file
 * grows. A poll enters through `lifecycle_for_row`, which checks the file, may adopt a stored
 * entry, and hands the length it saw to `lifecycle_for_length`. That answers from the entry, moves
 * it forward over the appended lines, or falls back to a backward scan from the end. The two
 * directions use separate logic, `ReverseLifecycleSearch` going back and `advance_over_record`
 * going forward, so a change to how a record counts usually concerns both. Reads are bounded by
 * the length passed in, which keeps the parts of an entry at one point of the file.
 */
#include "codex_desktop_activity/tail_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "codex_desktop_activity/conversation.h"
#include "codex_desktop_activity/rollout_messages.h"
#include "codex_desktop_activity/tail_store.h"
#include "codex_desktop_activity/unicode.h"

namespace wrenfold::codex_desktop_activity {
namespace {

using nlohmann::json;

// Bounds of the assistant texts a backward scan keeps for the live output.
constexpr std::size_t scan_assistant_texts = 128;
// Counted in UTF-16 code units, not bytes: 16'000 ASCII letters fill it, and so do 8'000
// characters that need a surrogate pair.
constexpr std::size_t scan_assistant_units = 16'000;

// The two states in which a turn is still open, and so the ones whose missing turn id and start
// time are filled in from other lines.
[[nodiscard]] bool is_waiting_or_running(CodexDesktopTaskState state) noexcept {
    return state == CodexDesktopTaskState::Running || state == CodexDesktopTaskState::RequiresInput;
}

// One backward scan for a task's lifecycle. Lines come newest first; the scan is done once both
// the decisive lifecycle line and the latest user request are known.
class ReverseLifecycleSearch {
public:
    // True when done.
    bool consider(std::string_view line) {
        // Most lines are tool output and token counts, which change nothing here, and most of
        // the assistant's answers come after the search has kept all it keeps of them; only the
        // others are worth building a value of. The names a line holds as texts tell most of them
        // apart in one pass over its bytes; the shape of its record, the rest.
        const LifecycleMentions mentions = lifecycle_mentions(line);
        // A name spelled with escaped letters would not show up in the bytes, so a line with such
        // an escape skips this test and is judged by its shape or its parsed value.
        if (!mentions.letter_escape) {
            const bool user_message = mentions.message && mentions.user;
            // Once the decisive line is known, only the user's request is still missing, so just
            // the lines that mention both a message and the user go on.
            const bool wanted = m_found ? user_message
                                        : mentions.lifecycle_name || user_message ||
                                              (mentions.message && wants_assistant_message());
            if (!wanted) return false;
            // A line that can only be an answer is read straight from its text where it is plain.
            if (!m_found && !user_message && !mentions.lifecycle_name) {
                // A plain line that was read but holds no answer ends here as well; one that could
                // not be read this way falls through to the shape test and the full parse.
                if (PlainLineAnswer plain = plain_assistant_answer(line); plain.read) {
                    return plain.answer && take_answer(std::move(*plain.answer));
                }
            }
        }
        // The same three questions as above, now asked of the record's actual type and role
        // instead of names that may merely occur in its text. A line without a readable shape is
        // left to the parser.
        if (const std::optional<RecordShape> shape = record_shape(line)) {
            if (!may_matter_to_lifecycle(*shape)) return false;
            if (is_assistant_message(*shape) && !wants_assistant_message()) return false;
            if (m_found && !is_user_message(*shape)) return false;
        }
        const auto record = parse_rollout_line(line);
        if (!record) return false;
        // The first request met is the newest, so older ones never replace it. It is looked for
        // before the decisive line as well as after it, since a request may stand on either side.
        if (!m_request_found) {
            if (auto candidate = latest_user_request_candidate(*record)) {
                m_latest_user_request = std::move(candidate->text);
                m_request_found = true;
            }
        }
        if (m_found) return m_request_found;

        // An answer is dealt with before the lifecycle reading, so a record that counts as an
        // answer never reaches the state handling below.
        if (auto answer = assistant_completion_candidate(*record)) return take_answer(std::move(*answer));

        auto lifecycle = lifecycle_from_record(*record);
        if (!lifecycle) return false;
        if (lifecycle->state == CodexDesktopTaskState::Complete) {
            // A pending state was met earlier in the scan and is therefore newer than this
            // completion, so it wins. With a completion followed in the file by a request for
            // input, the scan pends the input state first and settles on it here.
            if (auto pending = std::exchange(m_pending, std::nullopt)) {
                m_found = with_active_output(std::move(*pending));
            } else if (lifecycle->completion_message) {
                m_found = std::move(*lifecycle);
            } else {
                // The answer is the assistant message just before the completion, further back.
                m_completed_without_message = true;
                // The answers seen so far are newer than the completion and cannot be its message.
                // Clearing them makes the next older answer count, and the flag set above makes
                // `wants_assistant_message` let it through.
                m_assistant_seen = false;
                m_latest_assistant_message.reset();
                return false;
            }
        } else if (m_completed_without_message) {
            // Another lifecycle line came before any answer, so the completion has no message to
            // find; an answer further back would lie beyond that line.
            m_found = snapshot_in(CodexDesktopTaskState::Complete);
        } else if (is_task_started_record(*record)) {
            // The newest pending state describes the turn better than its start does. Without one,
            // `*lifecycle` is copied and not moved, because the lines below still read it.
            LifecycleSnapshot started = m_pending ? std::move(*std::exchange(m_pending, std::nullopt)) : *lifecycle;
            if (is_waiting_or_running(started.state)) {
                if (!started.active_turn_id) started.active_turn_id = lifecycle->active_turn_id;
                if (!started.active_turn_started_at) started.active_turn_started_at = lifecycle->active_turn_started_at;
            }
            m_found = with_active_output(std::move(started));
        } else {
            // Only the newest such line is kept. The scan goes on to the turn's start, which can
            // supply the turn id and start time this line may lack.
            if (!m_pending) m_pending = std::move(*lifecycle);
            return false;
        }
        // Reached only with the decisive line set; without the request the scan continues for that
        // alone.
        return m_request_found;
    }

    // Gives the best answer for whatever the scan gathered, also when it ran out of lines
    // undecided. It moves the members out, so it can be called once, at the end.
    [[nodiscard]] LifecycleSnapshot finish() && {
        LifecycleSnapshot result;
        if (m_found) {
            result = std::move(*m_found);
        } else if (m_completed_without_message) {
            // The completion was found but no answer before it, so the state stands without a
            // message.
            result = snapshot_in(CodexDesktopTaskState::Complete);
        } else if (m_pending) {
            result = with_active_output(std::move(*m_pending));
        } else {
            // No lifecycle line at all: an answer in the scanned part shows that the task was at
            // work, and without one it is idle.
            result = with_active_output(
                snapshot_in(m_assistant_seen ? CodexDesktopTaskState::Running : CodexDesktopTaskState::Idle));
        }
        result.latest_user_request = std::move(m_latest_user_request);
        return result;
    }

private:
    // An answer met before the decisive line; true when done.
    [[nodiscard]] bool take_answer(MessageCandidate answer) {
        // Looking for a completion's message, the first answer met is the nearest one before the
        // completion, and it settles the outcome. Otherwise the turn is still undecided and the
        // answer is gathered as output.
        if (m_completed_without_message) {
            LifecycleSnapshot complete = snapshot_in(CodexDesktopTaskState::Complete);
            complete.completion_message = std::move(answer.text);
            m_found = std::move(complete);
            return m_request_found;
        }
        // The text is copied into the output before the next step moves it away, so the order
        // matters.
        keep_assistant_text(answer.text);
        if (!m_assistant_seen) {
            m_latest_assistant_message = std::move(answer.text);
            m_assistant_seen = true;
        }
        return false;
    }

    [[nodiscard]] static bool is_assistant_message(const RecordShape& shape) noexcept {
        return shape.type == "response_item" && shape.payload_type == "message" && shape.payload_role == "assistant";
    }
    [[nodiscard]] static bool is_user_message(const RecordShape& shape) noexcept {
        return shape.type == "response_item" && shape.payload_type == "message" && shape.payload_role == "user";
    }

    // Whether one more, older answer could change the outcome: as the answer of a completion, as
    // the newest answer, or as output that still fits.
    [[nodiscard]] bool wants_assistant_message() const noexcept {
        // An answer is still of use until the first one is seen, however full the output is,
        // because it becomes the latest message.
        return !m_found &&
               (m_completed_without_message || !m_assistant_seen ||
                (m_assistant_texts.size() < scan_assistant_texts && m_assistant_units < scan_assistant_units));
    }

    // Newest first; a text repeating the one just kept is skipped as the live output would.
    void keep_assistant_text(const std::optional<std::string>& text) {
        if (!text || m_assistant_texts.size() >= scan_assistant_texts || m_assistant_units >= scan_assistant_units) {
            return;
        }
        // `back()` is the next newer text, so this drops direct repeats only; the same text
        // further apart is kept twice.
        if (!m_assistant_texts.empty() && m_assistant_texts.back() == *text) return;
        const std::size_t units = unicode::utf16_length(*text);
        // A text that would cross the bound is left out whole, never cut: with 15'900 units held,
        // one of 100 still fits and one of 200 does not.
        if (m_assistant_units + units > scan_assistant_units) return;
        m_assistant_texts.push_back(*text);
        m_assistant_units += units;
    }

    // Gives an open turn its output. The texts were gathered newest first and are appended in
    // reverse, so the live output reads in file order; one unit count runs through all the
    // appends.
    [[nodiscard]] LifecycleSnapshot with_active_output(LifecycleSnapshot snapshot) {
        snapshot.latest_assistant_message = std::exchange(m_latest_assistant_message, std::nullopt);
        snapshot.live_output.reset();
        std::size_t units = 0;
        for (auto text = m_assistant_texts.rbegin(); text != m_assistant_texts.rend(); ++text) {
            append_live_output(snapshot.live_output, *text, units);
        }
        return snapshot;
    }

    std::vector<std::string> m_assistant_texts;
    std::size_t m_assistant_units = 0;
    std::optional<std::string> m_latest_assistant_message;
    // The newest lifecycle line that is neither a completion nor a task start, held until an older
    // line decides the outcome.
    std::optional<LifecycleSnapshot> m_pending;
    bool m_completed_without_message = false;
    // Kept apart from the message itself, because an answer may come without text and must still
    // count as the newest one.
    bool m_assistant_seen = false;
    // The settled outcome; once it is set, only the latest user request is still looked for.
    std::optional<LifecycleSnapshot> m_found;
    std::optional<std::string> m_latest_user_request;
    bool m_request_found = false;
};

// Moves the snapshot over one complete record appended to the file, oldest first.
void advance_over_record(LifecycleSnapshot& snapshot, const json& record) {
    if (auto request = latest_user_request_candidate(record)) {
        snapshot.latest_user_request = std::move(request->text);
        return;
    }
    if (auto answer = assistant_completion_candidate(record)) {
        // Appended before the text is moved into the latest message below. An answer without text
        // adds no output but still clears the previous latest message.
        if (answer->text) append_live_output(snapshot.live_output, *answer->text);
        snapshot.latest_assistant_message = std::move(answer->text);
        return;
    }
    auto next = lifecycle_from_record(record);
    if (!next) return;
    // The new snapshot replaces the old one whole at the end, so whatever should outlive this
    // record has to be moved over first.
    next->latest_user_request = std::move(snapshot.latest_user_request);
    // A new turn starts with empty output; every other line carries the turn's output on.
    if (!is_task_started_record(record)) {
        if (is_waiting_or_running(next->state)) {
            if (!next->active_turn_id) next->active_turn_id = std::move(snapshot.active_turn_id);
            if (!next->active_turn_started_at)
                next->active_turn_started_at = std::move(snapshot.active_turn_started_at);
        }
        // A completion without a message takes the newest answer as its own, and the turn's output
        // is then dropped. A completion that brings its message goes the other way and keeps both
        // fields.
        if (next->state == CodexDesktopTaskState::Complete && !next->completion_message) {
            next->completion_message = std::move(snapshot.latest_assistant_message);
        } else {
            next->latest_assistant_message = std::move(snapshot.latest_assistant_message);
            next->live_output = std::move(snapshot.live_output);
        }
    }
    snapshot = std::move(*next);
}

// Moves the entry over one complete line appended to the file, oldest first. The line is parsed
// once for the lifecycle and the conversation both.
void advance_over_line(TailCacheEntry& entry, std::string_view line) {
    // Both tests work on the raw line, so one that neither the lifecycle nor the conversation
    // wants is not parsed. Without a cached conversation the second test is skipped.
    const bool lifecycle = may_matter_to_lifecycle(line);
    const bool holds_message = entry.conversation && may_hold_message(line);
    if (!lifecycle && !holds_message) return;
    const auto record = parse_rollout_line(line);
    if (!record) return;
    if (lifecycle) advance_over_record(entry.snapshot, *record);
    if (holds_message) {
        if (auto message = conversation_message_candidate(*record, entry.rollout_path)) {
            append_to_conversation(*entry.conversation, std::move(*message));
        }
    }
}

// Builds a fresh entry at `length`, replacing the thread's old one, and copies its snapshot into
// `answer`. A failed read gives the error snapshot or an empty partial line instead of an error.
// The new entry has neither a conversation nor a file identity.
void store_rebuilt_entry(TailCache& cache, std::string_view thread_id, const std::filesystem::path& rollout_path,
                         std::uint64_t length, LifecycleSnapshot& answer) {
    TailCacheEntry entry;
    entry.rollout_path = rollout_path;
    entry.snapshot = latest_lifecycle_from_tail(rollout_path, length).value_or(error_snapshot());
    entry.trailing_incomplete_line = trailing_incomplete_line(rollout_path, length).value_or(std::string());
    entry.processed_length = length;
    answer = entry.snapshot;
    cache.scanned_since_saved = true;
    if (const auto found = cache.entries.find(thread_id); found != cache.entries.end()) {
        found->second = std::move(entry);
    } else {
        cache.entries.emplace(std::string(thread_id), std::move(entry));
    }
}

}  // namespace

// A scan that ends without a decision is still a success, as `finish` answers from what was
// gathered; only a read error fails.
RolloutResult<LifecycleSnapshot> latest_lifecycle_from_tail(const std::filesystem::path& rollout_path,
                                                            std::optional<std::uint64_t> length) {
    ReverseLifecycleSearch search;
    auto scanned = reverse_line_scan(rollout_path, length,
                                     [&](std::string_view line) { return search.consider(line); });
    if (!scanned) return fail(scanned.error());
    return std::move(search).finish();
}

RolloutResult<std::string> trailing_incomplete_line(const std::filesystem::path& rollout_path, std::uint64_t length) {
    if (length == 0) return std::string();
    auto file = RolloutFile::open(rollout_path);
    if (!file) return fail(file.error());
    std::string bytes;
    // One byte settles the common case of a file that ends in a line feed, without reading the far
    // larger tail.
    if (auto last = file->read_exact(length - 1, 1, bytes); !last) return fail(last.error());
    if (bytes == "\n") return std::string();

    // One byte more than the longest line kept, so that a longer one is recognised as such.
    const std::uint64_t reach = max_rollout_line_bytes + 1;
    // The comparison also keeps the unsigned subtraction from wrapping in a file shorter than the
    // reach, which is read from its start.
    const std::uint64_t start = length > reach ? length - reach : 0;
    if (auto read = file->read_exact(start, static_cast<std::size_t>(length - start), bytes); !read) {
        return fail(read.error());
    }
    const std::size_t last_feed = bytes.rfind('\n');
    // Without a line feed all the bytes stay: either the file is a single unfinished line, or the
    // line is longer than the limit and the size test below turns it away.
    if (last_feed != std::string::npos) bytes.erase(0, last_feed + 1);
    // A record that already parses was complete without its line feed, and the tail scan took it.
    if (bytes.size() > max_rollout_line_bytes || parse_rollout_line(bytes)) return std::string();
    return bytes;
}

// Reads all parts up to the same `length`, so they agree even while the file grows. The processed
// length is set last, so an error on the way leaves the old one beside parts that may already be
// new.
RolloutResult<void> rebuild_tail_cache_entry(TailCacheEntry& entry, std::uint64_t length) {
    auto snapshot = latest_lifecycle_from_tail(entry.rollout_path, length);
    if (!snapshot) return fail(snapshot.error());
    entry.snapshot = std::move(*snapshot);
    if (entry.conversation) {
        auto conversation = conversation_from_tail(entry.rollout_path, length);
        if (!conversation) return fail(conversation.error());
        entry.conversation = std::move(*conversation);
    }
    auto trailing = trailing_incomplete_line(entry.rollout_path, length);
    if (!trailing) return fail(trailing.error());
    entry.trailing_incomplete_line = std::move(*trailing);
    entry.processed_length = length;
    return {};
}

RolloutResult<void> update_incrementally(TailCacheEntry& entry, std::uint64_t length) {
    // The first test must come first: for a file that became shorter, the unsigned difference
    // would wrap to a huge number.
    if (length < entry.processed_length || length - entry.processed_length > incremental_read_limit) {
        return rebuild_tail_cache_entry(entry, length);
    }
    auto file = RolloutFile::open(entry.rollout_path);
    if (!file) return fail(file.error());
    std::string appended;
    const auto appended_size = static_cast<std::size_t>(length - entry.processed_length);
    if (auto read = file->read_exact(entry.processed_length, appended_size, appended); !read) {
        return fail(read.error());
    }

    std::string pending = std::exchange(entry.trailing_incomplete_line, std::string());
    // With 3 MiB pending and 6 MiB appended, the 9 MiB exceed the limit and the entry is rebuilt.
    // The rebuild sets the partial line anew, so having emptied it above loses nothing.
    if (pending.size() + appended.size() > pending_line_limit) return rebuild_tail_cache_entry(entry, length);
    pending += appended;

    const std::size_t last_feed = pending.rfind('\n');
    if (last_feed != std::string::npos) {
        const std::string_view complete = std::string_view(pending).substr(0, last_feed);
        // For "a\nb\nc" the complete part is "a\nb": the loop passes on "a" and "b" and ends with
        // `at` at 4, past the size of 3, and "c" stays pending. The `<=` lets an empty complete
        // part through as one empty line. That occurs when a record already taken without its line
        // feed now receives it.
        for (std::size_t at = 0; at <= complete.size();) {
            const std::size_t feed = std::min(complete.find('\n', at), complete.size());
            advance_over_line(entry, complete.substr(at, feed - at));
            at = feed + 1;
        }
        // `complete` is a view into `pending`, so the bytes may go only after the loop.
        pending.erase(0, last_feed + 1);
    }
    entry.trailing_incomplete_line = std::move(pending);
    entry.processed_length = length;
    return {};
}

LifecycleSnapshot lifecycle_for_length(std::string_view thread_id, const std::filesystem::path& rollout_path,
                                       std::uint64_t length, TailCache& cache) {
    LifecycleSnapshot answer;
    const auto found = cache.entries.find(thread_id);
    if (found != cache.entries.end() && found->second.rollout_path == rollout_path &&
        found->second.processed_length <= length) {
        TailCacheEntry& entry = found->second;
        if (entry.processed_length == length) return entry.snapshot;
        // A failed update may leave the entry half advanced. It is then not answered from but
        // replaced by the rebuild below, as is an entry of another path or of a longer file.
        if (length - entry.processed_length <= incremental_read_limit && update_incrementally(entry, length)) {
            return entry.snapshot;
        }
    }
    store_rebuilt_entry(cache, thread_id, rollout_path, length, answer);
    return answer;
}

std::optional<std::uint64_t> ending_checksum(const std::filesystem::path& rollout_path, std::uint64_t length) {
    auto file = RolloutFile::open(rollout_path);
    if (!file) return std::nullopt;
    // For a length of 10'000 this reads the bytes from 5'904 on; a file of 1'000 bytes is read
    // whole.
    const std::uint64_t start = length > ending_check_bytes ? length - ending_check_bytes : 0;
    std::string bytes;
    if (!file->read_exact(start, static_cast<std::size_t>(length - start), bytes)) return std::nullopt;
    return tail_store_checksum(bytes);
}

// Seconds and nanoseconds are joined into one number, so 2 s and 5 ns become 2'000'000'005 and two
// times compare as plain integers.
FileIdentity file_identity(const struct stat& status) noexcept {
    const auto nanoseconds = [](const struct timespec& time) {
        return static_cast<std::uint64_t>(time.tv_sec) * 1'000'000'000U + static_cast<std::uint64_t>(time.tv_nsec);
    };
    return FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
                        static_cast<std::uint64_t>(status.st_size), nanoseconds(status.st_mtim),
                        nanoseconds(status.st_ctim)};
}

LifecycleSnapshot lifecycle_for_row(std::string_view thread_id, const std::filesystem::path& rollout_path,
                                    TailCache& cache) {
    struct stat status {};
    if (::stat(rollout_path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return error_snapshot();
    // The stored entries are asked only when the cache has nothing for this thread at this path.
    // An entry of another path is overwritten by a stored one that fits.
    if (const auto found = cache.entries.find(thread_id);
        found == cache.entries.end() || found->second.rollout_path != rollout_path) {
        if (auto stored = take_stored_tail(cache.stored, thread_id, rollout_path, status)) {
            cache.entries.insert_or_assign(std::string(thread_id), std::move(*stored));
        }
    }
    const auto length = static_cast<std::uint64_t>(status.st_size);
    // Taken after a stored entry was adopted, so the bytes it already covered do not count as
    // progress. A thread new to the cache starts from zero and counts with its full length.
    std::uint64_t before = 0;
    if (const auto found = cache.entries.find(thread_id); found != cache.entries.end()) {
        before = found->second.processed_length;
    }
    LifecycleSnapshot snapshot = lifecycle_for_length(thread_id, rollout_path, length, cache);
    // Looked up again because the call above may have added the entry. The comparison below also
    // keeps a shortened file from wrapping the sum.
    if (const auto found = cache.entries.find(thread_id); found != cache.entries.end()) {
        TailCacheEntry& entry = found->second;
        if (entry.processed_length > before) cache.advanced_since_saved += entry.processed_length - before;
        const FileIdentity identity = file_identity(status);
        // Only a file that changed is read for its ending; an unchanged poll reads nothing.
        if (entry.processed_length != length) {
            // An identity may stand only beside an entry that reflects the whole file.
            entry.identity.reset();
        } else if (entry.identity != identity) {
            // If the ending cannot be read, the identity stays absent. It then differs from the
            // file's at the next poll, which tries again.
            const auto checksum = ending_checksum(rollout_path, length);
            entry.identity = checksum ? std::optional<FileIdentity>(identity) : std::nullopt;
            entry.ending_checksum = checksum.value_or(0);
        }
    }
    return snapshot;
}

// Drops the conversation and progress of unlisted threads along with their entries; those still
// waiting in `stored` are not touched.
void retain_only(TailCache& cache, const std::set<std::string, std::less<>>& thread_ids) {
    std::erase_if(cache.entries, [&](const auto& entry) { return !thread_ids.contains(entry.first); });
}

}  // namespace wrenfold::codex_desktop_activity
