/*
 * Covers a channel that carries a single value: what a send returns, and whether a receive ends as
 * Received, TimedOut or Closed.
 */
#include "common/one_slot.h"

#include <gtest/gtest.h>

#include <thread>

namespace wrenfold::common {
namespace {

using Slot = OneSlot<int>;
using std::chrono::milliseconds;

TEST(OneSlot, CarriesTheFirstValueOnlyAndTellsAWaitThatNoneWillCome) {
    {
        auto [sender, receiver] = Slot::make();
        EXPECT_TRUE(sender.send(1));
        EXPECT_FALSE(sender.send(2)) << "one slot";
        EXPECT_EQ(receiver.receive(milliseconds(0)), std::pair(Slot::Outcome::Received, std::optional<int>(1)));
    }
    {
        auto [sender, receiver] = Slot::make();
        // The sender is still alive, so an empty slot gives TimedOut rather than Closed.
        EXPECT_EQ(receiver.receive(milliseconds(0)).first, Slot::Outcome::TimedOut);
        { const Slot::Sender gone = std::move(sender); }
        EXPECT_EQ(receiver.receive(milliseconds(10'000)).first, Slot::Outcome::Closed) << "no wait for a gone sender";
    }
    {
        auto [sender, receiver] = Slot::make();
        { const Slot::Receiver gone = std::move(receiver); }
        EXPECT_FALSE(sender.send(3)) << "nobody waits for it";
    }
}

TEST(OneSlot, AValueSentFromAnotherThreadEndsTheWait) {
    auto [sender, receiver] = Slot::make();
    std::thread answering([sender = std::move(sender)]() mutable { (void)sender.send(7); });
    // The send may come before or after this wait begins, and both orders must give 7. The long
    // time-out only bounds a failing run.
    EXPECT_EQ(receiver.receive(milliseconds(20'000)), std::pair(Slot::Outcome::Received, std::optional<int>(7)));
    answering.join();
}

}  // namespace
}  // namespace wrenfold::common
