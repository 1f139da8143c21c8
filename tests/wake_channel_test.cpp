#include <gtest/gtest.h>

#include <optional>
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

TEST(WakeChannel, SendsFailOnceTheReceiverIsGone) {
  auto [sender, receiver] = wake_channel();
  { auto gone = std::move(receiver); }
  EXPECT_FALSE(sender.try_send());
}

}  // namespace
