// The codes are the callers' whole contract: each kind has its own, spelled as the callers match it.

#include "codex_desktop_ipc/errors.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace wrenfold::codex_desktop_ipc {
namespace {

// Walks the error kinds by number and compares the text display_text gives for each with a fixed
// list, then checks that no text occurs twice. The list is written out by hand, so a respelled
// code or a reordered enum fails here.
TEST(DesktopIpcErrors, EveryKindWritesItsOwnCode) {
    // The position in this list is the kind's numeric value, counted from 0: "insecure-ipc-socket"
    // is at index 3 and must be the text of kind 3. A kind inserted in the middle of the enum
    // needs its row at the same place, and the count below raised.
    const std::vector<std::string_view> codes = {
        "ipc-directory-missing",
        "insecure-ipc-directory",
        "desktop-ipc-unavailable",
        "insecure-ipc-socket",
        "socket-connect-failed",
        "socket-timeout-setup-failed",
        "socket-peer-owner-mismatch",
        "request-id-generation-failed",
        "socket-write-failed",
        "initialize-write-failed",
        "socket-read-failed",
        "frame-size-invalid",
        "malformed-json-frame",
        "frame-serialization-failed",
        "invalid-router-message",
        "router-frame-limit-exceeded",
        "unexpected-forwarded-request",
        "unexpected-client-discovery",
        "uncorrelated-router-response",
        "invalid-forwarded-request",
        "invalid-discovery-request",
        "initialize-rejected",
        "invalid-initialize-response",
        "invalid-conversation-id",
        "desktop-snapshot-unavailable",
        "invalid-desktop-snapshot",
        "external-approval-changed",
        "external-approval-request-invalid",
        "external-approval-response-rejected",
        "invalid-turn-start-params",
        "start-write-failed",
        "start-request-rejected",
        "invalid-start-success-response",
        "invalid-start-response",
        "desktop-owner-unavailable",
    };
    ASSERT_EQ(codes.size(), 35u);
    for (std::size_t kind = 0; kind < codes.size(); ++kind) {
        EXPECT_EQ(display_text(static_cast<CodexDesktopIpcError>(kind)), codes[kind]) << kind;
    }
    // A set keeps one copy of equal texts, so two kinds sharing a code would make it smaller than
    // the list.
    EXPECT_EQ(std::set<std::string_view>(codes.begin(), codes.end()).size(), codes.size());
}

}  // namespace
}  // namespace wrenfold::codex_desktop_ipc
