/*
 * Drives an account session router through its public calls and checks results, errors and the
 * state left behind. Three tables of rows cover building a router, operations that succeed and
 * calls that are refused; the latter two start from one standard router, and each row prepares it,
 * runs one call and compares a copy of the router's observable state with the state expected.
 * Plain tests then follow one router through longer sequences, where the order of steps matters:
 * switch epochs counting up, begin followed by commit, and begin followed by rollback. The last
 * test pins the display and debug text of the errors.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "router/router.h"
#include "support/row_name.h"

namespace wrenfold::router {
namespace {

using domain::CredentialGeneration;
using domain::ProviderMode;
using tests::PrintTo;
using Kind = RouterError::Kind;

// These helpers return values, so they cannot use ASSERT: `value()` throws when there is
// none, which fails the test instead of going on with nothing.
AccountId account_id(const std::string& text) {
    auto id = AccountId::create(text);
    EXPECT_TRUE(id.has_value()) << text;
    // The result is turned into an rvalue so that `value()` can hand the id over by move instead
    // of copying it.
    return std::move(id).value();
}

TaskId task_id(const std::string& text) {
    auto id = TaskId::create(text);
    EXPECT_TRUE(id.has_value()) << text;
    return std::move(id).value();
}

CredentialGeneration generation(std::uint64_t value) {
    auto made = CredentialGeneration::create(value);
    EXPECT_TRUE(made.has_value()) << value;
    return std::move(made).value();
}

// An identity pairs an account with one credential generation, and the two must both match for
// identities to be equal. The tables vary one part at a time: `identity("a", 2)` is as wrong for a
// task owned by "a" at generation 1 as `identity("b", 4)` is.
EventIdentity identity(const std::string& account, std::uint64_t credential_generation) {
    return EventIdentity{.account_id = account_id(account), .credential_generation = generation(credential_generation)};
}

// The label is derived from the id, so two calls with the same arguments give equal profiles. The
// tests rely on that when they build an expected profile separately from the one handed to the
// router.
AccountProfile profile(ProviderMode mode, const std::string& id, std::uint64_t credential_generation) {
    auto made = AccountProfile::create(mode, account_id(id), generation(credential_generation), "Account " + id,
                                       std::nullopt, std::nullopt);
    EXPECT_TRUE(made.has_value());
    return std::move(made).value();
}

// Everything a caller can observe of a router, compared whole before and after a call.
struct Observed {
    // The fields are held by value, so an `Observed` keeps the old state while the router it was
    // taken from moves on. A reference here would make the before and after comparisons compare
    // the router with itself.
    EventIdentity active_identity;
    std::map<AccountId, AccountProfile> accounts;
    std::map<TaskId, EventIdentity> task_owners;
    // The operation epoch of the switch that is open, or nothing when no switch is open.
    std::optional<std::uint64_t> pending_switch;
    // The epoch the next switch will take. It is part of the comparison so that a refused call or
    // a switch to the active account cannot use up an epoch unnoticed.
    std::uint64_t next_epoch = 0;

    // The defaulted comparison goes through the members one by one, so a new field joins it by
    // itself; `observe` has to fill the field as well, or both sides carry its default and the
    // check says nothing.
    bool operator==(const Observed&) const = default;
};

// Reads the router through its accessors and copies what they return. Tests take one of these
// after preparing the router and before the call under test.
Observed observe(const AccountSessionRouter& router) {
    return Observed{.active_identity = router.active_identity(),
                    .accounts = router.accounts(),
                    .task_owners = router.task_owners(),
                    .pending_switch = router.pending_switch(),
                    .next_epoch = router.next_epoch()};
}

// GoogleTest finds this by argument-dependent lookup, because `Observed` lives in the same
// namespace, and uses it when a comparison fails. For the standard router the text lists a@1, b@4,
// desktop@1 and system@1 as accounts, then the owner of "t1", "pending none" and "next epoch 1".
void PrintTo(const Observed& observed, std::ostream* out) {
    *out << "active " << observed.active_identity << ", accounts";
    // The map walks its entries in key order, so the expected and actual texts line up whatever
    // order the accounts were added in.
    for (const auto& [id, account] : observed.accounts) {
        *out << ' ' << id << '@' << account.credential_generation();
    }
    *out << ", owners";
    for (const auto& [task, owner] : observed.task_owners) {
        *out << ' ' << task << "->" << owner;
    }
    *out << ", pending " << (observed.pending_switch ? std::to_string(*observed.pending_switch) : "none")
         << ", next epoch " << observed.next_epoch;
}

// Managed "a" (generation 1, active) and "b" (generation 4), the system companion "system"
// (generation 1) and the desktop companion "desktop" (generation 1), with task "t1" started on
// "a".
AccountSessionRouter standard_router() {
    // "b" has a generation unlike the others, so an identity put together from the wrong account's
    // generation shows up as a mismatch.
    auto router = AccountSessionRouter::create(
        {profile(ProviderMode::CodexManaged, "a", 1), profile(ProviderMode::CodexManaged, "b", 4),
         profile(ProviderMode::CodexSystemCompanion, "system", 1),
         profile(ProviderMode::CodexDesktopCompanion, "desktop", 1)},
        account_id("a"));
    EXPECT_TRUE(router.has_value());
    // A task goes to the identity active when it starts, so "t1" belongs to "a" at generation 1
    // from here on. Starting it takes no epoch: the first switch on this router still gets epoch
    // 1.
    EXPECT_TRUE(router.value().start_task(task_id("t1")).has_value());
    return std::move(router).value();
}

// Reduces a result to its error, or to nothing when the call succeeded. The parameter is `auto`
// because the router's calls return results with different value types, and the rejection rows
// need one common return type.
std::optional<RouterError> error_of(const auto& result) {
    if (result) {
        return std::nullopt;
    }
    return result.error();
}

// ---- Building --------------------------------------------------------------------------------

struct BuildRow {
    const char* name;
    // A function rather than a list, so the profiles are made when the test body asks for them and
    // a profile that cannot be made fails that row's test.
    std::function<std::vector<AccountProfile>()> profiles;
    std::string active;
    // Nothing means the router must be built; otherwise this is the complete error expected,
    // including the account id it carries.
    std::optional<RouterError> refusal;
};

class RouterBuildTest : public testing::TestWithParam<BuildRow> {};

// Rows differ in the profiles given, the id asked to be active and the outcome. An empty profile
// list has its own error, EmptyAccounts, although the active id is missing from it as well, so the
// list is tested for emptiness before the active id is judged.
INSTANTIATE_TEST_SUITE_P(
    Rows, RouterBuildTest,
    testing::Values(
        BuildRow{"two_accounts",
                 [] {
                     // The active id is that of the second profile, which shows that it is chosen
                     // by id and not by position.
                     return std::vector{profile(ProviderMode::CodexManaged, "a", 1),
                                        profile(ProviderMode::CodexManaged, "b", 4)};
                 },
                 "b", std::nullopt},
        BuildRow{"system_companion_active",
                 [] { return std::vector{profile(ProviderMode::CodexSystemCompanion, "system", 1)}; }, "system",
                 std::nullopt},
        BuildRow{"same_id_twice",
                 [] {
                     // The two "a" profiles differ in generation and have "b" between them: a
                     // duplicate is decided by id alone and need not be adjacent.
                     return std::vector{profile(ProviderMode::CodexManaged, "a", 1),
                                        profile(ProviderMode::CodexManaged, "b", 1),
                                        profile(ProviderMode::CodexManaged, "a", 2)};
                 },
                 "a", RouterError::duplicate_account(account_id("a"))},
        // The duplicate is found while inserting, before the active id is looked at.
        BuildRow{"same_id_twice_and_active_missing",
                 [] {
                     return std::vector{profile(ProviderMode::CodexManaged, "a", 1),
                                        profile(ProviderMode::CodexManaged, "a", 1)};
                 },
                 "z", RouterError::duplicate_account(account_id("a"))},
        BuildRow{"no_profile", [] { return std::vector<AccountProfile>{}; }, "a", RouterError::of(Kind::EmptyAccounts)},
        BuildRow{"active_not_among_profiles", [] { return std::vector{profile(ProviderMode::CodexManaged, "a", 1)}; },
                 "b", RouterError::of(Kind::ActiveAccountMissing)}),
    tests::RowName{});

TEST_P(RouterBuildTest, BuildsOrRefuses) {
    const auto& row = GetParam();
    // Kept in a local because the accepted rows compare the router's accounts against these same
    // profiles further down.
    const auto profiles = row.profiles();
    auto router = AccountSessionRouter::create(profiles, account_id(row.active));
    if (row.refusal) {
        ASSERT_FALSE(router.has_value());
        // Compares the whole error and not just its kind, so a duplicate reported with the wrong
        // account id fails too.
        EXPECT_EQ(router.error(), *row.refusal) << router.error();
        return;
    }
    ASSERT_TRUE(router.has_value()) << router.error();
    EXPECT_EQ(router->active_account().id(), account_id(row.active));
    EXPECT_EQ(router->pending_switch(), std::nullopt);
    // Epochs start at 1, which leaves 0 free to stand for "no switch yet" in the receipts checked
    // further down.
    EXPECT_EQ(router->next_epoch(), 1u);
    EXPECT_TRUE(router->task_owners().empty());
    // Equal sizes together with the lookups below prove that the router holds exactly the given
    // profiles; the lookups alone would miss an extra account. This works because the accepted
    // rows have distinct ids.
    ASSERT_EQ(router->accounts().size(), profiles.size());
    for (const auto& expected : profiles) {
        const AccountProfile* found = router->account(expected.id());
        ASSERT_NE(found, nullptr) << expected.id();
        EXPECT_EQ(*found, expected);
        // Compares pointers, so the lookup by key has to reach the very same stored profile as the
        // lookup by id, not merely an equal one.
        EXPECT_EQ(router->account(AccountKey{.account_id = expected.id()}), found);
    }
}

// Covers the form of `create` that takes one profile instead of a list. The active id is still
// checked against it, so naming "b" with only "a" present is refused just as in the list form.
TEST(RouterBuild, SingleProfileForm) {
    auto router = AccountSessionRouter::create(profile(ProviderMode::CodexManaged, "a", 7), account_id("a"));
    ASSERT_TRUE(router.has_value()) << router.error();
    EXPECT_EQ(router->active_identity(), identity("a", 7));
    // An unknown id gives a null pointer here, not an error, so callers have to test the result
    // before using it.
    EXPECT_EQ(router->account(account_id("b")), nullptr);

    auto missing = AccountSessionRouter::create(profile(ProviderMode::CodexManaged, "a", 7), account_id("b"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), Kind::ActiveAccountMissing);
}

// ---- Successful operations -------------------------------------------------------------------

struct SuccessRow {
    const char* name;
    // Brings the standard router to the state the operation starts from.
    std::function<void(AccountSessionRouter&)> arrange;
    // Runs the operation, checking its own result.
    std::function<void(AccountSessionRouter&)> act;
    // Turns the state before the operation into the state expected after it.
    std::function<void(Observed&)> expect;
};

class RouterSuccessTest : public testing::TestWithParam<SuccessRow> {};

// The arrange step for rows that start from the standard router as it stands.
void nothing(AccountSessionRouter&) {}

// In each row `expect` edits a copy of the state taken before the call. A row with an empty
// `expect` therefore claims that the call changes nothing observable, which is a real check and
// not a gap.
INSTANTIATE_TEST_SUITE_P(
    Rows, RouterSuccessTest,
    testing::Values(
        SuccessRow{"add_account", nothing,
                   [](AccountSessionRouter& router) {
                       // Adding an account neither makes it active nor touches task owners or
                       // epochs; the one change expected is the new entry.
                       EXPECT_TRUE(router.add_account(profile(ProviderMode::CodexManaged, "c", 2)).has_value());
                   },
                   [](Observed& state) {
                       state.accounts.emplace(account_id("c"), profile(ProviderMode::CodexManaged, "c", 2));
                   }},
        SuccessRow{"start_task_routes_to_active_identity", nothing,
                   [](AccountSessionRouter& router) {
                       const auto owner = router.start_task(task_id("t2"));
                       // An ASSERT inside a lambda returns from that lambda alone. It protects the
                       // dereference below, while the test body carries on and still compares the
                       // router's state.
                       ASSERT_TRUE(owner.has_value()) << owner.error();
                       EXPECT_EQ(*owner, identity("a", 1));
                       EXPECT_EQ(router.task_owner(task_id("t2")), identity("a", 1));
                   },
                   [](Observed& state) { state.task_owners.emplace(task_id("t2"), identity("a", 1)); }},
        SuccessRow{"start_task_after_switch_routes_to_new_identity",
                   [](AccountSessionRouter& router) { ASSERT_TRUE(router.switch_active(account_id("b"))); },
                   [](AccountSessionRouter& router) {
                       // The arrange step made "b" active, so the new task gets generation 4 of
                       // "b". The existing "t1" stays with "a", since the expected state adds "t2"
                       // and alters nothing else.
                       const auto owner = router.start_task(task_id("t2"));
                       ASSERT_TRUE(owner.has_value()) << owner.error();
                       EXPECT_EQ(*owner, identity("b", 4));
                   },
                   [](Observed& state) { state.task_owners.emplace(task_id("t2"), identity("b", 4)); }},
        SuccessRow{"accept_task_event_from_owner", nothing,
                   [](AccountSessionRouter& router) {
                       // Accepting an event is a check of ownership and leaves no trace in the
                       // router's state.
                       EXPECT_TRUE(router.accept_task_event(task_id("t1"), identity("a", 1)).has_value());
                   },
                   [](Observed&) {}},
        SuccessRow{"accept_task_event_from_owner_after_switch",
                   [](AccountSessionRouter& router) { ASSERT_TRUE(router.switch_active(account_id("b"))); },
                   [](AccountSessionRouter& router) {
                       // "a" is no longer active, yet its event for "t1" is accepted: the task's
                       // recorded owner decides, not the active account. Work begun before a
                       // switch can thus still report afterwards.
                       EXPECT_TRUE(router.accept_task_event(task_id("t1"), identity("a", 1)).has_value());
                   },
                   [](Observed&) {}},
        SuccessRow{"finish_task_removes_owner", nothing,
                   [](AccountSessionRouter& router) {
                       // Finishing needs the owner's identity and removes the routing entry, so a
                       // later lookup finds no owner.
                       EXPECT_TRUE(router.finish_task(task_id("t1"), identity("a", 1)).has_value());
                       EXPECT_EQ(router.task_owner(task_id("t1")), std::nullopt);
                   },
                   [](Observed& state) { state.task_owners.erase(task_id("t1")); }},
        SuccessRow{"rebind_task_owner_to_managed_account", nothing,
                   [](AccountSessionRouter& router) {
                       // The arguments are the task, the owner the caller believes it has, and the
                       // new owner. Once rebound, the old identity is shut out at once and the new
                       // one let in, which the two calls below confirm. The active account stays
                       // "a".
                       const auto rebound = router.rebind_task_owner(task_id("t1"), identity("a", 1), identity("b", 4));
                       ASSERT_TRUE(rebound.has_value()) << rebound.error();
                       EXPECT_EQ(router.accept_task_event(task_id("t1"), identity("a", 1)).error().kind(),
                                 Kind::IdentityMismatch);
                       EXPECT_TRUE(router.accept_task_event(task_id("t1"), identity("b", 4)).has_value());
                   },
                   [](Observed& state) { state.task_owners.at(task_id("t1")) = identity("b", 4); }},
        SuccessRow{"rebind_task_owner_to_same_owner", nothing,
                   [](AccountSessionRouter& router) {
                       // Naming the current owner on both sides is accepted and leaves the state
                       // as it was.
                       EXPECT_TRUE(
                           router.rebind_task_owner(task_id("t1"), identity("a", 1), identity("a", 1)).has_value());
                   },
                   [](Observed&) {}},
        SuccessRow{"switch_active_to_managed_account", nothing,
                   [](AccountSessionRouter& router) {
                       const auto receipt = router.switch_active(account_id("b"));
                       ASSERT_TRUE(receipt.has_value()) << receipt.error();
                       // The receipt holds the epoch, the identity active before and the identity
                       // active now. The extra parentheses keep the preprocessor from splitting
                       // the braced list into several macro arguments at its commas.
                       EXPECT_EQ(*receipt, (SwitchReceipt{1, identity("a", 1), identity("b", 4)}));
                   },
                   [](Observed& state) {
                       state.active_identity = identity("b", 4);
                       state.next_epoch = 2;
                   }},
        SuccessRow{"switch_active_to_system_companion", nothing,
                   [](AccountSessionRouter& router) {
                       // The system companion may become the active account even though tasks
                       // cannot be started on it or rebound to it, as the rejection rows show.
                       const auto receipt = router.switch_active(account_id("system"));
                       ASSERT_TRUE(receipt.has_value()) << receipt.error();
                       EXPECT_EQ(*receipt, (SwitchReceipt{1, identity("a", 1), identity("system", 1)}));
                   },
                   [](Observed& state) {
                       state.active_identity = identity("system", 1);
                       state.next_epoch = 2;
                   }},
        SuccessRow{"switch_active_with_expected_identity", nothing,
                   [](AccountSessionRouter& router) {
                       // The expected identity describes the target, not the account being left.
                       // It matches the registered "b" at generation 4, so the switch goes through
                       // exactly as without it.
                       const auto receipt = router.switch_active(account_id("b"), identity("b", 4));
                       ASSERT_TRUE(receipt.has_value()) << receipt.error();
                       EXPECT_EQ(*receipt, (SwitchReceipt{1, identity("a", 1), identity("b", 4)}));
                   },
                   [](Observed& state) {
                       state.active_identity = identity("b", 4);
                       state.next_epoch = 2;
                   }},
        SuccessRow{"switch_active_to_active_account_before_any_switch", nothing,
                   [](AccountSessionRouter& router) {
                       // Switching to the account already active succeeds but takes no epoch. The
                       // receipt carries the last epoch used, which is 0 here because no switch
                       // has happened, and names "a" on both sides.
                       const auto receipt = router.switch_active(account_id("a"));
                       ASSERT_TRUE(receipt.has_value()) << receipt.error();
                       EXPECT_EQ(*receipt, (SwitchReceipt{0, identity("a", 1), identity("a", 1)}));
                   },
                   [](Observed&) {}},
        // The expected identity is not looked at when nothing changes.
        SuccessRow{"switch_active_to_active_account_ignores_expected_identity",
                   [](AccountSessionRouter& router) {
                       // The two real switches use epochs 1 and 2 and bring "a" back, so the
                       // receipt of the call under test must say 2, not 0 and not 3.
                       ASSERT_TRUE(router.switch_active(account_id("b")));
                       ASSERT_TRUE(router.switch_active(account_id("a")));
                   },
                   [](AccountSessionRouter& router) {
                       // Generation 9 is wrong for "a", which is registered at 1; the call would
                       // be refused if the expected identity were compared.
                       const auto receipt = router.switch_active(account_id("a"), identity("a", 9));
                       ASSERT_TRUE(receipt.has_value()) << receipt.error();
                       EXPECT_EQ(*receipt, (SwitchReceipt{2, identity("a", 1), identity("a", 1)}));
                   },
                   [](Observed&) {}},
        SuccessRow{"begin_switch_opens_pending_switch", nothing,
                   [](AccountSessionRouter& router) {
                       // Opening a switch takes its epoch at once: the pending switch has epoch 1
                       // and the router's next epoch moves to 2, while the active account and the
                       // task owners stay put.
                       const auto pending = router.begin_switch(account_id("b"));
                       ASSERT_TRUE(pending.has_value()) << pending.error();
                       EXPECT_EQ(pending->operation_epoch, 1u);
                       EXPECT_EQ(pending->target, account_id("b"));
                       EXPECT_EQ(pending->snapshot.active_account, account_id("a"));
                       // The snapshot carries the task owners as they were when the switch opened.
                       // Nothing has happened since, so they still equal the router's own; a
                       // rollback puts this map back.
                       EXPECT_EQ(pending->snapshot.task_owners, router.task_owners());
                   },
                   [](Observed& state) {
                       state.pending_switch = 1;
                       state.next_epoch = 2;
                   }},
        SuccessRow{"restore_snapshot_of_another_epoch_changes_nothing",
                   [](AccountSessionRouter& router) { ASSERT_TRUE(router.begin_switch(account_id("b"))); },
                   [](AccountSessionRouter& router) {
                       // The open switch has epoch 1, so 2 does not match it. The snapshot names
                       // another active account and no tasks, so applying it by mistake would be
                       // visible. The open switch must also stay open.
                       router.restore_snapshot(2, RouterSnapshot{.active_account = account_id("b"), .task_owners = {}});
                   },
                   [](Observed&) {}},
        SuccessRow{"restore_snapshot_without_pending_switch_changes_nothing", nothing,
                   [](AccountSessionRouter& router) {
                       // With nothing pending no epoch can match. Both tempting values are tried:
                       // 0, which receipts carry before the first switch, and 1, the epoch the
                       // next switch would take.
                       router.restore_snapshot(0, RouterSnapshot{.active_account = account_id("b"), .task_owners = {}});
                       router.restore_snapshot(1, RouterSnapshot{.active_account = account_id("b"), .task_owners = {}});
                   },
                   [](Observed&) {}},
        SuccessRow{"restore_snapshot_naming_unknown_account_changes_nothing",
                   [](AccountSessionRouter& router) { ASSERT_TRUE(router.begin_switch(account_id("b"))); },
                   [](AccountSessionRouter& router) {
                       // The epoch matches the open switch, but "z" is not registered, so the
                       // whole snapshot is dropped. Its empty owner list must not be applied
                       // either, which would lose "t1", and the switch remains pending.
                       router.restore_snapshot(1, RouterSnapshot{.active_account = account_id("z"), .task_owners = {}});
                   },
                   [](Observed&) {}}),
    tests::RowName{});

// Runs one success row against a fresh standard router. Fields the row does not mention must come
// out unchanged, so unwanted side effects fail the comparison as surely as a missing change does.
TEST_P(RouterSuccessTest, ChangesExactlyWhatTheOperationDoes) {
    const auto& row = GetParam();
    auto router = standard_router();
    row.arrange(router);
    // Taken after the arrange step, whose own changes are not under test, and before the call,
    // which would otherwise be compared with its own outcome.
    Observed expected = observe(router);
    row.expect(expected);
    row.act(router);
    EXPECT_EQ(observe(router), expected);
}

// ---- Rejections ------------------------------------------------------------------------------

struct RejectionRow {
    const char* name;
    std::function<void(AccountSessionRouter&)> arrange;
    // Returns the error of the call under test, or nothing when the router accepted it, which the
    // test reports as a failure.
    std::function<std::optional<RouterError>(AccountSessionRouter&)> act;
    // The complete error expected, so the account id or mode it carries has to match as well as
    // the kind.
    RouterError refusal;
};

class RouterRejectionTest : public testing::TestWithParam<RejectionRow> {};

// Leaves a switch to "b" open with epoch 1 and the next epoch at 2. The pending value itself is
// dropped, so rows that commit build their own.
void pending_switch_to_b(AccountSessionRouter& router) {
    ASSERT_TRUE(router.begin_switch(account_id("b")).has_value());
}

// Several rows pin which refusal wins when two would apply. Starting the already routed "t1" while
// the system companion is active gives TaskAlreadyRouted, whereas the new task "t2" in the same
// state gives AccountUnavailable: the task is looked at before the active account's mode.
INSTANTIATE_TEST_SUITE_P(
    Rows, RouterRejectionTest,
    testing::Values(
        RejectionRow{"add_account_with_known_id", nothing,
                     [](AccountSessionRouter& router) {
                         // Generation 5 is newer than the registered 4, but adding is not a way to
                         // renew credentials: the id is taken, and the stored profile stays at 4.
                         return error_of(router.add_account(profile(ProviderMode::CodexManaged, "b", 5)));
                     },
                     RouterError::duplicate_account(account_id("b"))},
        RejectionRow{"start_task_twice", nothing,
                     [](AccountSessionRouter& router) { return error_of(router.start_task(task_id("t1"))); },
                     RouterError::of(Kind::TaskAlreadyRouted)},
        RejectionRow{"start_task_routed_while_companion_active",
                     [](AccountSessionRouter& router) { ASSERT_TRUE(router.switch_active(account_id("system"))); },
                     [](AccountSessionRouter& router) { return error_of(router.start_task(task_id("t1"))); },
                     RouterError::of(Kind::TaskAlreadyRouted)},
        RejectionRow{"start_task_while_system_companion_active",
                     [](AccountSessionRouter& router) { ASSERT_TRUE(router.switch_active(account_id("system"))); },
                     [](AccountSessionRouter& router) { return error_of(router.start_task(task_id("t2"))); },
                     RouterError::of(Kind::AccountUnavailable)},
        RejectionRow{"accept_task_event_for_task_never_started", nothing,
                     [](AccountSessionRouter& router) {
                         // The identity is that of the active account, which does not help a task
                         // without an owner.
                         return error_of(router.accept_task_event(task_id("t2"), identity("a", 1)));
                     },
                     RouterError::of(Kind::UnknownTask)},
        RejectionRow{"accept_task_event_with_next_generation", nothing,
                     [](AccountSessionRouter& router) {
                         // Right account, wrong generation: "t1" belongs to "a" at 1, so an event
                         // from "a" at 2 is refused.
                         return error_of(router.accept_task_event(task_id("t1"), identity("a", 2)));
                     },
                     RouterError::of(Kind::IdentityMismatch)},
        RejectionRow{"accept_task_event_from_active_non_owner",
                     [](AccountSessionRouter& router) { ASSERT_TRUE(router.switch_active(account_id("b"))); },
                     [](AccountSessionRouter& router) {
                         // Being the active account gives no right to a task: "t1" was started on
                         // "a" and remains there after the switch.
                         return error_of(router.accept_task_event(task_id("t1"), identity("b", 4)));
                     },
                     RouterError::of(Kind::IdentityMismatch)},
        RejectionRow{"finish_task_with_wrong_identity", nothing,
                     [](AccountSessionRouter& router) {
                         // The refused call must leave "t1" routed, so its real owner can still
                         // finish it.
                         return error_of(router.finish_task(task_id("t1"), identity("b", 4)));
                     },
                     RouterError::of(Kind::IdentityMismatch)},
        RejectionRow{"finish_task_twice",
                     [](AccountSessionRouter& router) {
                         // The first finish removes the owner, so the second one meets an unknown
                         // task rather than an identity mismatch.
                         ASSERT_TRUE(router.finish_task(task_id("t1"), identity("a", 1)).has_value());
                     },
                     [](AccountSessionRouter& router) {
                         return error_of(router.finish_task(task_id("t1"), identity("a", 1)));
                     },
                     RouterError::of(Kind::UnknownTask)},
        RejectionRow{"rebind_task_never_started", nothing,
                     [](AccountSessionRouter& router) {
                         return error_of(router.rebind_task_owner(task_id("t2"), identity("a", 1), identity("b", 4)));
                     },
                     RouterError::of(Kind::UnknownTask)},
        RejectionRow{"rebind_from_identity_other_than_owner", nothing,
                     [](AccountSessionRouter& router) {
                         // The stated current owner has to match exactly, generation included;
                         // this stops a caller with an outdated view from moving the task.
                         return error_of(router.rebind_task_owner(task_id("t1"), identity("a", 2), identity("b", 4)));
                     },
                     RouterError::of(Kind::IdentityMismatch)},
        RejectionRow{"rebind_to_account_not_in_router", nothing,
                     [](AccountSessionRouter& router) {
                         // An unregistered new owner is reported as an identity mismatch here, not
                         // as the UnknownAccount that switching to "z" gives.
                         return error_of(router.rebind_task_owner(task_id("t1"), identity("a", 1), identity("z", 1)));
                     },
                     RouterError::of(Kind::IdentityMismatch)},
        RejectionRow{"rebind_to_stale_generation", nothing,
                     [](AccountSessionRouter& router) {
                         // The new owner is compared with the registered profile: "b" is at
                         // generation 4, so 3 is refused although the account exists.
                         return error_of(router.rebind_task_owner(task_id("t1"), identity("a", 1), identity("b", 3)));
                     },
                     RouterError::of(Kind::IdentityMismatch)},
        // The identity is tested before the mode.
        RejectionRow{"rebind_to_stale_generation_of_system_companion", nothing,
                     [](AccountSessionRouter& router) {
                         return error_of(
                             router.rebind_task_owner(task_id("t1"), identity("a", 1), identity("system", 2)));
                     },
                     RouterError::of(Kind::IdentityMismatch)},
        RejectionRow{"rebind_to_system_companion", nothing,
                     [](AccountSessionRouter& router) {
                         // The identity is correct this time, so the refusal comes from the mode:
                         // tasks may be rebound to managed accounts but not to a companion.
                         return error_of(
                             router.rebind_task_owner(task_id("t1"), identity("a", 1), identity("system", 1)));
                     },
                     RouterError::of(Kind::AccountUnavailable)},
        RejectionRow{"rebind_to_desktop_companion", nothing,
                     [](AccountSessionRouter& router) {
                         return error_of(
                             router.rebind_task_owner(task_id("t1"), identity("a", 1), identity("desktop", 1)));
                     },
                     RouterError::of(Kind::AccountUnavailable)},
        RejectionRow{"switch_to_unknown_account", nothing,
                     [](AccountSessionRouter& router) { return error_of(router.switch_active(account_id("z"))); },
                     RouterError::of(Kind::UnknownAccount)},
        RejectionRow{"switch_to_desktop_companion", nothing,
                     [](AccountSessionRouter& router) {
                         // Unlike the system companion, the desktop companion cannot be made
                         // active, and the error carries the mode that was refused.
                         return error_of(router.switch_active(account_id("desktop")));
                     },
                     RouterError::unsupported_mode(ProviderMode::CodexDesktopCompanion)},
        RejectionRow{"switch_with_expected_identity_of_other_generation", nothing,
                     [](AccountSessionRouter& router) {
                         return error_of(router.switch_active(account_id("b"), identity("b", 5)));
                     },
                     RouterError::of(Kind::IdentityMismatch)},
        RejectionRow{"switch_with_expected_identity_of_other_account", nothing,
                     [](AccountSessionRouter& router) {
                         // The expected identity is compared with the target's. Here it equals the
                         // identity currently active, which would wrongly pass if the check looked
                         // at the account being left.
                         return error_of(router.switch_active(account_id("b"), identity("a", 1)));
                     },
                     RouterError::of(Kind::IdentityMismatch)},
        RejectionRow{"switch_with_stale_expected_identity_after_epochs",
                     [](AccountSessionRouter& router) {
                         // These switches use epochs 1 and 2 and end on "a" again. The refused
                         // call must then leave the next epoch at 3.
                         ASSERT_TRUE(router.switch_active(account_id("b")));
                         ASSERT_TRUE(router.switch_active(account_id("a")));
                     },
                     [](AccountSessionRouter& router) {
                         return error_of(router.switch_active(account_id("b"), identity("b", 3)));
                     },
                     RouterError::of(Kind::IdentityMismatch)},
        RejectionRow{"switch_while_switch_pending", pending_switch_to_b,
                     [](AccountSessionRouter& router) {
                         // The same switch succeeds on a router with nothing pending, so the
                         // refusal here is due to the open switch alone.
                         return error_of(router.switch_active(account_id("system")));
                     },
                     RouterError::of(Kind::SwitchInProgress)},
        // A pending switch is refused before the target is looked up.
        RejectionRow{"switch_to_unknown_account_while_switch_pending", pending_switch_to_b,
                     [](AccountSessionRouter& router) { return error_of(router.switch_active(account_id("z"))); },
                     RouterError::of(Kind::SwitchInProgress)},
        RejectionRow{"switch_to_active_account_while_switch_pending", pending_switch_to_b,
                     [](AccountSessionRouter& router) { return error_of(router.switch_active(account_id("a"))); },
                     RouterError::of(Kind::SwitchInProgress)},
        // The target is looked up before its mode.
        RejectionRow{"begin_switch_to_unknown_account", nothing,
                     [](AccountSessionRouter& router) { return error_of(router.begin_switch(account_id("z"))); },
                     RouterError::of(Kind::UnknownAccount)},
        RejectionRow{"begin_switch_to_desktop_companion", nothing,
                     [](AccountSessionRouter& router) {
                         return error_of(router.begin_switch(account_id("desktop")));
                     },
                     RouterError::unsupported_mode(ProviderMode::CodexDesktopCompanion)},
        RejectionRow{"begin_switch_to_active_account", nothing,
                     [](AccountSessionRouter& router) { return error_of(router.begin_switch(account_id("a"))); },
                     RouterError::of(Kind::AlreadyActive)},
        RejectionRow{"begin_switch_while_switch_pending", pending_switch_to_b,
                     [](AccountSessionRouter& router) { return error_of(router.begin_switch(account_id("b"))); },
                     RouterError::of(Kind::SwitchInProgress)},
        RejectionRow{"commit_switch_without_pending_switch", nothing,
                     [](AccountSessionRouter& router) {
                         // Epoch 1 is the one the next switch would take, but no switch has been
                         // opened, so a value made by hand with that number is refused.
                         return error_of(router.commit_switch(PendingSwitch{
                             .operation_epoch = 1,
                             .target = account_id("b"),
                             .snapshot = {.active_account = account_id("a"), .task_owners = {}}}));
                     },
                     RouterError::of(Kind::SwitchNotPending)},
        RejectionRow{"commit_switch_of_another_epoch", pending_switch_to_b,
                     [](AccountSessionRouter& router) {
                         // Target and snapshot fit the open switch; only the epoch differs, 2
                         // against 1, and that is enough to refuse the commit.
                         return error_of(router.commit_switch(PendingSwitch{
                             .operation_epoch = 2,
                             .target = account_id("b"),
                             .snapshot = {.active_account = account_id("a"), .task_owners = {}}}));
                     },
                     RouterError::of(Kind::SwitchNotPending)},
        // A pending switch is the caller's value; its target is checked again.
        RejectionRow{"commit_switch_retargeted_to_desktop_companion", pending_switch_to_b,
                     [](AccountSessionRouter& router) {
                         // The epoch matches the open switch, so the call gets as far as the
                         // target, which may not become active. The switch to "b" stays pending.
                         return error_of(router.commit_switch(PendingSwitch{
                             .operation_epoch = 1,
                             .target = account_id("desktop"),
                             .snapshot = {.active_account = account_id("a"), .task_owners = {}}}));
                     },
                     RouterError::unsupported_mode(ProviderMode::CodexDesktopCompanion)},
        RejectionRow{"commit_switch_with_other_expected_identity", pending_switch_to_b,
                     [](AccountSessionRouter& router) {
                         // "b" is registered at generation 4, so an expected 5 stops the commit
                         // and leaves the switch open.
                         return error_of(router.commit_switch(
                             PendingSwitch{.operation_epoch = 1,
                                           .target = account_id("b"),
                                           .snapshot = {.active_account = account_id("a"), .task_owners = {}}},
                             identity("b", 5)));
                     },
                     RouterError::of(Kind::IdentityMismatch)}),
    tests::RowName{});

TEST_P(RouterRejectionTest, RefusesAndLeavesTheRouterAsItWas) {
    const auto& row = GetParam();
    auto router = standard_router();
    row.arrange(router);
    // Taken after the arrange step, so a pending switch or epochs used there count as part of the
    // state that has to survive the refusal.
    const Observed before = observe(router);
    const auto refusal = row.act(router);
    // Ends the test when the call was accepted, since the lines below dereference the error.
    ASSERT_TRUE(refusal.has_value()) << "the call was accepted";
    EXPECT_EQ(*refusal, row.refusal) << *refusal;
    // Catches a call that changes something before it refuses, for example by taking an epoch or
    // closing the open switch.
    EXPECT_EQ(observe(router), before);
}

// ---- Switches as a whole ---------------------------------------------------------------------

TEST(RouterSwitch, EpochsCountOnlySwitchesThatChangeTheActiveAccount) {
    // One router is carried through all the steps, so each step starts from the state the one
    // before it left and their order matters.
    auto router = standard_router();
    struct Step {
        const char* target;
        // Nothing means the switch is requested without an expected identity.
        std::optional<EventIdentity> expected;
        // Nothing: the switch is refused.
        std::optional<SwitchReceipt> receipt;
    };
    // The first switch is to the active "a" and reports 0. Going to "b" takes 1, and asking for
    // "b" again still reports 1. The three refusals in the middle take nothing, so "system" gets 2
    // and the return to "a" gets 3, which the closing repeat reports unchanged.
    const Step steps[] = {
        {"a", std::nullopt, SwitchReceipt{0, identity("a", 1), identity("a", 1)}},
        {"b", std::nullopt, SwitchReceipt{1, identity("a", 1), identity("b", 4)}},
        {"b", std::nullopt, SwitchReceipt{1, identity("b", 4), identity("b", 4)}},
        {"desktop", std::nullopt, std::nullopt},
        {"a", identity("a", 2), std::nullopt},
        {"z", std::nullopt, std::nullopt},
        {"system", identity("system", 1), SwitchReceipt{2, identity("b", 4), identity("system", 1)}},
        {"a", identity("a", 1), SwitchReceipt{3, identity("system", 1), identity("a", 1)}},
        {"a", std::nullopt, SwitchReceipt{3, identity("a", 1), identity("a", 1)}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string("switch to ") + step.target);
        const auto receipt = step.expected ? router.switch_active(account_id(step.target), *step.expected)
                                           : router.switch_active(account_id(step.target));
        if (!step.receipt) {
            // No state is compared here; the next accepted step does it, because its epoch and
            // previous identity would be off if the refusal had changed anything.
            EXPECT_FALSE(receipt.has_value());
            continue;
        }
        ASSERT_TRUE(receipt.has_value()) << receipt.error();
        EXPECT_EQ(*receipt, *step.receipt);
        EXPECT_EQ(router.active_identity(), step.receipt->current);
        // Holds for switches that change nothing as well: the first step reports 0 with the next
        // epoch at 1, the last reports 3 with it at 4.
        EXPECT_EQ(router.next_epoch(), step.receipt->operation_epoch + 1);
        EXPECT_EQ(router.pending_switch(), std::nullopt);
    }
    // Tasks keep the identity they were started with through every switch.
    EXPECT_EQ(router.task_owner(task_id("t1")), identity("a", 1));
}

// Follows one two-step switch from opening to a refused commit, a successful one and a repeated
// one, using the same pending value throughout.
TEST(RouterSwitch, BeginThenCommitMakesTheTargetActiveAndKeepsWorkDoneMeanwhile) {
    auto router = standard_router();
    auto pending = router.begin_switch(account_id("b"));
    ASSERT_TRUE(pending.has_value()) << pending.error();
    EXPECT_EQ(router.pending_switch(), 1u);
    // The old account stays active until the commit.
    EXPECT_EQ(router.active_identity(), identity("a", 1));
    // Tasks can be started while a switch is open. "t2" goes to "a", which is still active, and is
    // absent from the snapshot taken when the switch opened.
    ASSERT_TRUE(router.start_task(task_id("t2")).has_value());

    // Generation 3 does not match the registered 4. The refusal keeps the switch open, so the same
    // pending value can be committed again with the right identity below.
    const auto refused = router.commit_switch(*pending, identity("b", 3));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), Kind::IdentityMismatch);
    EXPECT_EQ(router.pending_switch(), 1u);

    const auto receipt = router.commit_switch(*pending, identity("b", 4));
    ASSERT_TRUE(receipt.has_value()) << receipt.error();
    // The receipt carries the epoch taken when the switch opened, not a new one.
    EXPECT_EQ(*receipt, (SwitchReceipt{1, identity("a", 1), identity("b", 4)}));
    EXPECT_EQ(router.active_identity(), identity("b", 4));
    EXPECT_EQ(router.pending_switch(), std::nullopt);
    // Opening the switch already moved the next epoch from 1 to 2, and neither the refused nor the
    // successful commit moves it further.
    EXPECT_EQ(router.next_epoch(), 2u);
    // Committing does not put the snapshot back: "t2", started after it was taken, is still there.
    // Both tasks stay with "a" although "b" is now active.
    EXPECT_EQ(router.task_owners(),
              (std::map<TaskId, EventIdentity>{{task_id("t1"), identity("a", 1)}, {task_id("t2"), identity("a", 1)}}));

    // The switch is over: committing it again is refused and the next switch takes epoch 2.
    EXPECT_EQ(router.commit_switch(*pending).error().kind(), Kind::SwitchNotPending);
    const auto next = router.switch_active(account_id("a"));
    ASSERT_TRUE(next.has_value()) << next.error();
    EXPECT_EQ(next->operation_epoch, 2u);
}

TEST(RouterSwitch, RollbackPutsBackTheSnapshotAndGivesTheEpochBack) {
    auto router = standard_router();
    // Taken before the switch opens, with next epoch 1 and "t1" on "a", so the rollback has to
    // undo the opening itself too.
    const Observed before = observe(router);
    auto pending = router.begin_switch(account_id("b"));
    ASSERT_TRUE(pending.has_value()) << pending.error();
    // Work done while the switch is pending is undone with it.
    ASSERT_TRUE(router.start_task(task_id("t2")).has_value());
    // Together with the new "t2" this changes the owners both ways, one entry added and one
    // removed. A rollback that merely dropped newer tasks would not bring "t1" back.
    ASSERT_TRUE(router.finish_task(task_id("t1"), identity("a", 1)).has_value());

    // Puts the owners back, closes the pending switch and returns the next epoch from 2 to 1. It
    // takes effect because the epoch passed is that of the open switch.
    router.restore_snapshot(pending->operation_epoch, pending->snapshot);
    EXPECT_EQ(observe(router), before);

    // A second rollback of the same switch changes nothing.
    ASSERT_TRUE(router.start_task(task_id("t3")).has_value());
    // "t3" makes a repeated rollback visible: applying the snapshot again would remove it. Without
    // it, the router would already equal the snapshot and the check would prove nothing.
    const Observed after_new_task = observe(router);
    router.restore_snapshot(pending->operation_epoch, pending->snapshot);
    EXPECT_EQ(observe(router), after_new_task);

    const auto receipt = router.switch_active(account_id("b"));
    ASSERT_TRUE(receipt.has_value()) << receipt.error();
    // The epoch given back by the rollback is handed out again, so this switch gets 1 and not 2.
    EXPECT_EQ(receipt->operation_epoch, 1u);
}

// ---- Error texts -----------------------------------------------------------------------------

TEST(RouterErrorText, EveryKindHasItsTextAndName) {
    // Pairs an error with its two texts: a sentence for display and a debug form that gives the
    // kind by name.
    struct Case {
        RouterError error;
        const char* display;
        const char* debug;
    };
    // Errors that carry data show it in the debug form alone: the duplicate's display text leaves
    // out the account id, and the unsupported mode's leaves out the mode. The raw string spares
    // escaping the quotes around the id.
    const Case cases[] = {
        {RouterError::duplicate_account(account_id("a")), "the account is already registered with the router",
         R"(DuplicateAccount { account_id: AccountId("a") })"},
        {RouterError::of(Kind::EmptyAccounts), "the router needs at least one account", "EmptyAccounts"},
        {RouterError::of(Kind::ActiveAccountMissing), "the active account is not one of the router's accounts",
         "ActiveAccountMissing"},
        {RouterError::of(Kind::TaskAlreadyRouted), "the task already has an owner", "TaskAlreadyRouted"},
        {RouterError::of(Kind::AccountUnavailable), "the account is not a managed Codex account", "AccountUnavailable"},
        {RouterError::of(Kind::UnknownTask), "the task has no owner", "UnknownTask"},
        {RouterError::of(Kind::IdentityMismatch), "the account identity does not match the expected identity",
         "IdentityMismatch"},
        {RouterError::unsupported_mode(ProviderMode::CodexDesktopCompanion),
         "an account in this mode cannot become the active account", "UnsupportedMode { mode: CodexDesktopCompanion }"},
        {RouterError::of(Kind::UnknownAccount), "the account is not one of the router's accounts", "UnknownAccount"},
        {RouterError::of(Kind::SwitchInProgress), "an account switch is already in progress", "SwitchInProgress"},
        {RouterError::of(Kind::AlreadyActive), "the account is already the active account", "AlreadyActive"},
        {RouterError::of(Kind::SwitchNotPending), "no account switch with this operation epoch is pending",
         "SwitchNotPending"},
        {RouterError::of(Kind::EpochExhausted), "account switch operation epoch exhausted", "EpochExhausted"},
    };
    for (const auto& c : cases) {
        // Adds the expected debug text to a failure message, since the two comparisons below read
        // the same for each case.
        SCOPED_TRACE(c.debug);
        EXPECT_EQ(c.error.display_text(), c.display);
        EXPECT_EQ(c.error.debug_text(), c.debug);
    }
}

}  // namespace
}  // namespace wrenfold::router
