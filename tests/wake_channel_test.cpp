#include <gtest/gtest.h>

#include <optional>
#include <stop_token>
#include <thread>

#include "wake_channel.h"

namespace {

using orvanite::wake_channel;
using orvanite::WakeReceiver;
using Wait = WakeReceiver::Wait;
using std::chrono::milliseconds;

TEST(WakeChannel, HoldsOneSignalAndDropsTheRest) {
  auto [sender, receiver] = wake_channel();
  EXPECT_EQ(receiver.wait_for(milliseconds(0)), Wait::Timeout);
  EXPECT_TRUE(sender.try_send());
  orvanite::WakeSender copy = sender;
  EXPECT_FALSE(copy.try_send()) << "a full channel takes no second signal";
  EXPECT_EQ(receiver.wait_for(milliseconds(0)), Wait::Message);
  EXPECT_EQ(receiver.wait_for(milliseconds(0)), Wait::Timeout);
}

TEST(WakeChannel, AWaitEndsOnASignalFromAnotherThread) {
  auto [sender, receiver] = wake_channel();
  std::thread t([s = sender]() mutable { s.try_send(); });
  EXPECT_EQ(receiver.wait_for(std::chrono::seconds(30)), Wait::Message);
  t.join();
}

TEST(WakeChannel, DisconnectsWhenTheLastSenderGoes) {
  auto [first, receiver] = wake_channel();
  std::optional<orvanite::WakeSender> second(first);
  {
    auto gone = std::move(first);
    ASSERT_TRUE(gone.try_send());
  }
  // A signal sent before the senders went is still delivered.
  EXPECT_EQ(receiver.wait_for(milliseconds(0)), Wait::Message);
  EXPECT_EQ(receiver.wait_for(milliseconds(0)), Wait::Timeout) << "one sender is left";
  std::thread t([&] { second.reset(); });
  EXPECT_EQ(receiver.wait_for(std::chrono::seconds(30)), Wait::Disconnected);
  t.join();
}

// A stop ends a long wait from another thread, and it wins over a waiting
// message, which the next wait without a stop still takes.
TEST(WakeChannel, AStopEndsTheWaitAndLeavesTheMessage) {
  auto [sender, receiver] = wake_channel();
  std::stop_source stop;
  std::thread t([&] { stop.request_stop(); });
  EXPECT_EQ(receiver.wait_for(std::chrono::seconds(600), stop.get_token()), Wait::Stopped);
  t.join();
  ASSERT_TRUE(sender.try_send());
  EXPECT_EQ(receiver.wait_for(milliseconds(0), stop.get_token()), Wait::Stopped);
  EXPECT_EQ(receiver.wait_for(milliseconds(0), std::stop_source().get_token()), Wait::Message);
}

TEST(WakeChannel, SendsFailOnceTheReceiverIsGone) {
  auto [sender, receiver] = wake_channel();
  { auto gone = std::move(receiver); }
  EXPECT_FALSE(sender.try_send());
}

}  // namespace

namespace {

// A sender for two channels signals each, counts as a sender of each, and
// still sends to one whose neighbour is full or gone.
TEST(WakeChannel, OneSenderForTwoChannels) {
  auto [to_a, a] = wake_channel();
  auto [to_b, b] = wake_channel();
  std::optional<orvanite::WakeSender> both = orvanite::WakeSender::both(to_a, to_b);
  EXPECT_TRUE(both->try_send());
  EXPECT_EQ(a.wait_for(milliseconds(0)), Wait::Message);
  EXPECT_EQ(b.wait_for(milliseconds(0)), Wait::Message);

  ASSERT_TRUE(to_a.try_send());
  EXPECT_TRUE(both->try_send()) << "b took it";
  EXPECT_FALSE(both->try_send()) << "both full";
  EXPECT_EQ(a.wait_for(milliseconds(0)), Wait::Message);
  EXPECT_EQ(b.wait_for(milliseconds(0)), Wait::Message);

  { auto gone = std::move(to_a); }
  { auto gone = std::move(to_b); }
  EXPECT_EQ(a.wait_for(milliseconds(0)), Wait::Timeout) << "the pair still sends to a";
  both.reset();
  EXPECT_EQ(a.wait_for(milliseconds(0)), Wait::Disconnected);
  EXPECT_EQ(b.wait_for(milliseconds(0)), Wait::Disconnected);
}

}  // namespace
