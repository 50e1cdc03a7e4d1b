#pragma once

// The widget shell's one shared record of the widget: how it is presented, its size mode, its
// remembered detail size and whether it is pinned above other windows. The record is changed
// only through the operations below, each of which takes the lock once and never calls out
// while holding it, so that no native call or thread start ever runs under the lock.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "widget_shell/detail_size_store.h"
#include "widget_shell/geometry.h"

namespace wrenfold::widget_shell {

// How the widget is presented when it is not pinned.
enum class PresentationState : std::uint64_t {
    Idle = 0,
    Transient = 1,  // brought forward for attention, without focus
    FocusPending = 2,  // shown and asked to take focus, not yet confirmed
    Focused = 3,  // the panel holds the keyboard focus
};

// Whether the panel may become the key window. The panel layer is told at every change (on X11
// it is the window's input hint); stores are release or sequentially consistent, reads acquire.
inline std::atomic<bool> WIDGET_ACCEPTS_KEYBOARD{false};

// The compact deck's task key last reported under the pointer (0 to 3), or `no_hover_slot`.
// Swapped, so that each writer knows the previous value when deciding whether to tell the page.
inline constexpr std::uint8_t no_hover_slot = 255;
inline std::atomic<std::uint8_t> COMPACT_HOVER_SLOT{no_hover_slot};

struct WidgetShellRuntime {
    PresentationState presentation = PresentationState::Idle;
    // The generation at which the current presentation began.
    std::uint64_t presentation_token = 0;
    WidgetDetailSize detail_size = geometry::default_detail_size;
    // Advanced at every transition; a new presentation takes its new value as its token, so a
    // timer step of an older presentation finds another token and changes nothing.
    std::uint64_t generation = 0;
    // The outer position the compact widget had when it was expanded.
    std::optional<PhysicalPosition> saved_compact_position;
    WidgetMode mode = WidgetMode::Compact;
    std::uint8_t all_tasks_rows = 0;
    bool always_on_top = true;

    friend bool operator==(const WidgetShellRuntime&, const WidgetShellRuntime&) = default;
};

// How `begin_focused_presentation` went.
enum class FocusedPresentationStart {
    Pinned,  // pinned widgets take no token
    AlreadyActive,  // a focused presentation was pending or held; its token is kept
    Began,
};

struct FocusedPresentation {
    std::uint64_t token = 0;
    FocusedPresentationStart start = FocusedPresentationStart::Pinned;

    friend bool operator==(const FocusedPresentation&, const FocusedPresentation&) = default;
};

// What a change of the size mode did to the record.
struct ModeChange {
    bool changed = false;
    WidgetMode previous = WidgetMode::Compact;
    // The saved compact position, taken (and cleared) when the change left the expanded mode.
    std::optional<PhysicalPosition> restore;

    [[nodiscard]] bool left_expanded() const noexcept { return changed && previous == WidgetMode::Expanded; }
    friend bool operator==(const ModeChange&, const ModeChange&) = default;
};

// The widget shell's managed state: the record, the detail-size file and its writer, and the
// tray's check item. Shared by the main thread and the size-store worker, which only reads the
// detail size. Locks: the record's lock and the tray item's lock are never held together.
class WidgetShellState {
public:
    // The state over the folder "widget-shell": the detail size read from its file (the
    // default when the file is missing or unusable) and the writer thread started (sizes stay in
    // memory when it cannot start). Never fails.
    [[nodiscard]] static std::unique_ptr<WidgetShellState> from_root(const std::filesystem::path& root,
                                                                     DetailSizeStore::Options store_options = {});

    // The state with a record of the caller's choosing, writing the detail size to `path`.
    WidgetShellState(std::filesystem::path path, WidgetShellRuntime runtime, DetailSizeStore::Options store_options);
    WidgetShellState(const WidgetShellState&) = delete;
    WidgetShellState& operator=(const WidgetShellState&) = delete;

    [[nodiscard]] WidgetShellRuntime runtime() const;
    [[nodiscard]] const std::filesystem::path& detail_size_path() const noexcept { return m_path; }

    // ---- The runtime operations ----
    [[nodiscard]] bool always_on_top() const;
    [[nodiscard]] WidgetMode mode() const;
    [[nodiscard]] WidgetDetailSize detail_size() const;
    // Stores the size, then asks the writer for one write.
    void remember_detail_size(double width, double height);
    // Pinned: nothing changes (token 0). A focused presentation pending or held: kept.
    // Otherwise a new token and `FocusPending`.
    [[nodiscard]] FocusedPresentation begin_focused_presentation();
    // `FocusPending` with this token becomes `Focused`; the generation does not move.
    bool confirm_focus_acquired(std::uint64_t token);
    // `Transient` or `FocusPending` with this token ends (`Idle`).
    bool should_restore_transient(std::uint64_t token);
    // `FocusPending` or `Focused` with this token ends (`Idle`).
    bool abandon_focused_presentation(std::uint64_t token);
    // Any presentation ends (`Idle`).
    void finish_transient_presentation();
    // All of the above change nothing while the widget is pinned, and answer whether they
    // changed the record.

    // `Idle` or `Transient` (not pinned): a new token and `Transient`; its token, or nothing when
    // no transient presentation began.
    [[nodiscard]] std::optional<std::uint64_t> begin_transient_presentation();
    // `Transient` with this token (not pinned) ends (`Idle`).
    bool end_transient_presentation(std::uint64_t token);
    // Pinning: the flag set, a new token and `Idle`.
    void pin();
    // Unpinning: the flag cleared, a new token, `Focused` when the panel is the key window and
    // `Idle` otherwise.
    void unpin(bool panel_is_key);
    // The widget gained the keyboard focus.
    void focus_gained();
    // The widget lost the keyboard focus and the panel is not the key window; true when a held
    // focus ended, which demotes the widget.
    [[nodiscard]] bool focus_lost();

    // ---- The size mode ----
    // To the ALL TASKS grid with `rows`: nothing changes when it already shows them; leaving the
    // expanded mode takes the saved compact position.
    [[nodiscard]] ModeChange enter_all_tasks(std::uint8_t rows);
    // To the expanded mode (saving `outer_position`, the compact widget's, which may be unknown)
    // or back to the compact one (taking the saved position when leaving the expanded mode; the
    // ALL TASKS grid has none). Nothing changes when the mode is already the target.
    [[nodiscard]] ModeChange set_detail_expanded(bool expanded, std::optional<PhysicalPosition> outer_position);

    // ---- The tray's check item ----
    // Keeps the function that sets the check item's state (replacing an earlier one).
    void set_tray_check_item(std::function<void(bool checked)> set_checked);
    // Sets the check item's state, when there is one.
    void update_tray_check_item(bool checked);

private:
    // Advances the generation and starts a presentation with it as token.
    void begin(WidgetShellRuntime& runtime, PresentationState presentation);

    std::filesystem::path m_path;
    mutable std::mutex m_mutex;  // guards m_runtime
    WidgetShellRuntime m_runtime;
    std::mutex m_tray_mutex;  // guards m_tray_check_item
    std::function<void(bool)> m_tray_check_item;
    // Last: the writer reads the runtime, so it starts after and stops before it.
    std::unique_ptr<DetailSizeStore> m_store;
};

}  // namespace wrenfold::widget_shell
