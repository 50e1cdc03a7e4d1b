/*
 * Turns the JSON object of a managed-task command into its typed request. A typical `read`
 * overload pairs a table of the command's own keys with a lambda that picks a reader by the key's
 * position in that table, and `read_managed` puts the identity's keys in front. Values land in
 * local drafts first, because identities and task ids have no empty value. Once every field has
 * been read, the drafts are moved into the optional request; on a refusal the overload returns
 * false before touching it. Position is the only link between table and lambda, so the two must
 * change together.
 */
#include "commands/managed_requests.h"

#include "dto/dto.h"

#include <array>
#include <cstddef>
#include <utility>

namespace wrenfold::commands {
namespace {

using common::FieldShape;
using common::RecordReader;
using common::StructShape;

// An object only, every key declared, the fields read in their declared order.
constexpr common::RecordRules managed_rules{.forms = common::RecordForms::ObjectOnly,
                                            .unknown_keys = common::UnknownKeys::RefuseFirst,
                                            .order = common::FieldOrder::AsDeclared};

// A key marked with this may be left out of the object, as `includeHidden` may, which then stays
// false. A key without it is required.
constexpr auto optional = common::Presence::Defaulted;

// Positions below this number belong to the identity, positions from it upwards to the command. It
// follows the key table, but the cases in `IdentityDraft::read` do not, so a change to that table
// needs one there too.
constexpr std::size_t identity_field_count = managed_identity_keys.size();

// The identity's keys, then the command's own.
template <std::size_t Count>
constexpr std::array<FieldShape, identity_field_count + Count> managed_fields(const FieldShape (&own)[Count]) {
    // `Count` is deduced from the table passed in: two own keys give `identity_field_count + 2`
    // entries, with own key 0 at index `identity_field_count`. `read_managed` subtracts the same
    // offset again.
    std::array<FieldShape, identity_field_count + Count> fields{};
    for (std::size_t index = 0; index < identity_field_count; ++index) fields[index] = {managed_identity_keys[index]};
    for (std::size_t index = 0; index < Count; ++index) fields[identity_field_count + index] = own[index];
    return fields;
}
// Built apart from `managed_fields`, because C++ has no arrays of zero elements and a request
// without own keys could not be passed to it.
constexpr std::array<FieldShape, identity_field_count> identity_only_fields = [] {
    std::array<FieldShape, identity_field_count> fields{};
    for (std::size_t index = 0; index < identity_field_count; ++index) fields[index] = {managed_identity_keys[index]};
    return fields;
}();

// The identity as it is read, before it has all of its values.
struct IdentityDraft {
    // Codex is only a starting value here: the identity's keys are required, so a successful
    // reading has replaced it. The other two members have no such value to start from and are
    // optionals instead.
    domain::ProviderId provider_id = domain::ProviderId::Codex;
    std::optional<domain::AccountId> account_id;
    std::optional<domain::CredentialGeneration> credential_generation;

    // `field` is the position in `managed_identity_keys`, so the cases must stay in that table's
    // order. The last case takes whatever position is left.
    bool read(RecordReader& reader, std::size_t field) {
        switch (field) {
            case 0: return reader.read_with(provider_id, dto::read_provider_id);
            case 1: return reader.read_with(account_id, read_request_account_id);
            default: return reader.read_with(credential_generation, read_request_credential_generation);
        }
    }

    // Once every field was read.
    ManagedCodexIdentityRequest take() {
        // Both optionals are dereferenced unchecked, which holds only after `read_managed` has
        // returned true. The account id is moved out, so a draft can be taken once.
        return ManagedCodexIdentityRequest{
            .provider_id = provider_id,
            .account_id = std::move(*account_id),
            .credential_generation = *credential_generation,
        };
    }
};

// A request of `fields`: the identity into `identity`, each of the command's own keys by
// `read_own(i)`, i counted from its first.
template <typename ReadOwn>
bool read_managed(RecordReader& reader, std::string_view description, std::span<const FieldShape> fields,
                  IdentityDraft& identity, ReadOwn&& read_own) {
    // The object is flat, so one `read_struct` call covers identity and command keys together. As
    // the identity's keys stand first in the table and fields are read in declared order, a bad
    // identity value is refused before a bad value of the command.
    return reader.read_struct(StructShape{description, fields, managed_rules}, [&](std::size_t field) {
        // With three identity keys, position 2 goes to the identity and position 4 reaches
        // `read_own` as 1.
        if (field < identity_field_count) return identity.read(reader, field);
        return read_own(field - identity_field_count);
    });
}

// Two steps can refuse: the value may not be a string, or `TaskId::create` may reject the text. In
// the second case the id's own error text is handed to the reader as the refusal. `out` is set
// only on success.
bool read_task_id(RecordReader& reader, std::optional<domain::TaskId>& out) {
    std::string text;
    if (!reader.read_string(text)) return false;
    auto id = domain::TaskId::create(std::move(text));
    if (!id) return reader.fail(id.error().display_text());
    out = std::move(*id);
    return true;
}

// "fast" or null; the tier's own reader words every other value's refusal.
bool read_optional_service_tier(RecordReader& reader, std::optional<CodexServiceTier>& out) {
    // The check only looks ahead, so the null still has to be consumed with `skip`. A null thus
    // ends up the same as an absent key: no tier.
    if (reader.next_is_null()) {
        out.reset();
        return reader.skip();
    }
    return reader.read_with(out, codex_protocol::read_service_tier);
}

constexpr FieldShape initial_turn_fields[] = {{"text"}, {"effort", optional}};
// The nested object follows the same rules as the request around it, so an undeclared key inside
// `initialTurn` is refused as well, under this struct's name.
constexpr StructShape initial_turn_shape{"struct ManagedCodexInitialTurnRequest", initial_turn_fields, managed_rules};

// The task and the thread that most requests name first.
struct TaskThread {
    // Empty until read, because a task id cannot exist without a value. The thread id needs no
    // optional, being plain text.
    std::optional<domain::TaskId> task_id;
    std::string thread_id;

    // Takes positions 0 and 1 only. A request that uses this type must therefore declare `taskId`
    // and `threadId` as its first two own keys, and send no other position here.
    bool read(RecordReader& reader, std::size_t field) {
        return field == 0 ? read_task_id(reader, task_id) : reader.read_string(thread_id);
    }
};

constexpr FieldShape thread_own_fields[] = {{"taskId"}, {"threadId"}};
// One table serves three requests; they differ in the struct name given as description and in the
// type that is filled.
constexpr auto thread_fields = managed_fields(thread_own_fields);

// Archiving, a review and stopping realtime voice read the same members under their own names.
template <typename Request>
bool read_thread_request(RecordReader& reader, std::string_view description, std::optional<Request>& request) {
    IdentityDraft identity;
    TaskThread named;
    if (!read_managed(reader, description, thread_fields, identity,
                      [&](std::size_t field) { return named.read(reader, field); })) {
        return false;
    }
    // The request types read here add no members to their base, so the outer braces take a single
    // initialiser, the base itself.
    request.emplace(Request{ManagedCodexThreadRequest{
        .identity = identity.take(), .task_id = std::move(*named.task_id), .thread_id = std::move(named.thread_id)}});
    return true;
}

}  // namespace

// Reads straight into `request`, since both members have an empty value. A refusal can therefore
// leave it half filled, for example with `text` set and `effort` refused, and the caller must drop
// it when this returns false.
bool read(RecordReader& reader, ManagedCodexInitialTurnRequest& request) {
    return reader.read_struct(initial_turn_shape, [&](std::size_t field) {
        return field == 0 ? reader.read_string(request.text) : reader.read_optional_string(request.effort);
    });
}

bool read(RecordReader& reader, std::optional<ManagedCodexStartThreadRequest>& request) {
    static constexpr FieldShape own[] = {
        {"taskId"}, {"cwd"}, {"model", optional}, {"serviceTier", optional}, {"initialTurn", optional}};
    // Static and built at compile time, so each call passes a view of the same table.
    static constexpr auto fields = managed_fields(own);
    IdentityDraft identity;
    // The thread does not exist yet and the request has no `threadId`, so the task id is read
    // alone rather than through `TaskThread`.
    std::optional<domain::TaskId> task;
    std::string cwd;
    std::optional<std::string> model;
    std::optional<std::string> tier;
    std::optional<ManagedCodexInitialTurnRequest> initial_turn;
    const bool read_all = read_managed(reader, "struct ManagedCodexStartThreadRequest", fields, identity,
                                       [&](std::size_t field) {
                                           switch (field) {
                                               case 0: return read_task_id(reader, task);
                                               case 1: return reader.read_string(cwd);
                                               case 2: return reader.read_optional_string(model);
                                               // Read as plain text, unlike the `serviceTier` of a
                                               // turn, which goes through
                                               // `read_optional_service_tier` and has a fixed set
                                               // of values.
                                               case 3: return reader.read_optional_string(tier);
                                               // Position 4, `initialTurn`. A key added to the
                                               // table needs its own case above, or it would be
                                               // read as an initial turn. A refusal inside the
                                               // nested object makes the whole request fail.
                                               default: return reader.read_optional(initial_turn);
                                           }
                                       });
    if (!read_all) return false;
    // Reached only after every required key was read, which is what makes `take()` and `*task`
    // valid.
    request.emplace(ManagedCodexStartThreadRequest{
        .identity = identity.take(),
        .task_id = std::move(*task),
        .cwd = std::move(cwd),
        .model = std::move(model),
        .service_tier = std::move(tier),
        .initial_turn = std::move(initial_turn),
    });
    return true;
}

bool read(RecordReader& reader, std::optional<ManagedCodexStartTurnRequest>& request) {
    static constexpr FieldShape own[] = {
        {"taskId"}, {"threadId"}, {"text"}, {"effort", optional}, {"serviceTier", optional}};
    static constexpr auto fields = managed_fields(own);
    IdentityDraft identity;
    TaskThread named;
    std::string text;
    std::optional<std::string> effort;
    std::optional<CodexServiceTier> tier;
    const bool read_all = read_managed(reader, "struct ManagedCodexStartTurnRequest", fields, identity,
                                       [&](std::size_t field) {
                                           switch (field) {
                                               // Own positions 0 and 1 are also the positions
                                               // `TaskThread` expects, so they are passed on
                                               // unchanged.
                                               case 0:
                                               case 1: return named.read(reader, field);
                                               case 2: return reader.read_string(text);
                                               case 3: return reader.read_optional_string(effort);
                                               // Null and a missing key both leave the tier empty,
                                               // so the request cannot tell them apart.
                                               default: return read_optional_service_tier(reader, tier);
                                           }
                                       });
    if (!read_all) return false;
    request.emplace(ManagedCodexStartTurnRequest{
        .identity = identity.take(),
        .task_id = std::move(*named.task_id),
        .thread_id = std::move(named.thread_id),
        .text = std::move(text),
        .effort = std::move(effort),
        .service_tier = tier,
    });
    return true;
}

bool read(RecordReader& reader, std::optional<ManagedCodexSteerTurnRequest>& request) {
    static constexpr FieldShape own[] = {{"taskId"}, {"threadId"}, {"expectedTurnId"}, {"text"}};
    static constexpr auto fields = managed_fields(own);
    IdentityDraft identity;
    TaskThread named;
    std::string expected;
    std::string text;
    const bool read_all = read_managed(reader, "struct ManagedCodexSteerTurnRequest", fields, identity,
                                       [&](std::size_t field) {
                                           if (field < 2) return named.read(reader, field);
                                           // Position 2 is `expectedTurnId` and 3 is `text`. Both
                                           // are plain strings, so swapping them in the table
                                           // alone would exchange the values without any refusal.
                                           return reader.read_string(field == 2 ? expected : text);
                                       });
    if (!read_all) return false;
    request.emplace(ManagedCodexSteerTurnRequest{
        .identity = identity.take(),
        .task_id = std::move(*named.task_id),
        .thread_id = std::move(named.thread_id),
        .expected_turn_id = std::move(expected),
        .text = std::move(text),
    });
    return true;
}

bool read(RecordReader& reader, std::optional<ManagedCodexInterruptTurnRequest>& request) {
    static constexpr FieldShape own[] = {{"taskId"}, {"threadId"}, {"turnId"}};
    static constexpr auto fields = managed_fields(own);
    IdentityDraft identity;
    TaskThread named;
    std::string turn;
    const bool read_all = read_managed(
        reader, "struct ManagedCodexInterruptTurnRequest", fields, identity,
        [&](std::size_t field) { return field < 2 ? named.read(reader, field) : reader.read_string(turn); });
    if (!read_all) return false;
    request.emplace(ManagedCodexInterruptTurnRequest{
        .identity = identity.take(),
        .task_id = std::move(*named.task_id),
        .thread_id = std::move(named.thread_id),
        .turn_id = std::move(turn),
    });
    return true;
}

bool read(RecordReader& reader, std::optional<ManagedCodexForkThreadRequest>& request) {
    static constexpr FieldShape own[] = {{"taskId"}, {"threadId"}, {"newTaskId"}, {"lastTurnId", optional}};
    static constexpr auto fields = managed_fields(own);
    IdentityDraft identity;
    TaskThread named;
    // Goes through the same `read_task_id` as `taskId`, so both follow the same rules. The two are
    // not compared here: a `newTaskId` equal to `taskId` reads well and is refused later by
    // `managed_codex_fork_thread`, which finds the id taken.
    std::optional<domain::TaskId> new_task;
    // Stays empty when the page names no turn, and the fork is then asked for without one.
    std::optional<std::string> last_turn;
    const bool read_all = read_managed(
        reader, "struct ManagedCodexForkThreadRequest", fields, identity, [&](std::size_t field) {
            if (field < 2) return named.read(reader, field);
            return field == 2 ? read_task_id(reader, new_task) : reader.read_optional_string(last_turn);
        });
    if (!read_all) return false;
    request.emplace(ManagedCodexForkThreadRequest{
        .identity = identity.take(),
        .task_id = std::move(*named.task_id),
        .thread_id = std::move(named.thread_id),
        .new_task_id = std::move(*new_task),
        .last_turn_id = std::move(last_turn),
    });
    return true;
}

// The type of the optional selects the overload, and the name given here is the one its refusals
// carry. The filled request can go to a command that takes the base `ManagedCodexThreadRequest`.
bool read(RecordReader& reader, std::optional<ManagedCodexArchiveThreadRequest>& request) {
    return read_thread_request(reader, "struct ManagedCodexArchiveThreadRequest", request);
}

bool read(RecordReader& reader, std::optional<ManagedCodexStartReviewRequest>& request) {
    return read_thread_request(reader, "struct ManagedCodexStartReviewRequest", request);
}

bool read(RecordReader& reader, std::optional<ManagedCodexRealtimeStopRequest>& request) {
    return read_thread_request(reader, "struct ManagedCodexRealtimeStopRequest", request);
}

bool read(RecordReader& reader, std::optional<ManagedCodexDrainEventsRequest>& request) {
    IdentityDraft identity;
    // The table ends with the identity's keys, so the lambda is not called. It is there because
    // `read_managed` needs a reader for own keys.
    if (!read_managed(reader, "struct ManagedCodexDrainEventsRequest", identity_only_fields, identity,
                      [](std::size_t /*field*/) { return true; })) {
        return false;
    }
    request.emplace(ManagedCodexDrainEventsRequest{.identity = identity.take()});
    return true;
}

bool read(RecordReader& reader, std::optional<ManagedCodexApprovalResponseRequest>& request) {
    // `requestId` stands between `taskId` and `threadId`, so the positions do not fit `TaskThread`
    // and each value is read on its own.
    static constexpr FieldShape own[] = {{"taskId"}, {"requestId"}, {"threadId"}, {"turnId"}, {"itemId"}, {"decision"}};
    static constexpr auto fields = managed_fields(own);
    IdentityDraft identity;
    std::optional<domain::TaskId> task;
    // The type is given a starting value of integer 0, which a successful reading has replaced,
    // because `requestId` is required.
    CodexRequestId request_id{std::int64_t{0}};
    std::string thread;
    std::string turn;
    std::string item;
    // Not a default for the page: `decision` is required, so a request without one is refused
    // rather than taken as a decline.
    CodexApprovalDecision decision = CodexApprovalDecision::Decline;
    const bool read_all = read_managed(
        reader, "struct ManagedCodexApprovalResponseRequest", fields, identity, [&](std::size_t field) {
            switch (field) {
                case 0: return read_task_id(reader, task);
                case 1: return reader.read_with(request_id, codex_protocol::read_page_request_id);
                case 2: return reader.read_string(thread);
                case 3: return reader.read_string(turn);
                case 4: return reader.read_string(item);
                default: return reader.read_with(decision, codex_protocol::read_approval_decision);
            }
        });
    if (!read_all) return false;
    request.emplace(ManagedCodexApprovalResponseRequest{
        .identity = identity.take(),
        .task_id = std::move(*task),
        .request_id = std::move(request_id),
        .thread_id = std::move(thread),
        .turn_id = std::move(turn),
        .item_id = std::move(item),
        .decision = decision,
    });
    return true;
}

bool read(RecordReader& reader, std::optional<ManagedCodexListModelsRequest>& request) {
    static constexpr FieldShape own[] = {{"includeHidden", optional}};
    static constexpr auto fields = managed_fields(own);
    IdentityDraft identity;
    bool include_hidden = false;
    // There is one own key, so the lambda need not look at the position. A second key would need
    // it to.
    if (!read_managed(reader, "struct ManagedCodexListModelsRequest", fields, identity,
                      [&](std::size_t /*field*/) { return reader.read_boolean(include_hidden); })) {
        return false;
    }
    request.emplace(ManagedCodexListModelsRequest{.identity = identity.take(), .include_hidden = include_hidden});
    return true;
}

bool read(RecordReader& reader, std::optional<ManagedCodexListSkillsRequest>& request) {
    static constexpr FieldShape own[] = {{"cwd"}, {"forceReload"}};
    static constexpr auto fields = managed_fields(own);
    IdentityDraft identity;
    std::string cwd;
    // Only a starting value: unlike `includeHidden`, `forceReload` is required, and leaving it out
    // is a refusal.
    bool force_reload = false;
    const bool read_all = read_managed(
        reader, "struct ManagedCodexListSkillsRequest", fields, identity,
        [&](std::size_t field) { return field == 0 ? reader.read_string(cwd) : reader.read_boolean(force_reload); });
    if (!read_all) return false;
    request.emplace(ManagedCodexListSkillsRequest{
        .identity = identity.take(), .cwd = std::move(cwd), .force_reload = force_reload});
    return true;
}

bool read(RecordReader& reader, std::optional<ManagedCodexStartSkillTurnRequest>& request) {
    // Name and path of the skill are both required here. `ManagedCodexStartNamedSkillTurnRequest`
    // asks for the name alone, and because unknown keys are refused, sending `skillPath` there
    // fails.
    static constexpr FieldShape own[] = {{"taskId"},    {"threadId"},  {"text"},
                                         {"skillName"}, {"skillPath"}, {"effort", optional}};
    static constexpr auto fields = managed_fields(own);
    IdentityDraft identity;
    TaskThread named;
    std::string text;
    std::string name;
    std::string path;
    std::optional<std::string> effort;
    const bool read_all = read_managed(reader, "struct ManagedCodexStartSkillTurnRequest", fields, identity,
                                       [&](std::size_t field) {
                                           switch (field) {
                                               case 0:
                                               case 1: return named.read(reader, field);
                                               case 2: return reader.read_string(text);
                                               case 3: return reader.read_string(name);
                                               case 4: return reader.read_string(path);
                                               // Position 5, `effort`, the only own key of this
                                               // request that may be missing.
                                               default: return reader.read_optional_string(effort);
                                           }
                                       });
    if (!read_all) return false;
    request.emplace(ManagedCodexStartSkillTurnRequest{
        .identity = identity.take(),
        .task_id = std::move(*named.task_id),
        .thread_id = std::move(named.thread_id),
        .text = std::move(text),
        .skill_name = std::move(name),
        .skill_path = std::move(path),
        .effort = std::move(effort),
    });
    return true;
}

bool read(RecordReader& reader, std::optional<ManagedCodexStartNamedSkillTurnRequest>& request) {
    // With no `skillPath` in the table, `effort` is position 4 here and not 5, as in the request
    // above, and `serviceTier` takes 5. The cases below follow this table, so they cannot be
    // copied between the two.
    static constexpr FieldShape own[] = {{"taskId"},    {"threadId"},         {"text"},
                                         {"skillName"}, {"effort", optional}, {"serviceTier", optional}};
    static constexpr auto fields = managed_fields(own);
    IdentityDraft identity;
    TaskThread named;
    std::string text;
    std::string name;
    std::optional<std::string> effort;
    std::optional<CodexServiceTier> tier;
    const bool read_all = read_managed(reader, "struct ManagedCodexStartNamedSkillTurnRequest", fields, identity,
                                       [&](std::size_t field) {
                                           switch (field) {
                                               case 0:
                                               case 1: return named.read(reader, field);
                                               case 2: return reader.read_string(text);
                                               case 3: return reader.read_string(name);
                                               case 4: return reader.read_optional_string(effort);
                                               default: return read_optional_service_tier(reader, tier);
                                           }
                                       });
    if (!read_all) return false;
    request.emplace(ManagedCodexStartNamedSkillTurnRequest{
        .identity = identity.take(),
        .task_id = std::move(*named.task_id),
        .thread_id = std::move(named.thread_id),
        .text = std::move(text),
        .skill_name = std::move(name),
        .effort = std::move(effort),
        .service_tier = tier,
    });
    return true;
}

bool read(RecordReader& reader, std::optional<ManagedCodexRealtimeStartRequest>& request) {
    static constexpr FieldShape own[] = {{"taskId"}, {"threadId"}, {"sdp"}};
    static constexpr auto fields = managed_fields(own);
    IdentityDraft identity;
    TaskThread named;
    // Any string is accepted, even an empty one, as this reader checks only the JSON type. The
    // text is what `managed_codex_start_realtime_voice` passes on to the session.
    std::string sdp;
    const bool read_all = read_managed(
        reader, "struct ManagedCodexRealtimeStartRequest", fields, identity,
        [&](std::size_t field) { return field < 2 ? named.read(reader, field) : reader.read_string(sdp); });
    if (!read_all) return false;
    request.emplace(ManagedCodexRealtimeStartRequest{
        .identity = identity.take(),
        .task_id = std::move(*named.task_id),
        .thread_id = std::move(named.thread_id),
        .sdp = std::move(sdp),
    });
    return true;
}

}  // namespace wrenfold::commands
