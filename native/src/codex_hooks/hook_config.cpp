/*
 * Reads a JSON hook configuration that also holds the user's own settings, plans changes to it and
 * writes it back. A read checks the folder and the file, then parses strictly into a snapshot. The
 * install plan adds one group with the relay command to each owned event that lacks it, the
 * removal plan takes out the groups exactly equal to that one, and the ownership check counts the
 * same groups to classify a document. Planning works on values alone and touches no disk, while
 * the file functions check the location again on each call. No state or lock is kept between
 * calls, so a caller that reads, plans and writes must itself keep others out meanwhile.
 */
#include "hook_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <system_error>
#include <utility>
#include <vector>

#include "common/fd_io.h"
#include "common/hex.h"
#include "common/strict_json.h"
#include "common/utf8.h"

namespace wrenfold::codex_hooks {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Finds the numbers of a text that would not be written back as the value they were read as:
// an integer beyond 64 bits, which the library reads as the nearest float, and a float out of
// range, which it reads as infinity or zero. Every rewrite of the file would silently change
// such a user's value. Only numbers are looked at; the text was read strictly already.
class NumberCheck final : public nlohmann::json_sax<json> {
public:
    [[nodiscard]] bool found() const noexcept { return m_found; }

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    // Integers that fit 64 bits arrive here or in `number_unsigned` and are held exactly, so they
    // need no check.
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t value, const string_t& text) override {
        // Returning false stops the parse at the first bad number, so a later good one cannot
        // reset the flag.
        m_found = !keeps_value(value, text);
        return !m_found;
    }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    static bool keeps_value(double value, std::string_view text) {
        const auto exponent = text.find_first_of("eE");
        const std::string_view mantissa = text.substr(0, exponent);
        // 18446744073709551616, one more than an unsigned 64-bit integer holds, has neither point
        // nor exponent and still arrives as a float, so it is refused here.
        if (exponent == std::string_view::npos && mantissa.find('.') == std::string_view::npos) {
            return false;  // an integer the library could not hold
        }
        if (!std::isfinite(value)) {
            return false;
        }
        // Only the digits before the exponent count: 1e-400 is read as zero although its mantissa
        // is 1, and is refused, while 0e5 really is zero and passes.
        if (value == 0.0 && mantissa.find_first_of("123456789") != std::string_view::npos) {
            return false;  // too small, read as zero
        }
        // What a rewrite writes must read back as the same value.
        try {
            // Values are compared, not spellings: 1.50 passes and is later written as 1.5.
            return json::parse(json(value).dump()).get<double>() == value;
        } catch (const json::exception&) {
            return false;
        }
    }

    bool m_found = false;
};

// Whether any value inside `document` is a float. Walked with a stack of its own, not by
// recursion, however deep the document.
bool holds_a_float(const json& document) {
    // The pointers lead into `document`, which nothing changes during the walk. For {"a":[1,2.5]}
    // the object is popped and pushes the array, the array pushes both numbers, and 2.5 is popped
    // first and ends the search.
    std::vector<const json*> pending{&document};
    while (!pending.empty()) {
        const json* value = pending.back();
        pending.pop_back();
        if (value->is_number_float()) return true;
        if (value->is_structured()) {
            for (const auto& member : *value) pending.push_back(&member);
        }
    }
    return false;
}

// The bytes as a JSON object, or `InvalidConfig`. A leading byte order mark is skipped, as the
// library's own parser reads it. A repeated key, or a number that would not come back as written,
// is refused: the install and the removal rewrite the whole file, and the user's values must come
// back exactly.
Result<json, CodexHookError> parse_config_object(std::string_view bytes) {
    // The depth limit also protects later steps, since the library's `dump` goes one call deeper
    // for each level of nesting.
    constexpr common::JsonReadOptions options{
        .repeated_keys = common::RepeatedKeys::Refuse,
        .byte_order_mark = common::ByteOrderMark::Skip,
        .nul_byte = common::NulByte::Refuse,
        .max_depth = common::max_outside_json_depth,
    };
    auto value = common::read_json<json>(bytes, options);
    // A valid text whose top level is an array or a plain value is refused just like a broken one.
    if (!value || !value->is_object()) {
        return fail(CodexHookError::InvalidConfig);
    }
    // Every number the check refuses was read as a float, and no value was dropped (a repeated
    // key is refused), so a document without floats (the common case: the hooks' timeouts are
    // integers) needs no second pass over its text. Not strict about what follows the value: the
    // reader above has judged that already.
    if (holds_a_float(*value)) {
        NumberCheck numbers;
        (void)json::sax_parse(bytes, &numbers, json::input_format_t::json, false);
        // The parse result itself is ignored, because a stop at a bad number is already recorded
        // in the check.
        if (numbers.found()) {
            return fail(CodexHookError::InvalidConfig);
        }
    }
    return std::move(*value);
}

// The library answers true for signed and unsigned integers alike. That matters because a timeout
// parsed from text is stored as unsigned while one set from a signed constant is not, and the two
// must still compare equal.
bool is_integer(const json& value) { return value.is_number_integer(); }

// JSON equality in which an integer and a float are different values (5 is not 5.0), unlike
// the library's own comparison. Recursion stops at the first difference, so comparing with the
// small owned group never goes deeper than that group.
bool strictly_equal(const json& a, const json& b) {
    if (is_integer(a) || is_integer(b)) {
        return is_integer(a) && is_integer(b) && a == b;
    }
    if (a.type() != b.type()) {
        return false;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) {
            return false;
        }
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!strictly_equal(a[i], b[i])) {
                return false;
            }
        }
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) {
            return false;
        }
        auto left = a.begin();
        auto right = b.begin();
        // Members are sorted by key, so equal objects have the same key at each position. The size
        // check above keeps `right` from running past its end.
        for (; left != a.end(); ++left, ++right) {
            if (left.key() != right.key() || !strictly_equal(left.value(), right.value())) {
                return false;
            }
        }
        return true;
    }
    return a == b;
}

// Whether a group of an event array already runs the relay command.
bool serves_relay_command(const json& group, std::string_view relay_command) {
    if (!group.is_object()) {
        return false;
    }
    // Only the type and the exact command are compared. A group to which the user added a matcher
    // or a second handler still counts as serving the command, though `strictly_equal` would no
    // longer take it for the owned group.
    const auto handlers = group.find("hooks");
    if (handlers == group.end() || !handlers->is_array()) {
        return false;
    }
    for (const json& handler : *handlers) {
        if (!handler.is_object()) {
            continue;
        }
        const auto type = handler.find("type");
        const auto command = handler.find("command");
        if (type != handler.end() && type->is_string() && type->get_ref<const std::string&>() == "command" &&
            command != handler.end() && command->is_string() &&
            command->get_ref<const std::string&>() == relay_command) {
            return true;
        }
    }
    return false;
}

// Handler commands under every event of "hooks" that carry the owner option of any installation.
std::size_t marked_command_count(const json& hooks) {
    std::size_t count = 0;
    // Looks at all events, not just the owned ones, so a relay command copied to another event is
    // noticed too. Parts with an unexpected shape are skipped, not reported.
    for (const auto& [name, groups] : hooks.items()) {
        if (!groups.is_array()) {
            continue;
        }
        for (const json& group : groups) {
            if (!group.is_object()) {
                continue;
            }
            const auto handlers = group.find("hooks");
            if (handlers == group.end() || !handlers->is_array()) {
                continue;
            }
            for (const json& handler : *handlers) {
                if (!handler.is_object()) {
                    continue;
                }
                const auto command = handler.find("command");
                // Searches for the option anywhere in the command without looking at the token, so
                // commands of other installations count as well. Handlers are counted, not groups:
                // two marked handlers in one group add two.
                if (command != handler.end() && command->is_string() &&
                    command->get_ref<const std::string&>().find(relay_owner_option) != std::string::npos) {
                    ++count;
                }
            }
        }
    }
    return count;
}

bool shared_writable(mode_t mode) { return !common::permits(common::PermissionRule::NotSharedWritable, mode); }

// `lstat` does not follow a symbolic link, so the type checks below see the link itself and refuse
// it, for the folder as well as for the file.
int look(const fs::path& path, struct stat& info) { return ::lstat(path.c_str(), &info); }

// The location rule for the configuration's folder: an absolute, not shared-writable directory.
Result<void, CodexHookError> check_config_parent(const fs::path& path) {
    // A bare "hooks.json" has no parent and "conf/hooks.json" has a relative one; both are
    // refused, so the result never depends on the working directory.
    if (!path.has_parent_path() || !path.parent_path().is_absolute()) {
        return fail(CodexHookError::UnsafePath);
    }
    struct stat info {};
    if (look(path.parent_path(), info) != 0) {
        // A missing folder is a wrong location and is not created here; other errors, such as a
        // denied search, count as failed I/O.
        return fail(errno == ENOENT ? CodexHookError::UnsafePath : CodexHookError::PersistenceFailed);
    }
    if (!S_ISDIR(info.st_mode)) {
        return fail(CodexHookError::UnsafePath);
    }
    if (shared_writable(info.st_mode)) {
        return fail(CodexHookError::UnsafePermissions);
    }
    return {};
}

// The location rule for an existing configuration file.
Result<void, CodexHookError> check_config_file(const struct stat& info) {
    if (!S_ISREG(info.st_mode)) {
        return fail(CodexHookError::UnsafePath);
    }
    if (shared_writable(info.st_mode)) {
        return fail(CodexHookError::UnsafePermissions);
    }
    return {};
}

}  // namespace

std::string_view debug_text(HookOwnership ownership) {
    switch (ownership) {
        case HookOwnership::Owned: return "Owned";
        case HookOwnership::Absent: return "Absent";
        case HookOwnership::Mixed: return "Mixed";
    }
    // A value outside the enumerators reads as the state that claims neither ownership nor
    // absence.
    return "Mixed";
}

Result<std::string, CodexHookError> write_hook_config_document(const json& document) {
    std::string text;
    try {
        // Objects of `nlohmann::json` keep their members sorted by key, so this re-emits the whole
        // document in that order.
        text = document.dump(2);
    } catch (const json::exception&) {
        // `dump` throws on a string that is not valid UTF-8; the exception becomes an ordinary
        // error here.
        return fail(CodexHookError::InvalidConfig);
    }
    // The limit applies to the indented text, which can be longer than what was read: {"a":1} has
    // 7 bytes and becomes 12 over three lines.
    if (text.size() > max_written_hook_config_bytes) {
        return fail(CodexHookError::InvalidConfig);
    }
    return text;
}

Result<HookConfigSnapshot, CodexHookError> read_hook_config(const fs::path& path) {
    if (auto parent = check_config_parent(path); !parent) {
        return fail(parent.error());
    }
    struct stat info {};
    if (look(path, info) != 0) {
        if (errno == ENOENT) {
            // A missing file is not an error but an empty object. The last member tells it apart
            // from a file that really contains {}, and without a mode a later write leaves the new
            // file's permissions alone.
            return HookConfigSnapshot{"{}", json::object(), std::nullopt, false};
        }
        return fail(CodexHookError::PersistenceFailed);
    }
    if (auto file = check_config_file(info); !file) {
        return fail(file.error());
    }
    auto bytes = common::read_bounded_file(path, hooks_config_read_cap, common::PermissionRule::NotSharedWritable)
                     .map_error(bounded_read_error(CodexHookError::InvalidConfig));
    if (!bytes) {
        return fail(bytes.error());
    }
    auto value = parse_config_object(*bytes);
    if (!value) {
        return fail(value.error());
    }
    // The mask drops the file type and keeps the permission bits, so 0100644 becomes 0644, ready
    // to be handed back to `atomic_hook_config_write`.
    return HookConfigSnapshot{std::move(*bytes), std::move(*value), static_cast<mode_t>(info.st_mode & 07777), true};
}

Result<CodexHookInstallPlan, CodexHookError> plan_codex_hook_install(std::optional<std::string_view> original,
                                                                     std::string_view relay_command) {
    if (auto valid = validate_relay_command(relay_command); !valid) {
        return fail(valid.error());
    }
    // Kept byte for byte for the plan, because the parsed document loses the user's spacing and
    // key order.
    const std::string original_bytes{original.value_or("{}")};
    if (original_bytes.size() > max_hook_config_bytes) {
        return fail(CodexHookError::InvalidConfig);
    }
    auto parsed = parse_config_object(original_bytes);
    if (!parsed) {
        return fail(parsed.error());
    }
    json document = std::move(*parsed);
    if (!document.contains("hooks")) {
        document["hooks"] = json::object();
    }
    json& hooks = document["hooks"];
    // A "hooks" member of another type, null included, is refused and not replaced, since it is
    // the user's value.
    if (!hooks.is_object()) {
        return fail(CodexHookError::InvalidConfig);
    }
    for (const std::string_view event : owned_hook_events) {
        const std::string name{event};
        if (!hooks.contains(name)) {
            hooks[name] = json::array();
        }
        json& groups = hooks[name];
        if (!groups.is_array()) {
            return fail(CodexHookError::InvalidConfig);
        }
        bool served = false;
        for (const json& group : groups) {
            if (serves_relay_command(group, relay_command)) {
                served = true;
                break;
            }
        }
        // Planning again with the same command adds nothing. A command with another owner token
        // counts as not served and gets a group of its own beside the older one.
        if (!served) {
            // Appended at the end, so the user's groups keep their order and positions.
            groups.push_back(owned_matcher_group(relay_command));
        }
    }
    auto installed = write_hook_config_document(document);
    if (!installed) {
        return fail(installed.error());
    }
    return CodexHookInstallPlan{original_bytes, std::move(*installed)};
}

Result<json, CodexHookError> plan_codex_hook_removal(const json& current, const json& original,
                                                     std::string_view relay_command) {
    // A bad `original` is blamed on the receipt and a bad `current` on the configuration, so the
    // error tells which of the two inputs is unusable.
    if (!original.is_object()) {
        return fail(CodexHookError::InvalidReceipt);
    }
    if (!current.is_object()) {
        return fail(CodexHookError::InvalidConfig);
    }
    // All edits go to a copy, so a refusal halfway through the events leaves the caller's document
    // whole.
    json result = current;
    const auto hooks_member = result.find("hooks");
    if (hooks_member == result.end() || !hooks_member->is_object()) {
        return fail(CodexHookError::DriftDetected);
    }
    json& hooks = *hooks_member;
    const auto original_hooks = original.find("hooks");
    const bool original_has_hooks = original_hooks != original.end();
    const bool original_hooks_object = original_has_hooks && original_hooks->is_object();
    const json owned = owned_matcher_group(relay_command);
    for (const std::string_view event : owned_hook_events) {
        const std::string name{event};
        const auto member = hooks.find(name);
        // The install gives each owned event an array, so a missing one means that somebody edited
        // the file since. Removal stops there and does not guess.
        if (member == hooks.end() || !member->is_array()) {
            return fail(CodexHookError::DriftDetected);
        }
        json kept = json::array();
        for (json& group : *member) {
            // Only an exact match is dropped. An owned group with a changed timeout or an added
            // handler is kept as the user's, and the groups kept stay in order.
            if (!strictly_equal(group, owned)) {
                kept.push_back(std::move(group));
            }
        }
        // An event member the user had before stays, even when it is empty again.
        if (kept.empty() && !(original_hooks_object && original_hooks->contains(name))) {
            hooks.erase(name);
        } else {
            *member = std::move(kept);
        }
    }
    // Undoes the member the install added: starting from {}, each event loses its one group and is
    // erased, then "hooks" goes too and {} is left. Had the original held an empty "hooks", it
    // would stay.
    if (hooks.empty() && !original_has_hooks) {
        result.erase("hooks");
    }
    return result;
}

// Builds the one shape that install writes and that removal and the ownership check compare in
// full. Changing any key or value here makes groups already in users' files count as foreign.
json owned_matcher_group(std::string_view relay_command) {
    json handler = json::object();
    handler["command"] = std::string{relay_command};
    handler["statusMessage"] = std::string{owned_status_message};
    handler["timeout"] = owned_hook_timeout;
    handler["type"] = "command";
    json group = json::object();
    group["hooks"] = json::array({std::move(handler)});
    return group;
}

HookOwnership semantic_ownership(const json& config, std::string_view relay_command) {
    if (!config.is_object()) {
        return HookOwnership::Mixed;
    }
    const auto hooks = config.find("hooks");
    if (hooks == config.end()) {
        // No "hooks" member at all is a clear absence, while one of the wrong type is Mixed,
        // because nothing can be said about its content.
        return HookOwnership::Absent;
    }
    if (!hooks->is_object()) {
        return HookOwnership::Mixed;
    }
    const json owned = owned_matcher_group(relay_command);
    bool each_once = true;
    bool none = true;
    for (const std::string_view event : owned_hook_events) {
        std::size_t count = 0;
        const auto groups = hooks->find(std::string{event});
        // An event that is missing or not an array counts as zero groups, which rules out Owned
        // but not Absent.
        if (groups != hooks->end() && groups->is_array()) {
            for (const json& group : *groups) {
                if (strictly_equal(group, owned)) {
                    ++count;
                }
            }
        }
        each_once = each_once && count == 1;
        none = none && count == 0;
    }
    // The exact matches alone would miss altered or stray copies, so the marked commands are
    // counted as well. With a correct group under each event and one more marked handler
    // elsewhere, the total is one too high and the answer is Mixed. This relies on `relay_command`
    // carrying the owner option itself; without it Owned is never reached.
    const std::size_t marked = marked_command_count(*hooks);
    if (each_once && marked == owned_hook_events.size()) {
        return HookOwnership::Owned;
    }
    // No exact group but a marked command left over, for instance from another installation, is
    // Mixed and not Absent.
    if (none && marked == 0) {
        return HookOwnership::Absent;
    }
    return HookOwnership::Mixed;
}

bool config_contains_vellumgate_owner(const json& config) {
    if (!config.is_object()) {
        return false;
    }
    const auto hooks = config.find("hooks");
    if (hooks == config.end() || !hooks->is_object()) {
        return false;
    }
    // Needs no relay command, so it also finds installations whose token is unknown. False is
    // likewise the answer for a document whose shape cannot be searched.
    return marked_command_count(*hooks) > 0;
}

std::string posix_quote(std::string_view text) {
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted.push_back('\'');
    for (const char c : text) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
            // is added and a new quote is opened: it's becomes 'it'\''s'. An empty text gives '',
            // which the shell still passes as an argument.
            quoted.append("'\\''");
        } else {
            quoted.push_back(c);
        }
    }
    quoted.push_back('\'');
    return quoted;
}

Result<std::string, CodexHookError> build_codex_hook_relay_command(const fs::path& executable,
                                                                   const fs::path& store_path,
                                                                   const fs::path& receipt_path,
                                                                   std::string_view owner) {
    // The store and the receipt are separate files; one path for both would let one overwrite the
    // other.
    if (!valid_absolute_bound_path(executable) || !valid_absolute_bound_path(store_path) ||
        !valid_absolute_bound_path(receipt_path) || store_path == receipt_path) {
        return fail(CodexHookError::InvalidCommand);
    }
    if (!common::is_hex_token(owner, owner_token_bytes)) {
        return fail(CodexHookError::InvalidCommand);
    }
    // The order and the quoting are part of the contract: installed commands are later compared as
    // whole strings, so the same inputs must give the same bytes. The mode argument goes in
    // unquoted and must therefore stay free of characters special to the shell.
    std::string command = posix_quote(executable.native());
    command.push_back(' ');
    command.append(relay_mode_argument);
    command.push_back(' ');
    command.append(posix_quote(std::string{relay_owner_option} + std::string{owner}));
    command.push_back(' ');
    // Option and path are quoted together, so a path with spaces still reaches the relay as one
    // argument.
    command.append(posix_quote(std::string{relay_store_option} + store_path.native()));
    command.push_back(' ');
    command.append(posix_quote(std::string{relay_receipt_option} + receipt_path.native()));
    // Parts that are acceptable one by one can still exceed the limit once quoted and joined.
    if (auto valid = validate_relay_command(command); !valid) {
        return fail(valid.error());
    }
    return command;
}

Result<void, CodexHookError> validate_relay_command(std::string_view command) {
    // Judges the text alone; whether the command names this program or carries an owner token is
    // not looked at.
    if (!common::single_line_text(command, max_relay_command_bytes)) {
        return fail(CodexHookError::InvalidCommand);
    }
    return {};
}

Result<void, CodexHookError> atomic_hook_config_write(const fs::path& path, std::string_view bytes,
                                                      std::optional<mode_t> mode) {
    if (auto parent = check_config_parent(path); !parent) {
        return fail(parent.error());
    }
    struct stat info {};
    // A missing target is fine, because the write then creates it; an existing one must pass the
    // same rule as for reading.
    if (look(path, info) != 0) {
        if (errno != ENOENT) {
            return fail(CodexHookError::PersistenceFailed);
        }
    } else if (auto file = check_config_file(info); !file) {
        return fail(file.error());
    }
    const std::string file_name = path.filename().native();
    if (file_name.empty() || !common::is_valid_utf8(file_name)) {
        return fail(CodexHookError::UnsafePath);
    }
    const fs::path parent = path.parent_path();
    // Created in the target's own folder, because a rename cannot cross file systems.
    auto temporary = common::PrivateTemporary::create(parent, file_name).map_error(to_codex_hook_error);
    if (!temporary) {
        return fail(temporary.error());
    }
    const fs::path temporary_path = temporary->path();
    // For failures before the rename: the target is still untouched, so only the temporary has to
    // go. A failure to remove it is ignored, so that the first error is the one reported.
    const auto abandon = [&temporary_path](CodexHookError error) -> Result<void, CodexHookError> {
        std::error_code ignored;
        fs::remove(temporary_path, ignored);
        return fail(error);
    };
    // The data is synced before the rename; otherwise a crash could leave the final name on a file
    // with incomplete content.
    if (!common::write_all(temporary->fd(), bytes) || ::fsync(temporary->fd()) != 0) {
        (void)temporary->close();
        return abandon(CodexHookError::PersistenceFailed);
    }
    // A file that existed keeps the user's permissions; a new one stays 0600.
    if (mode && ::fchmod(temporary->fd(), *mode & 07777) != 0) {
        (void)temporary->close();
        return abandon(CodexHookError::PersistenceFailed);
    }
    // Closing can still report a delayed write error, so it too must succeed before the target is
    // replaced.
    if (auto closed = temporary->close(); !closed) {
        return abandon(CodexHookError::PersistenceFailed);
    }
    // Replaces the target in one step, so a reader opening the path gets either the whole old file
    // or the whole new one.
    if (::rename(temporary_path.c_str(), path.c_str()) != 0) {
        return abandon(CodexHookError::PersistenceFailed);
    }
    // From here on the new content is already in place. An error no longer means that the file is
    // unchanged, and there is no temporary left to remove.
    if (look(path, info) != 0) {
        return fail(CodexHookError::PersistenceFailed);
    }
    if (auto file = check_config_file(info); !file) {
        return fail(file.error());
    }
    // Syncing the folder makes the new name itself survive a crash, which syncing the file does
    // not ensure.
    return common::sync_directory(parent).map_error(to_codex_hook_error);
}

Result<fs::path, CodexHookError> canonical_config_binding(const fs::path& path, bool existed) {
    if (auto parent = check_config_parent(path); !parent) {
        return fail(parent.error());
    }
    if (!existed) {
        // `fs::canonical` fails for a path that does not exist, so a file yet to be created takes
        // this separate way.
        return common::canonical_candidate(path).map_error(to_codex_hook_error);
    }
    struct stat info {};
    // Checked before resolving, because `fs::canonical` would follow a symbolic link and return
    // its target as if that had been the configured path.
    if (look(path, info) != 0 || !S_ISREG(info.st_mode)) {
        return fail(CodexHookError::UnsafePath);
    }
    std::error_code error;
    fs::path canonical = fs::canonical(path, error);
    if (error) {
        return fail(CodexHookError::UnsafePath);
    }
    return canonical;
}

Result<void, CodexHookError> remove_hook_config_file(const fs::path& path) {
    if (auto parent = check_config_parent(path); !parent) {
        return fail(parent.error());
    }
    struct stat info {};
    if (look(path, info) != 0) {
        // Unlike reading and writing, removal treats a missing file as a failure.
        return fail(CodexHookError::PersistenceFailed);
    }
    if (auto file = check_config_file(info); !file) {
        return fail(file.error());
    }
    if (::unlink(path.c_str()) != 0) {
        return fail(CodexHookError::PersistenceFailed);
    }
    // An error from this sync comes after the file is already gone; only the durability of the
    // removal is in doubt.
    return common::sync_directory(path.parent_path()).map_error(to_codex_hook_error);
}

}  // namespace wrenfold::codex_hooks
