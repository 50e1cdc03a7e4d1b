#pragma once

#include <atomic>
#include <exception>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codex_desktop_activity/conversation_records.h"
#include "codex_desktop_activity/errors.h"
#include "codex_desktop_activity/images.h"
#include "codex_desktop_activity/tail_cache.h"
#include "common/result.h"

// Reads the Codex desktop app's tasks: its state database "state_5.sqlite" in the Codex home,
// strictly read-only through one connection kept between the reads, and the tasks' rollout files
// through the tail cache.
namespace wrenfold::codex_desktop_activity {

template <typename T>
using ActivityResult = Result<T, CodexDesktopActivityError>;

// The depth of the spawn-edge walks and the row limits of the listings.
inline constexpr std::int64_t spawn_depth_limit = 8;
inline constexpr std::int64_t root_row_limit = 32;
inline constexpr std::int64_t descendant_row_limit = 64;

// Whether `id` has the shape of a Codex thread identifier: 36 bytes, "-" at byte positions 8, 13,
// 18 and 23 and an ASCII hexadecimal digit (either case) everywhere else. Nothing else about it is
// required, so identifiers of any version pass.
[[nodiscard]] bool is_codex_thread_id(std::string_view id) noexcept;

// The display label of a project directory: the path's final name without control characters,
// at most 48 characters; "Project" when there is no final name, it is not UTF-8 or nothing is left.
[[nodiscard]] std::string project_label(std::string_view cwd);

// One root task of the projects listing, newest activity first.
struct RootThreadRow {
    std::string id;
    std::string rollout_path;
    std::string cwd;
    std::optional<std::string> model;
    std::optional<std::string> reasoning_effort;
    // The latest update of the root and its live descendants, in milliseconds since the epoch.
    std::int64_t updated_at = 0;
    // The live descendants reached through the spawn edges, each once however many paths reach it.
    std::uint32_t child_count = 0;

    bool operator==(const RootThreadRow&) const = default;
};

// One task of a root task's tree; the root itself comes first and is its own parent.
struct ProjectTaskRow {
    std::string id;
    std::string parent_thread_id;
    std::string rollout_path;
    std::string title;
    std::optional<std::string> model;
    std::optional<std::string> reasoning_effort;
    // In milliseconds since the epoch.
    std::int64_t updated_at = 0;

    bool operator==(const ProjectTaskRow&) const = default;
};

// The state of a task and what goes with it, as a listing entry carries it. Only what the state
// allows is set: a completion message only when the task is complete, live output only while it
// runs, the active turn only while it runs or waits for input.
struct CodexDesktopTaskLifecycleDto {
    CodexDesktopTaskState state = CodexDesktopTaskState::Idle;
    // Written as null when absent.
    std::optional<std::string> ask_prompt;
    // The keys below are left out when absent.
    std::optional<std::string> latest_user_request;
    std::optional<std::string> completion_message;
    std::optional<std::string> live_output;
    std::optional<std::string> active_turn_id;
    std::optional<std::string> active_turn_started_at;

    bool operator==(const CodexDesktopTaskLifecycleDto&) const = default;
};

// A snapshot's texts under the state's presence rules; what the state does not allow is dropped.
[[nodiscard]] CodexDesktopTaskLifecycleDto lifecycle_dto(LifecycleSnapshot snapshot);

// One root task of the projects listing.
struct CodexDesktopProjectDto {
    std::string thread_id;
    std::optional<std::string> model;
    std::optional<std::string> reasoning_effort;
    std::string project_label;
    CodexDesktopTaskLifecycleDto lifecycle;
    std::uint32_t child_agent_count = 0;
    // Never negative.
    std::int64_t updated_at_unix_ms = 0;

    bool operator==(const CodexDesktopProjectDto&) const = default;
};

// One task of a root task's list. Only the root carries a conversation and can take a follow-up.
struct CodexDesktopProjectTaskDto {
    std::string thread_id;
    std::optional<std::string> model;
    std::optional<std::string> reasoning_effort;
    std::string parent_thread_id;
    std::string label;
    CodexDesktopTaskLifecycleDto lifecycle;
    std::optional<CodexDesktopConversationDto> conversation;
    // Never negative.
    std::int64_t updated_at_unix_ms = 0;
    bool can_follow_up = false;

    bool operator==(const CodexDesktopProjectTaskDto&) const = default;
};

// The listings' JSON arrays, keys in the order the page reads them, for the commands' replies.
[[nodiscard]] std::string projects_json(const std::vector<CodexDesktopProjectDto>& projects);
[[nodiscard]] std::string project_tasks_json(const std::vector<CodexDesktopProjectTaskDto>& tasks);

// A part of the state shared by every copy of it, behind its own mutex.
template <typename T>
struct GuardedSlot {
    std::mutex mutex;
    // Set only while the mutex is held; atomic so that a holder may ask it without a second lock.
    std::atomic<bool> poisoned{false};
    T value;
};

// Holds a slot's mutex and gives access to its value. When the lock goes while an exception that
// was not under way at its making unwinds the stack, the slot is poisoned for good: work that
// failed half way may have left the value half changed, so nothing after trusts it.
template <typename T>
class GuardedLock {
public:
    // Waits for the slot's mutex; nothing when the slot is poisoned.
    [[nodiscard]] static std::optional<GuardedLock> take(std::shared_ptr<GuardedSlot<T>> slot) {
        std::unique_lock<std::mutex> held(slot->mutex);
        if (slot->poisoned.load()) return std::nullopt;
        return GuardedLock(std::move(slot), std::move(held));
    }

    GuardedLock(GuardedLock&& other) noexcept
        : m_slot(std::move(other.m_slot)), m_held(std::move(other.m_held)), m_exceptions(other.m_exceptions) {}
    GuardedLock& operator=(GuardedLock&&) = delete;
    GuardedLock(const GuardedLock&) = delete;
    GuardedLock& operator=(const GuardedLock&) = delete;
    ~GuardedLock() {
        if (m_held.owns_lock() && std::uncaught_exceptions() > m_exceptions) m_slot->poisoned.store(true);
    }

    [[nodiscard]] T& operator*() const noexcept { return m_slot->value; }
    [[nodiscard]] T* operator->() const noexcept { return &m_slot->value; }

private:
    GuardedLock(std::shared_ptr<GuardedSlot<T>> slot, std::unique_lock<std::mutex> held) noexcept
        : m_slot(std::move(slot)), m_held(std::move(held)), m_exceptions(std::uncaught_exceptions()) {}

    std::shared_ptr<GuardedSlot<T>> m_slot;
    std::unique_lock<std::mutex> m_held;
    int m_exceptions;
};

using TailCacheLock = GuardedLock<TailCache>;
using ImageRegistryLock = GuardedLock<ConversationImageRegistry>;

// The state database's reader and its kept connection (state_database.h).
class StateDatabase;

// The managed state of the activity reader. Copies are cheap and share one tail cache and one
// image registry, so that each blocking job can hold its own copy, and one state database reader,
// whose mutex is held while a query runs. The database path is fixed when the state is made and
// never changes, so reading it needs no lock. The tail cache and the image registry have a mutex
// each; neither is held while a query runs, and a listing never holds both: it takes the
// registry's only after it has let the tail cache's go.
class CodexDesktopActivityState {
public:
    // The state for the Codex home `codex_home`; opens nothing and cannot fail. With `tail_store`,
    // the private file (in a private folder made when missing) where the tail cache is kept for
    // the next process, so that its first listing does not scan again the rollouts that did not
    // change.
    [[nodiscard]] static CodexDesktopActivityState from_codex_home(const std::filesystem::path& codex_home,
                                                                   std::filesystem::path tail_store = {});

    [[nodiscard]] const std::filesystem::path& database_path() const noexcept;

    // The reader of the state database that every copy of the state shares.
    [[nodiscard]] StateDatabase& database() const noexcept { return *m_database; }

    // The root tasks: live, started by the user and nobody's child; at most 32, newest activity
    // first and the larger id first among equals. While the database is unchanged since the last
    // call these are that call's rows, answered without a query.
    [[nodiscard]] ActivityResult<std::vector<RootThreadRow>> root_thread_rows() const;

    // The root task `root_thread_id` followed by at most 64 of its live descendants, newest first,
    // each thread once. `InvalidThreadId` before any database access when the id has the wrong
    // shape; `NotRootTask` when no such root task exists.
    [[nodiscard]] ActivityResult<std::vector<ProjectTaskRow>> task_rows(std::string_view root_thread_id) const;

    // The working directory of `thread_id` when it is a live root task or a live thread at most
    // eight spawn edges below one; `NotRootTask` otherwise.
    [[nodiscard]] ActivityResult<std::string> known_observed_thread_cwd(std::string_view thread_id) const;

    // The turn that the last listing of `thread_id` showed running, if it showed one. Reads no file:
    // it is what the page was shown. `Unavailable` when the tail cache is poisoned.
    [[nodiscard]] ActivityResult<std::optional<std::string>> listed_active_turn(std::string_view thread_id) const;

    // The root tasks as the page lists them, each with its task state read from its rollout file.
    // Tail-cache entries of threads that are not listed are dropped. `Unavailable` when the
    // database cannot be read or the tail cache is poisoned; an unreadable rollout file only
    // makes its task's state "error".
    [[nodiscard]] ActivityResult<std::vector<CodexDesktopProjectDto>> projects() const;

    // The root task `root_thread_id` first, with its conversation, then its live descendants
    // (see `task_rows`), each with its task state. The images of the root's conversation become
    // the ones the page may load for that root. Fails as `task_rows` does, and with `Unavailable`
    // when the tail cache or the image registry is poisoned.
    [[nodiscard]] ActivityResult<std::vector<CodexDesktopProjectTaskDto>> project_tasks(
        std::string_view root_thread_id) const;

    // The bytes of the image `image_id` of the conversation of `root_thread_id`, as its task list
    // last showed it: the file must still pass the checks it passed then and hold the same bytes.
    // `ImageUnavailable` for anything else: an id of the wrong shape, a root whose task list was
    // not built lately, an image it does not show, a file changed since. `Unavailable` when the
    // image registry is poisoned.
    [[nodiscard]] ActivityResult<std::string> load_conversation_image(std::string_view root_thread_id,
                                                                      std::string_view image_id) const;

    // Takes the tail-cache mutex, waiting for a listing that holds it. A listing holds it while it
    // reads one rollout, lets it go between files, and never holds it while a query runs. `Unavailable` when it is poisoned.
    [[nodiscard]] ActivityResult<TailCacheLock> lock_tail_cache() const;

    // Takes the image registry's mutex, which is held only to replace a root's images or to look
    // one image up, never while a file is read. `Unavailable` when it is poisoned.
    [[nodiscard]] ActivityResult<ImageRegistryLock> lock_image_registry() const;

private:
    CodexDesktopActivityState(std::filesystem::path database_path, std::filesystem::path tail_store);

    // Takes the entries of the tail store into the cache the first time, under its lock.
    void load_stored_tails(TailCache& cache) const;
    // Writes the cache to the tail store when a scan changed it, taking the lock for as long as it
    // takes to lay the bytes out.
    void save_stored_tails() const;

    std::shared_ptr<StateDatabase> m_database;
    // Empty when the cache is kept in memory only.
    std::shared_ptr<const std::filesystem::path> m_tail_store;
    std::shared_ptr<GuardedSlot<TailCache>> m_tail_cache;
    std::shared_ptr<GuardedSlot<ConversationImageRegistry>> m_image_registry;
};

}  // namespace wrenfold::codex_desktop_activity
