/*
 * Checks a registry that owns at most one state object of each type and finds it by that type. The
 * tests pass ownership in through manage and read it back through find, which gives a pointer to
 * the managed object or null. A second state of a type is refused and destroyed, and the first
 * stays where it was. order() lists the accepted types in the order they arrived.
 */
#include "shell/state_registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeindex>
#include <vector>

namespace wrenfold::shell {
namespace {

// Counts its destructions, so a test can see which states the registry dropped and when.
struct Counted {
    // The counter belongs to the test and must outlive the object, because the destructor writes
    // to it.
    explicit Counted(int value_, int* destroyed_) : value(value_), destroyed(destroyed_) {}
    ~Counted() { ++*destroyed; }
    // A copy would add a destruction of its own and spoil the count.
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    int value;
    int* destroyed;
};

struct Settings {
    std::string theme;
};

struct Session {
    int id = 0;
};

TEST(StateRegistry, FindsEachStateByItsType) {
    StateRegistry states;
    ASSERT_TRUE(states.manage(std::make_unique<Settings>(Settings{"dark"})));
    ASSERT_TRUE(states.manage(std::make_unique<Session>(Session{7})));

    Settings* settings = states.find<Settings>();
    Session* session = states.find<Session>();
    ASSERT_NE(settings, nullptr);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(settings->theme, "dark");
    EXPECT_EQ(session->id, 7);
    // Handed-out pointers are the state itself, not copies.
    settings->theme = "light";
    EXPECT_EQ(states.find<Settings>()->theme, "light");
}

// Asked twice, because an empty registry and one holding some other type must both give null.
TEST(StateRegistry, FindOfAnUnmanagedTypeIsNull) {
    StateRegistry states;
    EXPECT_EQ(states.find<Settings>(), nullptr);
    ASSERT_TRUE(states.manage(std::make_unique<Session>()));
    EXPECT_EQ(states.find<Settings>(), nullptr);
}

TEST(StateRegistry, SecondStateOfATypeIsRefusedAndDroppedKeepingTheFirst) {
    int destroyed_first = 0;
    int destroyed_second = 0;
    {
        // The inner scope ends the registry before the final check, so its destructor has run by
        // then.
        StateRegistry states;
        ASSERT_TRUE(states.manage(std::make_unique<Counted>(1, &destroyed_first)));
        Counted* first = states.find<Counted>();

        EXPECT_FALSE(states.manage(std::make_unique<Counted>(2, &destroyed_second)));
        EXPECT_EQ(destroyed_second, 1) << "the refused state must be dropped";
        EXPECT_EQ(destroyed_first, 0);
        // Comparing addresses shows that the first object itself is still there, so pointers
        // handed out earlier remain good.
        EXPECT_EQ(states.find<Counted>(), first);
        EXPECT_EQ(states.find<Counted>()->value, 1);
        EXPECT_EQ(states.order().size(), 1U);
    }
    EXPECT_EQ(destroyed_first, 1) << "the registry must destroy what it manages";
}

TEST(StateRegistry, OrderListsTypesAsTheyCameUnderManagement) {
    int destroyed = 0;  // outlives the registry, which writes it when it ends
    StateRegistry states;
    EXPECT_TRUE(states.order().empty());
    ASSERT_TRUE(states.manage(std::make_unique<Session>()));
    ASSERT_TRUE(states.manage(std::make_unique<Counted>(0, &destroyed)));
    ASSERT_TRUE(states.manage(std::make_unique<Settings>()));
    // The refused second Session must neither add an entry to the order nor move the first one.
    EXPECT_FALSE(states.manage(std::make_unique<Session>()));
    const std::vector<std::type_index> expected{typeid(Session), typeid(Counted), typeid(Settings)};
    EXPECT_EQ(states.order(), expected);
}

}  // namespace
}  // namespace wrenfold::shell
