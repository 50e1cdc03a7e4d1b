/*
 * Drives the presenter that shows, hides, pins and resizes the widget, and checks both the
 * recorded state and the exact order of panel and window calls. A test starts from a chosen state,
 * sends one or more events, and compares the runtime fields with what the recording panel, the
 * fake timers, the page events and the tray received. Delayed steps run when a test advances the
 * fake scheduler, so those tests need no real waiting; the last tests use real threads. The
 * recurring rule is the token: a delayed step may act only while the presentation that started it
 * is still current.
 */
#include "widget_shell/presentation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/recording_panel.h"
#include "support/eventually.h"
#include "support/row_name.h"
#include "support/temp_dir.h"
#include "widget_shell/fake_scheduler.h"
#include "widget_shell/fake_widget_window.h"

namespace wrenfold::widget_shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tests::PrintTo;
using Calls = std::vector<std::string>;
using Strings = std::vector<std::string>;

// Takes the first list by value and extends that copy, so the shared constants stay unchanged when
// the tables join them.
Calls operator+(Calls first, const Calls& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// The panel steps of the widget-level operations.
const Calls pin_level = {"set_collection_behavior(pinned)", "set_level(floating)", "set_floating_panel(true)"};
// The exact reverse of pinning, in the same order of calls. It neither hides nor reorders the
// panel, so callers add that step themselves.
const Calls normal_level = {"set_collection_behavior(normal)", "set_level(normal)", "set_floating_panel(false)"};
const Calls show_focused = {"set_accepts_keyboard(true)", "set_becomes_key_only_if_needed(false)", "show_and_make_key",
                            "focus_web_view"};
// Built from normal_level when the program starts. Constants in one source file are initialised
// from top to bottom, so this line and the tables that use it have to stay below the lists they
// join.
const Calls demote = normal_level + Calls{"order_back"};
// Dismissing hides first and then drops the level, while demoting drops the level and sends the
// still visible panel to the back.
const Calls dismiss = Calls{"hide"} + normal_level;
// The panel is shown without being made key, so attention does not take the keyboard. The last
// call restores the access found before, which is false here because SetUp clears the flag.
const Calls attention = {"set_accepts_keyboard(false)", "show", "set_accepts_keyboard(false)"};
// Keyboard access is withdrawn before the panel is asked whether it is still key. That answer
// decides whether a demotion follows.
const Calls compact_focus_loss = {"set_accepts_keyboard(false)", "set_becomes_key_only_if_needed(true)", "is_key"};

// An event's name and its payload joined by a space, as the fixture's event callback writes them.
const std::string pinned_event = "vellumgate://widget-always-on-top-changed true";
const std::string unpinned_event = "vellumgate://widget-always-on-top-changed false";
const std::string missing_panel = "the macOS widget panel is missing";
// Panel operations that fail with "refused" are answered with this prefix. A failure to focus the
// web view is answered as the bare "refused", as the rows below show.
const std::string refused = "native widget window configuration failed: refused";

// Every row starts at generation 10 with the presentation's token 10.
constexpr std::uint64_t start_generation = 10;

// A widget-shell state over a temporary folder, the recording panel of "main", the fake timers
// and what reached the pages and the tray.
class PresentationTest : public testing::Test {
protected:
    // These two atomics are shared by the whole process, so a value left by an earlier test would
    // change the expected calls. The panel is registered before any test body runs.
    void SetUp() override {
        WIDGET_ACCEPTS_KEYBOARD.store(false);
        COMPACT_HOVER_SLOT.store(no_hover_slot);
        (void)host.register_main();
    }

    // Must run before a test touches state or presenter, which are null until then. The runtime is
    // injected directly, so a row can begin in any state without replaying the events that lead to
    // it, and no panel call is recorded on the way.
    void start(PresentationState presentation, bool pinned, WidgetMode mode = WidgetMode::Compact) {
        WidgetShellRuntime runtime;
        runtime.presentation = presentation;
        runtime.presentation_token = start_generation;
        runtime.generation = start_generation;
        runtime.always_on_top = pinned;
        runtime.mode = mode;
        // The size file lies in this test's temporary folder, so nothing remembered by another
        // test is read.
        state = std::make_unique<WidgetShellState>(root.path() / "widget-detail-size.json", runtime,
                                                   DetailSizeStore::Options{});
        state->set_tray_check_item([this](bool checked) { tray.push_back(checked); });
        presenter = WidgetPresenter::create(*state,
                                            {&host, &scheduler, [this](std::string_view event, std::string payload) {
                                                 events.push_back(std::string(event) + " " + payload);
                                             }});
    }

    tests::RecordingPanel& panel() { return host.main_panel(); }

    tests::TempDir root;
    tests::RecordingPanelHost host;
    tests::FakeStepScheduler scheduler;
    Strings events;
    std::vector<bool> tray;
    // Members are destroyed in reverse order. The presenter was given the state, the host and the
    // scheduler, so it is declared last and goes first.
    std::unique_ptr<WidgetShellState> state;
    std::shared_ptr<WidgetPresenter> presenter;
};

// ---- The transition table ----

enum class Event { Show, Hide, PinOn, PinOff, AttentionFocusChange, Attention3s, Attention5s, FocusGained, FocusLost };

// The defaults describe a panel that works and gets the focus when asked, so each named setup
// below states just its difference.
struct PanelSetup {
    bool registered = true;
    bool key = false;  // the panel is the key window before the event
    bool grants_focus = true;  // the window system gives it the keyboard when asked
    const char* failing = nullptr;  // the panel operation that fails
};

// The state after the event. Comparing token and generation separately tells a presentation that
// continued from one that was replaced or ended.
struct Outcome {
    PresentationState presentation;
    std::uint64_t token;
    std::uint64_t generation;
    bool pinned;
};

struct TransitionCase {
    const char* name;
    PresentationState from;
    bool pinned;
    Event event;
    PanelSetup panel;
    Outcome to;
    // Compared in full and in order, but not for rows without a registered panel, since there is
    // no panel to ask.
    Calls calls;
    std::optional<std::string> answer;
    // This and the members below have defaults that assert silence: a row that leaves them out
    // demands that no timer, page event or tray update happened. Rows are filled by position, so a
    // new member belongs at the end.
    Strings timers = {};
    Strings events = {};
    std::vector<bool> tray = {};
    WidgetMode mode = WidgetMode::Compact;
};

using P = PresentationState;
constexpr PanelSetup usual{};
constexpr PanelSetup key_window{.key = true};
constexpr PanelSetup keeps_no_focus{.grants_focus = false};
constexpr PanelSetup no_panel{.registered = false};
constexpr PanelSetup web_view_refuses{.failing = "focus_web_view"};
constexpr PanelSetup show_refused{.failing = "show"};
constexpr PanelSetup hide_refused{.failing = "hide"};
// Expected when the show returned without the panel being key. The fake scheduler records a timer
// as its name and delay.
const Strings focus_check = {"wrenfold-widget-focus-reconcile 150ms"};

// The third braces of a row read presentation, token, generation, pinned. ShowFromIdle goes from
// 10 to 11 and 11: a new presentation that is still running. HideEndsAFocused gives 10 and 11: the
// token stays while the generation moves on, so the old presentation is over. A pinned widget
// stays out of this scheme: showing it or drawing attention to it takes no token and starts no
// timer. Pending or held focus is stronger than attention, so those rows keep their state and
// token as well.
const TransitionCase transition_cases[] = {
    // Showing.
    {"ShowFromIdleTakesFocusAtOnce",
     P::Idle,
     false,
     Event::Show,
     usual,
     {P::Focused, 11, 11, false},
     pin_level + show_focused + Calls{"is_key"},
     std::nullopt},
    {"ShowWithoutFocusYetChecksAgainLater",
     P::Idle,
     false,
     Event::Show,
     keeps_no_focus,
     {P::FocusPending, 11, 11, false},
     pin_level + show_focused + Calls{"is_key"},
     std::nullopt,
     focus_check},
    {"ShowFromTransientTakesANewToken",
     P::Transient,
     false,
     Event::Show,
     usual,
     {P::Focused, 11, 11, false},
     pin_level + show_focused + Calls{"is_key"},
     std::nullopt},
    {"ShowWhileFocusPendingKeepsItsTokenAndLevel",
     P::FocusPending,
     false,
     Event::Show,
     usual,
     {P::Focused, 10, 10, false},
     show_focused + Calls{"is_key"},
     std::nullopt},
    {"ShowWhileFocusedKeepsItsTokenAndLevel",
     P::Focused,
     false,
     Event::Show,
     usual,
     {P::Focused, 10, 10, false},
     show_focused + Calls{"is_key"},
     std::nullopt},
    {"ShowWhilePinnedTakesNoTokenAndDoesNotReconcile",
     P::Idle,
     true,
     Event::Show,
     usual,
     {P::Idle, 10, 10, true},
     pin_level + show_focused,
     std::nullopt},
    {"ShowFailingToFocusTheWebViewIsDemoted",
     P::Idle,
     false,
     Event::Show,
     web_view_refuses,
     {P::Idle, 11, 12, false},
     pin_level + show_focused + demote,
     "refused"},
    {"ShowPinnedFailingIsNotDemoted",
     P::Idle,
     true,
     Event::Show,
     web_view_refuses,
     {P::Idle, 10, 10, true},
     pin_level + show_focused,
     "refused"},
    {"ShowWithoutPanel", P::Idle, false, Event::Show, no_panel, {P::Idle, 11, 12, false}, {}, missing_panel},

    // Hiding.
    {"HideEndsAFocusedPresentation",
     P::Focused,
     false,
     Event::Hide,
     usual,
     {P::Idle, 10, 11, false},
     Calls{"hide"} + normal_level,
     std::nullopt},
    {"HideWhilePinnedKeepsTheFloatingLevel",
     P::Idle,
     true,
     Event::Hide,
     usual,
     {P::Idle, 10, 10, true},
     {"hide"},
     std::nullopt},
    {"HideWhileIdle",
     P::Idle,
     false,
     Event::Hide,
     usual,
     {P::Idle, 10, 10, false},
     Calls{"hide"} + normal_level,
     std::nullopt},
    {"HideRefused", P::Transient, false, Event::Hide, hide_refused, {P::Idle, 10, 11, false}, {"hide"}, refused},

    // Attention.
    {"AttentionFiveSecondsFromIdle",
     P::Idle,
     false,
     Event::Attention5s,
     usual,
     {P::Transient, 11, 11, false},
     pin_level + attention,
     std::nullopt,
     {"wrenfold-widget-presentation 5000ms"}},
    {"AttentionThreeSecondsFromTransient",
     P::Transient,
     false,
     Event::Attention3s,
     usual,
     {P::Transient, 11, 11, false},
     pin_level + attention,
     std::nullopt,
     {"wrenfold-widget-presentation 3000ms"}},
    {"AttentionWhilePinnedStartsNoTimer",
     P::Idle,
     true,
     Event::Attention5s,
     usual,
     {P::Idle, 10, 10, true},
     attention,
     std::nullopt},
    {"AttentionWhileFocusPendingStartsNoTimer",
     P::FocusPending,
     false,
     Event::Attention5s,
     usual,
     {P::FocusPending, 10, 10, false},
     attention,
     std::nullopt},
    {"AttentionWhileFocusedStartsNoTimer",
     P::Focused,
     false,
     Event::Attention5s,
     usual,
     {P::Focused, 10, 10, false},
     attention,
     std::nullopt},
    {"AttentionUntilFocusChangeEndsAtTheNormalLevelInFront",
     P::Idle,
     false,
     Event::AttentionFocusChange,
     usual,
     {P::Idle, 11, 12, false},
     pin_level + attention + normal_level + Calls{"show"},
     std::nullopt},
    {"AttentionUntilFocusChangeWhilePinned",
     P::Idle,
     true,
     Event::AttentionFocusChange,
     usual,
     {P::Idle, 10, 10, true},
     attention,
     std::nullopt},
    {"AttentionWithoutPanel",
     P::Idle,
     false,
     Event::Attention5s,
     no_panel,
     {P::Idle, 11, 12, false},
     {},
     missing_panel},
    {"AttentionRefusedIsDemoted",
     P::Idle,
     false,
     Event::Attention5s,
     show_refused,
     {P::Idle, 11, 12, false},
     pin_level + attention + demote,
     refused},

    // Focus gained.
    {"FocusGainedWhileIdle", P::Idle, false, Event::FocusGained, usual, {P::Focused, 11, 11, false}, {}, std::nullopt},
    {"FocusGainedWhileTransient",
     P::Transient,
     false,
     Event::FocusGained,
     usual,
     {P::Focused, 11, 11, false},
     {},
     std::nullopt},
    {"FocusGainedWhileFocusPendingConfirmsIt",
     P::FocusPending,
     false,
     Event::FocusGained,
     usual,
     {P::Focused, 10, 10, false},
     {},
     std::nullopt},
    {"FocusGainedWhileFocused",
     P::Focused,
     false,
     Event::FocusGained,
     usual,
     {P::Focused, 10, 10, false},
     {},
     std::nullopt},
    {"FocusGainedWhilePinned", P::Focused, true, Event::FocusGained, usual, {P::Idle, 10, 10, true}, {}, std::nullopt},

    // Focus lost.
    {"FocusLostEndsAHeldFocusAndDemotes",
     P::Focused,
     false,
     Event::FocusLost,
     usual,
     {P::Idle, 10, 11, false},
     compact_focus_loss + demote,
     std::nullopt},
    {"FocusLostWhileStillTheKeyWindow",
     P::Focused,
     false,
     Event::FocusLost,
     key_window,
     {P::Focused, 10, 10, false},
     compact_focus_loss,
     std::nullopt},
    {"FocusLostWhilePinned",
     P::Focused,
     true,
     Event::FocusLost,
     usual,
     {P::Idle, 10, 10, true},
     compact_focus_loss,
     std::nullopt},
    {"FocusLostWhileFocusPendingLeavesItToTheCheck",
     P::FocusPending,
     false,
     Event::FocusLost,
     usual,
     {P::FocusPending, 10, 10, false},
     compact_focus_loss,
     std::nullopt},
    {"FocusLostWhileTransientLeavesItToTheTimer",
     P::Transient,
     false,
     Event::FocusLost,
     usual,
     {P::Transient, 10, 10, false},
     compact_focus_loss,
     std::nullopt},
    {"FocusLostWhileExpandedKeepsKeyboardAccess",
     P::Focused,
     false,
     Event::FocusLost,
     usual,
     {P::Idle, 10, 11, false},
     Calls{"set_accepts_keyboard(true)", "set_becomes_key_only_if_needed(false)", "is_key"} + demote,
     std::nullopt,
     {},
     {},
     {},
     WidgetMode::Expanded},

    // Pinning and unpinning.
    {"PinFromFocused",
     P::Focused,
     false,
     Event::PinOn,
     key_window,
     {P::Idle, 11, 11, true},
     Calls{"is_key"} + pin_level + Calls{"show"},
     std::nullopt,
     {},
     {pinned_event},
     {true}},
    {"PinWhilePinned",
     P::Idle,
     true,
     Event::PinOn,
     usual,
     {P::Idle, 11, 11, true},
     Calls{"is_key"} + pin_level + Calls{"show"},
     std::nullopt,
     {},
     {pinned_event},
     {true}},
    {"UnpinWhileTheKeyWindowStaysInFront",
     P::Idle,
     true,
     Event::PinOff,
     key_window,
     {P::Focused, 11, 11, false},
     {"is_key"},
     std::nullopt,
     {},
     {unpinned_event},
     {false}},
    {"UnpinWhileNotTheKeyWindowDemotes",
     P::Idle,
     true,
     Event::PinOff,
     usual,
     {P::Idle, 11, 11, false},
     Calls{"is_key"} + demote,
     std::nullopt,
     {},
     {unpinned_event},
     {false}},
    {"PinRefusedLeavesEverything",
     P::Transient,
     false,
     Event::PinOn,
     show_refused,
     {P::Transient, 10, 10, false},
     Calls{"is_key"} + pin_level + Calls{"show"},
     refused},
    {"UnpinWithoutPanelTellsNobody",
     P::Idle,
     true,
     Event::PinOff,
     no_panel,
     {P::Idle, 11, 11, false},
     {},
     missing_panel},
};

// The fixture already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class Transitions : public PresentationTest, public testing::WithParamInterface<TransitionCase> {};

TEST_P(Transitions, ChangeTheStateAndCallThePanelExactly) {
    const auto& row = GetParam();
    start(row.from, row.pinned, row.mode);
    // Done after start, so the presenter exists and finds the panel missing at the moment of the
    // event.
    if (!row.panel.registered) host.unregister();
    if (row.panel.registered) {
        panel().key = row.panel.key;
        panel().grants_focus = row.panel.grants_focus;
        // A failing operation is still recorded, so the row's calls end with it or with the
        // clean-up that follows it.
        if (row.panel.failing != nullptr) panel().fail(row.panel.failing);
    }

    // The two focus events return nothing, so this stays empty for them and their rows expect no
    // answer.
    std::optional<std::string> answer;
    switch (row.event) {
        case Event::Show: answer = presenter->show_widget_window(); break;
        case Event::Hide: answer = presenter->hide_widget_window(); break;
        case Event::PinOn: answer = presenter->set_widget_always_on_top(true); break;
        case Event::PinOff: answer = presenter->set_widget_always_on_top(false); break;
        case Event::AttentionFocusChange:
            answer = presenter->present_widget_attention(WidgetAttentionDismissMode::FocusChange);
            break;
        case Event::Attention3s:
            answer = presenter->present_widget_attention(WidgetAttentionDismissMode::ThreeSeconds);
            break;
        case Event::Attention5s:
            answer = presenter->present_widget_attention(WidgetAttentionDismissMode::FiveSeconds);
            break;
        case Event::FocusGained: presenter->focus_gained(); break;
        case Event::FocusLost: presenter->focus_lost(); break;
    }

    const auto runtime = state->runtime();
    EXPECT_EQ(runtime.presentation, row.to.presentation);
    EXPECT_EQ(runtime.presentation_token, row.to.token);
    EXPECT_EQ(runtime.generation, row.to.generation);
    EXPECT_EQ(runtime.always_on_top, row.to.pinned);
    if (row.panel.registered) {
        // Equality of the whole list also catches additional calls, such as a second change of
        // level.
        EXPECT_EQ(panel().calls(), row.calls);
    }
    EXPECT_EQ(answer, row.answer);
    EXPECT_EQ(scheduler.started, row.timers);
    EXPECT_EQ(events, row.events);
    EXPECT_EQ(tray, row.tray);
}

INSTANTIATE_TEST_SUITE_P(Rows, Transitions, testing::ValuesIn(transition_cases), tests::RowName{});

// ---- The delayed steps ----

TEST_F(PresentationTest, AnAttentionTimerHidesTheWidgetWhenItEnds) {
    start(P::Idle, false);
    ASSERT_EQ(presenter->present_widget_attention(WidgetAttentionDismissMode::ThreeSeconds), std::nullopt);
    (void)panel().take_calls();
    // One millisecond before the end nothing may happen; the next advance reaches exactly 3000 ms.
    scheduler.advance(2999ms);
    EXPECT_TRUE(panel().calls().empty());
    scheduler.advance(1ms);
    EXPECT_EQ(panel().calls(), dismiss);
    const auto runtime = state->runtime();
    EXPECT_EQ(runtime.presentation, P::Idle);
    EXPECT_EQ(runtime.generation, 12u);
}

// A show during attention begins a presentation of its own, with token 12, so the timer that
// belongs to token 11 is outdated. Without that comparison the widget would vanish while the user
// works in it.
TEST_F(PresentationTest, AShowWithinTheAttentionTimeKeepsTheWidget) {
    start(P::Idle, false);
    ASSERT_EQ(presenter->present_widget_attention(WidgetAttentionDismissMode::ThreeSeconds), std::nullopt);
    scheduler.advance(1000ms);
    ASSERT_EQ(presenter->show_widget_window(), std::nullopt);
    EXPECT_EQ(state->runtime().presentation_token, 12u);
    (void)panel().take_calls();
    // 1000 + 2000 ms reaches the end of the first timer, so its step really runs here and has to
    // decide to do nothing.
    scheduler.advance(2000ms);
    // The timer's step finds another token and changes nothing.
    EXPECT_TRUE(panel().calls().empty());
    EXPECT_EQ(state->runtime().presentation, P::Focused);
    EXPECT_EQ(state->runtime().generation, 12u);
}

TEST_F(PresentationTest, TheFocusCheckDemotesAWidgetThatNeverBecameKey) {
    start(P::Idle, false);
    // The show succeeds but the panel does not become key, which leaves the presentation pending
    // and starts the 150 ms check.
    panel().grants_focus = false;
    ASSERT_EQ(presenter->show_widget_window(), std::nullopt);
    (void)panel().take_calls();
    scheduler.advance(149ms);
    EXPECT_TRUE(panel().calls().empty());
    scheduler.advance(1ms);
    // The check asks again before it acts. As the panel is still not key, the widget goes to the
    // back at the normal level instead of floating unfocused above other windows.
    EXPECT_EQ(panel().calls(), Calls{"is_key"} + demote);
    EXPECT_EQ(state->runtime().presentation, P::Idle);
    // 11 came from the show and 12 from ending the presentation.
    EXPECT_EQ(state->runtime().generation, 12u);
}

TEST_F(PresentationTest, TheFocusCheckConfirmsALateFocus) {
    start(P::Idle, false);
    panel().grants_focus = false;
    ASSERT_EQ(presenter->show_widget_window(), std::nullopt);
    panel().key = true;  // the window manager gave the focus after the show returned
    (void)panel().take_calls();
    scheduler.advance(150ms);
    EXPECT_EQ(panel().calls(), Calls{"is_key"});
    EXPECT_EQ(state->runtime().presentation, P::Focused);
    // Confirming the focus continues the same presentation, so the generation does not move.
    EXPECT_EQ(state->runtime().generation, 11u);
}

// Without the check nothing would later settle a pending focus, so the presenter cleans up at once
// and passes on the scheduler's error text.
TEST_F(PresentationTest, AFocusCheckThatCannotStartEndsThePresentationAtOnce) {
    start(P::Idle, false);
    panel().grants_focus = false;
    scheduler.refusal = "Resource temporarily unavailable";
    EXPECT_EQ(presenter->show_widget_window(), "Resource temporarily unavailable");
    // The complete show sequence comes first, because the timer is needed only after the panel has
    // answered that it is not key.
    EXPECT_EQ(panel().calls(), pin_level + show_focused + Calls{"is_key"} + demote);
    EXPECT_EQ(state->runtime().presentation, P::Idle);
    EXPECT_EQ(state->runtime().generation, 12u);
}

// A refused attention timer would leave the widget floating with nothing to end it. It is
// therefore hidden, as the timer would have done, rather than demoted like a failed focus check.
TEST_F(PresentationTest, AnAttentionTimerThatCannotStartDismissesAtOnce) {
    start(P::Idle, false);
    scheduler.refusal = "Resource temporarily unavailable";
    EXPECT_EQ(presenter->present_widget_attention(WidgetAttentionDismissMode::FiveSeconds),
              "Resource temporarily unavailable");
    EXPECT_EQ(panel().calls(), pin_level + attention + dismiss);
    EXPECT_EQ(state->runtime().presentation, P::Idle);
    EXPECT_EQ(scheduler.pending(), 0u);
}

TEST_F(PresentationTest, AStepAfterThePresenterIsGoneDoesNothing) {
    start(P::Idle, false);
    ASSERT_EQ(presenter->present_widget_attention(WidgetAttentionDismissMode::FiveSeconds), std::nullopt);
    // The test gives up its own reference while the timer is still pending. A step that kept the
    // presenter alive would hide the panel below.
    presenter.reset();
    (void)panel().take_calls();
    scheduler.advance(5000ms);
    EXPECT_TRUE(panel().calls().empty());
    // The state outlives the presenter and keeps the last presentation, because nobody is left to
    // end it.
    EXPECT_EQ(state->runtime().presentation, P::Transient);
}

// Unpinning must not push a widget that is in use behind other windows. It becomes a focused
// presentation instead, and the ordinary focus loss ends that later.
TEST_F(PresentationTest, UnpinningTheKeyWidgetDemotesItOnlyWhenItLosesFocus) {
    start(P::Idle, true);
    panel().key = true;
    ASSERT_EQ(presenter->set_widget_always_on_top(false), std::nullopt);
    EXPECT_EQ(state->runtime().presentation, P::Focused);
    // Changed before focus_lost, which asks the panel whether it is key; a panel that is still key
    // would keep its presentation.
    panel().key = false;
    (void)panel().take_calls();
    presenter->focus_lost();
    EXPECT_EQ(panel().calls(), compact_focus_loss + demote);
    EXPECT_EQ(state->runtime().presentation, P::Idle);
}

// Attention switches the keyboard off while it shows the panel, so that showing does not take the
// focus, and then restores what it found. Here the show before it had switched access on, so the
// last call carries true.
TEST_F(PresentationTest, AttentionKeepsTheKeyboardAccessItFound) {
    start(P::Idle, false);
    ASSERT_EQ(presenter->show_widget_window(), std::nullopt);
    ASSERT_TRUE(WIDGET_ACCEPTS_KEYBOARD.load());
    (void)panel().take_calls();
    ASSERT_EQ(presenter->present_widget_attention(WidgetAttentionDismissMode::FiveSeconds), std::nullopt);
    EXPECT_EQ(panel().calls(), (Calls{"set_accepts_keyboard(false)", "show", "set_accepts_keyboard(true)"}));
    // The process-wide flag and the panel's own setting are checked separately, because both have
    // to be restored.
    EXPECT_TRUE(WIDGET_ACCEPTS_KEYBOARD.load());
    EXPECT_TRUE(panel().accepts_keyboard);
}

// ---- Sizes ----

const Calls interactive_mode = {"set_accepts_keyboard(true)", "set_becomes_key_only_if_needed(false)",
                                "set_has_shadow(true)",       "set_movable_by_window_background(false)",
                                "show_and_make_key",          "focus_web_view"};
// Compact mode gives up the key status before showing the panel again, so the widget stays visible
// without holding the keyboard.
const Calls compact_mode = {"set_accepts_keyboard(false)",
                            "set_becomes_key_only_if_needed(true)",
                            "set_has_shadow(false)",
                            "set_movable_by_window_background(true)",
                            "resign_key",
                            "show"};

// Adds a window to the presenter tests. Window and panel keep separate logs, so an expected list
// fixes the order within one log but not between the two.
class SizeTest : public PresentationTest {
protected:
    void SetUp() override {
        // The base has to run first: it resets the shared flags and registers the panel that the
        // presenter works on.
        PresentationTest::SetUp();
        start(P::Idle, false);
        window.position = {1552, 792};  // the compact widget in the bottom-right quarter
    }
    fs::path file() const { return state->detail_size_path(); }

    tests::FakeWidgetWindow window;
};

// A round trip. Expanding keeps the bottom-right corner (1896, 1056), so the window moves to 1896
// - 600 = 1296 and 1056 - 800 = 256. Collapsing uses the position saved before the expansion.
TEST_F(SizeTest, ExpandingFromTheBottomRightKeepsTheCornerAndCollapsingRestoresThePosition) {
    EXPECT_EQ(presenter->set_widget_detail_expanded(window, true), std::nullopt);
    // The limits come before the size, so the larger size is requested only after the window has
    // been made resizable with its new minimum.
    EXPECT_EQ(window.take_calls(),
              (Calls{"set_size_limits(420x540, resizable)", "set_size(600x800)", "set_outer_position(1296,256)"}));
    // Expanding from idle begins a focused presentation, hence the floating level. The final
    // is_key confirms the focus at once.
    EXPECT_EQ(panel().take_calls(), pin_level + interactive_mode + Calls{"is_key"});
    EXPECT_EQ(state->runtime().presentation, P::Focused);
    // Saved in physical pixels before the move; afterwards the window could no longer tell where
    // the compact widget stood.
    EXPECT_EQ(state->runtime().saved_compact_position, (PhysicalPosition{1552, 792}));

    EXPECT_EQ(presenter->set_widget_detail_expanded(window, false), std::nullopt);
    EXPECT_EQ(window.take_calls(),
              (Calls{"set_size_limits(344x264, fixed)", "set_size(344x264)", "set_outer_position(1552,792)"}));
    // The widget is not pinned, so leaving the expanded mode also ends its presentation and sends
    // it to the back.
    EXPECT_EQ(panel().take_calls(), compact_mode + demote);
    const auto runtime = state->runtime();
    EXPECT_EQ(runtime.mode, WidgetMode::Compact);
    EXPECT_EQ(runtime.presentation, P::Idle);
    // Cleared once it has been used, so an old position is not applied to a later collapse.
    EXPECT_EQ(runtime.saved_compact_position, std::nullopt);
    // Leaving the expanded mode writes the size at once, in the file's form.
    EXPECT_EQ(tests::read_file(file()),
              "{\n  \"schemaVersion\": 2,\n  \"size\": {\n    \"width\": 600.0,\n    \"height\": 800.0\n  }\n}");
}

TEST_F(SizeTest, AnEdgeDragWhileExpandedIsTheSizeWrittenWhenCollapsing) {
    ASSERT_EQ(presenter->set_widget_detail_expanded(window, true), std::nullopt);
    // The fake window does not report its own changes, so the test sets the size and then tells
    // the presenter about it. At scale 1.0 the 700 x 900 pixels are also 700 x 900 points.
    window.size = {700, 900};
    presenter->window_resized(700, 900, 1.0);
    ASSERT_EQ(presenter->set_widget_detail_expanded(window, false), std::nullopt);
    // Read back from the file, while the next line checks the copy in memory; both have to hold
    // the dragged size.
    EXPECT_EQ(load_detail_size(file()), (WidgetDetailSize{700, 900}));
    EXPECT_EQ(state->detail_size(), (WidgetDetailSize{700, 900}));
}

TEST_F(SizeTest, WithoutAKnownPositionCollapsingPlacesByTheEdgeRule) {
    // With no position there is nothing to save and no corner to keep, so expanding changes the
    // limits and the size but sends no move.
    window.failing.insert("outer_position");
    ASSERT_EQ(presenter->set_widget_detail_expanded(window, true), std::nullopt);
    EXPECT_EQ(window.take_calls(), (Calls{"set_size_limits(420x540, resizable)", "set_size(600x800)"}));
    window.failing.clear();
    // The expanded window now stands in the bottom-right quarter, and its position can be read
    // again. The edge rule keeps the corner (1896, 1056): 1896 - 344 = 1552 and 1056 - 264 = 792.
    window.position = {1296, 256};
    ASSERT_EQ(presenter->set_widget_detail_expanded(window, false), std::nullopt);
    EXPECT_EQ(window.take_calls(),
              (Calls{"set_size_limits(344x264, fixed)", "set_size(344x264)", "set_outer_position(1552,792)"}));
}

// 2000 x 2000 does not fit full HD and is cut to 1920 - 48 = 1872 by 1080 - 48 = 1032. The right
// edge 1896 stays, so x is 1896 - 1872 = 24, and the top stays at 24.
TEST_F(SizeTest, AStoredSizeLargerThanTheScreenIsCutAndKept) {
    state->remember_detail_size(2000, 2000);
    window.position = {1552, 24};
    ASSERT_EQ(presenter->set_widget_detail_expanded(window, true), std::nullopt);
    EXPECT_EQ(window.take_calls(),
              (Calls{"set_size_limits(420x540, resizable)", "set_size(1872x1032)", "set_outer_position(24,24)"}));
    // The cut size replaces the remembered one, so the state agrees with the window actually on
    // the screen.
    EXPECT_EQ(state->detail_size(), (WidgetDetailSize{1872, 1032}));
}

// Repeating the current mode must not resize or move the window, since that would undo what the
// user has changed.
TEST_F(SizeTest, ExpandingAgainOnlyFocusesTheWidget) {
    ASSERT_EQ(presenter->set_widget_detail_expanded(window, true), std::nullopt);
    (void)window.take_calls();
    (void)panel().take_calls();
    EXPECT_EQ(presenter->set_widget_detail_expanded(window, true), std::nullopt);
    EXPECT_TRUE(window.calls.empty());
    // The level calls are missing because the focused presentation is still held. The panel just
    // gets its interactive settings and the focus again.
    EXPECT_EQ(panel().calls(), interactive_mode + Calls{"is_key"});
    EXPECT_EQ(presenter->set_widget_detail_expanded(window, false), std::nullopt);
    (void)window.take_calls();
    (void)panel().take_calls();
    EXPECT_EQ(presenter->set_widget_detail_expanded(window, false), std::nullopt);
    EXPECT_TRUE(window.calls.empty());
    // Collapsing a compact widget does nothing at all, so a repeated request cannot demote or
    // re-show it.
    EXPECT_TRUE(panel().calls().empty());
}

TEST_F(SizeTest, RowsAreCutToTheWorkAreaAndTheSameRowsAgainChangeNothing) {
    window.monitor = WidgetWorkArea{2.0, 0, 0, 2400, 1200};
    window.scale = 2.0;
    // The top-right placement at scale 2: 2400 - 688 - 48 = 1664 and 48. Growing downwards from
    // there keeps the right edge and the top, so the move below repeats the same position.
    window.position = {1664, 48};
    const auto layout = presenter->set_widget_all_tasks_rows(window, 6);
    ASSERT_TRUE(layout) << layout.error();
    EXPECT_EQ(all_tasks_layout_json(*layout), R"({"visibleRows":4,"height":468.0})");
    EXPECT_EQ(window.take_calls(),
              (Calls{"set_size_limits(344x264, fixed)", "set_size(344x468)", "set_outer_position(1664,48)"}));
    // The grid uses the compact panel settings but is then shown with the focus, which begins a
    // presentation of its own.
    EXPECT_EQ(panel().take_calls(), compact_mode + pin_level + show_focused + Calls{"is_key"});
    const auto generation = state->runtime().generation;

    // 7 is a different request, but the area cuts it to the same four rows. The comparison is made
    // after the cut, so neither window nor panel is touched.
    EXPECT_EQ(presenter->set_widget_all_tasks_rows(window, 7), layout);
    EXPECT_TRUE(window.calls.empty());
    EXPECT_TRUE(panel().calls().empty());
    // An unchanged generation shows that no presentation was begun or ended behind the silent
    // logs.
    EXPECT_EQ(state->runtime().generation, generation);
}

// Going to the grid leaves the expanded mode as well, so it has the same duties as collapsing:
// write the detail size, use the saved position and clear it.
TEST_F(SizeTest, TheGridAfterTheExpandedModeRestoresTheCompactPositionAndWritesTheSize) {
    ASSERT_EQ(presenter->set_widget_detail_expanded(window, true), std::nullopt);
    (void)window.take_calls();
    const auto layout = presenter->set_widget_all_tasks_rows(window, 3);
    ASSERT_TRUE(layout) << layout.error();
    // Three rows need 60 + 3 * 102 = 366 points.
    EXPECT_EQ(*layout, (WidgetAllTasksLayout{3, 366}));
    EXPECT_EQ(window.take_calls(),
              (Calls{"set_size_limits(344x264, fixed)", "set_size(344x366)", "set_outer_position(1552,792)"}));
    EXPECT_EQ(load_detail_size(file()), (WidgetDetailSize{600, 800}));
    EXPECT_EQ(state->runtime().saved_compact_position, std::nullopt);
}

TEST_F(SizeTest, WithoutAWorkAreaNothingChanges) {
    window.monitor.reset();
    window.primary.reset();
    // Neither monitor query fails here; both answer that there is no monitor, which becomes the
    // shell's own error text.
    EXPECT_EQ(presenter->set_widget_detail_expanded(window, true),
              "the primary monitor does not expose a usable work area");
    EXPECT_EQ(presenter->set_widget_all_tasks_rows(window, 4).error(),
              "the primary monitor does not expose a usable work area");
    window.monitor = WidgetWorkArea{1.0, 0, 0, 1920, 1080};
    // A query that fails is passed on with its own text, so the two causes can be told apart.
    window.failing.insert("monitor_work_area");
    EXPECT_EQ(presenter->set_widget_detail_expanded(window, true), "no monitors");
    // One check covers all three attempts: the work area is found before any message is sent, so a
    // failure leaves window, panel and mode as they were.
    EXPECT_TRUE(window.calls.empty());
    EXPECT_TRUE(panel().calls().empty());
    EXPECT_EQ(state->runtime().mode, WidgetMode::Compact);
}

TEST_F(SizeTest, AFailedResizeIsAnsweredAndTheModeStaysRecorded) {
    window.failing.insert("set_size");
    EXPECT_EQ(presenter->set_widget_detail_expanded(window, true), "size refused");
    // The mode is recorded before the window is resized, so a refused resize leaves it at
    // Expanded. A caller must not read an error as a sign that the mode is unchanged.
    EXPECT_EQ(state->runtime().mode, WidgetMode::Expanded);
    // The window is changed before the panel, so after this failure the panel has received
    // nothing.
    EXPECT_TRUE(panel().calls().empty());
}

TEST_F(SizeTest, StartUpPlacesTheWidgetBeforeMakingItThePanel) {
    // SetUp has registered the panel, but at start-up none exists yet, so it is removed to let the
    // call create it.
    host.unregister();
    ASSERT_TRUE(presenter->place_and_configure(window));
    EXPECT_EQ(window.take_calls(), Calls{"set_outer_position(1552,24)"});
    // The complete list belongs to the panel's own configuration. Here the first and last calls
    // are enough to show that it was configured without keyboard access and then shown.
    const Calls& calls = panel().calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "set_accepts_keyboard(false)");
    EXPECT_EQ(calls.back(), "show");

    window.monitor.reset();
    window.primary.reset();
    // The first half registered the panel again. Without this line the check for a missing panel
    // below could not succeed.
    host.unregister();
    EXPECT_EQ(presenter->place_and_configure(window).error(), WidgetShellError::missing_work_area());
    // Placement comes first, so when it fails the window has not been turned into a panel.
    EXPECT_EQ(host.panel("main"), nullptr);
}

TEST_F(SizeTest, TheWidgetStartsInTheTopRightCorner) {
    ASSERT_TRUE(presenter->place_widget(window));
    EXPECT_EQ(window.take_calls(), Calls{"set_outer_position(1552,24)"});
    // Smaller than the compact 344 x 264, so the area exists but cannot hold the widget, and the
    // answer is the same as for no area.
    window.monitor = WidgetWorkArea{1.0, 0, 0, 300, 200};
    EXPECT_EQ(presenter->place_widget(window).error(), WidgetShellError::missing_work_area());
}

// ---- The runtime's focused presentation ----

TEST(FocusedPresentationStart, AnswersTheTokenAndHowItStarted) {
    tests::TempDir root;
    const struct {
        const char* name;
        PresentationState presentation;
        bool pinned;
        FocusedPresentation answer;
    } rows[] = {
        {"Pinned", P::Focused, true, {0, FocusedPresentationStart::Pinned}},
        {"Pending", P::FocusPending, false, {10, FocusedPresentationStart::AlreadyActive}},
        {"Held", P::Focused, false, {10, FocusedPresentationStart::AlreadyActive}},
        {"Idle", P::Idle, false, {11, FocusedPresentationStart::Began}},
        {"Transient", P::Transient, false, {11, FocusedPresentationStart::Began}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WidgetShellRuntime runtime;
        runtime.presentation = row.presentation;
        runtime.presentation_token = 10;
        runtime.generation = 10;
        runtime.always_on_top = row.pinned;
        // A new state for each row, so the generation starts from 10 again and one row's token
        // does not shift the next.
        WidgetShellState state(root.path() / "widget-detail-size.json", runtime, {});
        EXPECT_EQ(state.begin_focused_presentation(), row.answer);
    }
}

// ---- The dismiss mode ----

TEST(DismissMode, IsReadFromItsNameOrTheOneKeyObject) {
    const struct {
        const char* json;
        Result<WidgetAttentionDismissMode, std::string> mode;
    } rows[] = {
        {R"("focus-change")", WidgetAttentionDismissMode::FocusChange},
        {R"("3s")", WidgetAttentionDismissMode::ThreeSeconds},
        {R"("5s")", WidgetAttentionDismissMode::FiveSeconds},
        {R"({"3s": null})", WidgetAttentionDismissMode::ThreeSeconds},
        {R"({"focus-change": null})", WidgetAttentionDismissMode::FocusChange},
        {R"("10s")", fail(std::string("unknown variant `10s`, expected one of `focus-change`, `3s`, `5s`"))},
        {R"("3S")", fail(std::string("unknown variant `3S`, expected one of `focus-change`, `3s`, `5s`"))},
        {R"({"7s": null})", fail(std::string("unknown variant `7s`, expected one of `focus-change`, `3s`, `5s`"))},
        {R"({"3s": 1})", fail(std::string("invalid type: integer `1`, expected unit variant"))},
        {R"({"3s": null, "5s": null})",
         fail(std::string("invalid type: map, expected one of `focus-change`, `3s`, `5s`"))},
        {"3", fail(std::string("invalid type: integer `3`, expected one of `focus-change`, `3s`, `5s`"))},
        {"null", fail(std::string("invalid type: null, expected one of `focus-change`, `3s`, `5s`"))},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.json);
        // Results are compared whole, so one table serves both the modes and the errors.
        EXPECT_EQ(parse_dismiss_mode(nlohmann::json::parse(row.json)), row.mode);
    }
    EXPECT_EQ(dismiss_mode_name(WidgetAttentionDismissMode::FocusChange), "focus-change");
    EXPECT_EQ(dismiss_mode_name(WidgetAttentionDismissMode::FiveSeconds), "5s");
}

// ---- The timers' threads ----

TEST(ThreadStepScheduler, PostsTheStepFromANamedThreadAfterTheDelay) {
    // Declared before the scheduler and so destroyed after it, because the timer's step uses the
    // mutex and the list from another thread.
    std::mutex mutex;
    std::vector<std::string> ran;
    // This poster runs the step directly on the timer's thread, which is what allows the step to
    // read that thread's own name.
    ThreadStepScheduler scheduler([&](std::function<void()> step) { step(); });
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(scheduler.schedule(presentation_timer_name, 20ms, [&] {
        // On Linux this path gives the name of the thread that opens it, so it must be read inside
        // the step.
        std::ifstream comm("/proc/thread-self/comm");
        std::string name;
        std::getline(comm, name);
        std::lock_guard lock(mutex);
        ran.push_back(name);
    }));
    // The step runs at an unknown moment, so the test polls, and takes the lock for each look
    // because the other thread may be writing.
    ASSERT_TRUE(tests::eventually([&] {
        std::lock_guard lock(mutex);
        return !ran.empty();
    }));
    // Just the lower bound is checked: a busy machine may run the step late, but it must not run
    // early.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 20ms);
    std::lock_guard lock(mutex);
    // Linux keeps the first 15 bytes of "wrenfold-widget-presentation".
    EXPECT_EQ(ran, std::vector<std::string>{"wrenfold-widget"});
}

// Both timers would sleep for a minute. The inner scope destroys the scheduler at once, which has
// to wake the sleepers instead of waiting for them.
TEST(ThreadStepScheduler, DropsTheStepsOfTimersStillSleepingWhenDestroyed) {
    std::atomic<int> posted{0};
    const auto started = std::chrono::steady_clock::now();
    {
        // Counts the calls to the poster rather than the steps, so even handing over a dropped
        // step would be noticed. The counter is atomic because timer threads may call this.
        ThreadStepScheduler scheduler([&](std::function<void()>) { posted.fetch_add(1); });
        ASSERT_TRUE(scheduler.schedule(focus_reconcile_timer_name, 60s, [] {}));
        ASSERT_TRUE(scheduler.schedule(presentation_timer_name, 60s, [] {}));
    }
    // Far below the 60 seconds of the timers, yet generous enough for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(posted.load(), 0);
}

}  // namespace
}  // namespace wrenfold::widget_shell
