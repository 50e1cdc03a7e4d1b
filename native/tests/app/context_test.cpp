/*
 * Builds the application context through the same two calls the program offers for it and compares
 * the result with literal values, so a changed default shows up as a failing line. Most tests take
 * a fresh context from one helper that supplies the embedded page and the fixture pages. The last
 * test steers the build through an environment variable, which is state of the whole process, so
 * it puts the earlier value back before it ends.
 */
#include "app/context.h"
#include "app/embedded_page.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace wrenfold::app {
namespace {

shell::AppContext context_for_tests() { return build_context(embedded_page(), &test_fixture_pages()); }

TEST(AppContext, MainWindowIsTheFloatingWidget) {
    const auto context = context_for_tests();
    // Fatal on purpose: front() on an empty vector is undefined, so the test must stop here when
    // there is no window.
    ASSERT_EQ(context.windows.size(), 1U);
    const shell::WindowConfig& window = context.windows.front();
    EXPECT_EQ(window.label, "main");
    EXPECT_EQ(window.url, "index.html");
    EXPECT_EQ(window.title, "Wrenfold");
    EXPECT_EQ(window.width, 344);
    EXPECT_EQ(window.height, 264);
    // The minimum equals the starting size, so a new size has to be changed in both pairs.
    EXPECT_EQ(window.min_width, 344);
    EXPECT_EQ(window.min_height, 264);

    // The name is printed on failure; without it each row would report the same expression,
    // flag.value.
    struct Flag {
        const char* name;
        bool value;
        bool expected;
    };
    for (const Flag& flag : {
             Flag{"create_at_start", window.create_at_start, true},
             Flag{"visible", window.visible, false},
             Flag{"decorations", window.decorations, false},
             Flag{"transparent", window.transparent, true},
             Flag{"shadow", window.shadow, false},
             Flag{"always_on_top", window.always_on_top, true},
             Flag{"visible_on_all_workspaces", window.visible_on_all_workspaces, true},
             Flag{"skip_taskbar", window.skip_taskbar, true},
             Flag{"focus", window.focus, false},
             Flag{"focusable", window.focusable, false},
             Flag{"resizable", window.resizable, false},
             Flag{"maximizable", window.maximizable, false},
             Flag{"minimizable", window.minimizable, false},
             Flag{"closable", window.closable, false},
             Flag{"accept_first_mouse", window.accept_first_mouse, true},
             Flag{"drag_drop_enabled", window.drag_drop_enabled, true},
         }) {
        EXPECT_EQ(flag.value, flag.expected) << flag.name;
    }
}

TEST(AppContext, IdentityAndPolicy) {
    const auto context = context_for_tests();
    EXPECT_EQ(context.product.name, "Wrenfold");
    EXPECT_EQ(context.product.version, "0.1.0");
    EXPECT_EQ(context.product.identifier, "com.wrenfold.desktop");
    // Ties the constant to the literal above, so the two cannot drift apart.
    EXPECT_EQ(context.product.identifier, app_identifier);

    EXPECT_EQ(context.package.name, "Wrenfold");
    EXPECT_EQ(context.package.version, context.product.version);
    EXPECT_EQ(context.package.authors, "Wrenfold");
    EXPECT_EQ(context.package.crate_name, "wrenfold");
    EXPECT_FALSE(context.package.description.empty());

    EXPECT_EQ(context.deep_link_schemes, std::vector<std::string>{"wrenfold"});
    EXPECT_TRUE(context.asset_protocol_enabled);
    EXPECT_EQ(context.page_source.kind, shell::PageSource::Kind::Embedded);
    // The whole text is compared, so the order of directives and each space count.
    EXPECT_EQ(context.content_security_policy,
              "default-src 'self'; connect-src 'self' app: http://app.localhost; "
              "img-src 'self' asset: http://asset.localhost data: blob:; style-src 'self' 'unsafe-inline'");
}

TEST(AppContext, PolicyNamesTheGivenWebEndpoint) {
    // The endpoint is appended to connect-src after one space; the other directives stay as they
    // are without it.
    EXPECT_EQ(content_security_policy("http://127.0.0.1:4321"),
              "default-src 'self'; connect-src 'self' app: http://app.localhost http://127.0.0.1:4321; "
              "img-src 'self' asset: http://asset.localhost data: blob:; style-src 'self' 'unsafe-inline'");
}

TEST(AppContext, KeepsThePageTablesItWasGiven) {
    const auto with_fixtures = build_context(embedded_page(), &test_fixture_pages());
    // Addresses are compared, not contents: the context points at the caller's tables, which
    // therefore have to outlive it.
    EXPECT_EQ(with_fixtures.page, &embedded_page());
    EXPECT_EQ(with_fixtures.test_fixtures, &test_fixture_pages());
    const auto without = build_context(embedded_page(), nullptr);
    EXPECT_EQ(without.test_fixtures, nullptr);
}

TEST(AppContext, DefaultWindowIconIsA32PixelRgbaImage) {
    const auto icon = context_for_tests().default_window_icon;
    EXPECT_EQ(icon.width, 32);
    EXPECT_EQ(icon.height, 32);
    // 32 * 32 pixels of 4 bytes make 4096. Fatal because the lookups below index without a bounds
    // check.
    ASSERT_EQ(icon.rgba.size(), 4096U);
    // Alpha is the fourth byte of a pixel, rows running one after another: (16, 16) is pixel 528,
    // byte 2115, and (31, 31) is the last byte, 4095.
    const auto alpha = [&](int x, int y) { return icon.rgba[static_cast<std::size_t>((y * 32 + x) * 4 + 3)]; };
    // A rounded square: the corners stay clear, the middle is drawn.
    EXPECT_EQ(alpha(0, 0), 0);
    EXPECT_EQ(alpha(31, 31), 0);
    EXPECT_EQ(alpha(16, 16), 255);
    int opaque = 0;
    for (std::size_t at = 3; at < icon.rgba.size(); at += 4) {
        if (icon.rgba[at] == 255) ++opaque;
        EXPECT_TRUE(icon.rgba[at] == 0 || icon.rgba[at] == 255) << "pixel " << at / 4;
    }
    // More than 512 of the 1024 pixels must be drawn, so a nearly empty image fails.
    EXPECT_GT(opaque, 32 * 32 / 2);
}

// The end-to-end tests use this to show a context failure ends the start before any window.
TEST(AppContext, TestBuildsCanInjectAContextFailure) {
    const char* previous = std::getenv("WRENFOLD_TEST_FAIL_CONTEXT");
    // Copied before the first setenv, which may invalidate the text that getenv returned. The
    // pointer itself is used later just to tell unset from empty.
    const std::string saved = previous == nullptr ? "" : previous;
    setenv("WRENFOLD_TEST_FAIL_CONTEXT", "1", 1);
    EXPECT_THROW((void)context_for_tests(), std::runtime_error);
    // Set to "0" rather than removed, which shows that the value counts and not mere presence.
    setenv("WRENFOLD_TEST_FAIL_CONTEXT", "0", 1);
    EXPECT_NO_THROW((void)context_for_tests());
    // The checks above are non-fatal, so this restore is reached even when one of them fails.
    if (previous == nullptr) {
        unsetenv("WRENFOLD_TEST_FAIL_CONTEXT");
    } else {
        setenv("WRENFOLD_TEST_FAIL_CONTEXT", saved.c_str(), 1);
    }
}

}  // namespace
}  // namespace wrenfold::app
