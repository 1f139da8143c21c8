/*
 * Tests the SMC write paths against the smc-write profile. write_key_rpm must encode a speed
 * according to the key's type and size, and write_key_bytes must refuse bad writes with exact
 * messages. Every outcome is checked by reading the key's raw bytes back through a new connection,
 * so a refused write must also leave the stored bytes as they were.
 */
#include <gtest/gtest.h>

#include "platform/macos/smc.h"
#include "sim_env.h"

using namespace orvanite::platform::macos;
using orvanite::testing::SimEnv;
using Bytes = std::vector<uint8_t>;

namespace {

// Gives an empty vector when the SMC cannot be opened or the key cannot be read, so a failed read
// shows up as a mismatch instead of aborting the test.
Bytes raw(const char* key) {
  auto conn = SmcConnection::open();
  if (!conn) return {};
  auto r = conn->read_bytes(key);
  return r ? r->second : Bytes{};
}

// The exact message a refused write of the read-only key RdO1 produces, even for root.
const std::string NOT_PRIVILEGED_RDO1 =
    "SMC write failed for RdO1: not privileged (use root SMC helper; not a chip block)";

}  // namespace

TEST(SmcWrite, RpmEncodingByType) {
  SimEnv env("smc-write");
  struct Case {
    const char* key;
    double rpm;
    Bytes want;
  } cases[] = {
      {"Fp2a", 6000, {0x5D, 0xC0}},
      {"Fp2a", 1000, {0x0F, 0xA0}},
      {"Fp2a", 0, {0x00, 0x00}},
      {"Fp2a", 20000, {0xFF, 0xFF}},
      {"Fp2a", 16383.75, {0xFF, 0xFF}},
      {"Fp2a", 1000.125, {0x0F, 0xA1}},  // 4000.5 rounds away from zero
      {"Fp2b", 2000, {0x1F, 0x40}},
      {"Flt4", 1000, {0x00, 0x00, 0x7A, 0x44}},
      {"Flt4", 4294967295.0, {0x00, 0x00, 0x80, 0x4F}},
  };
  for (const auto& c : cases) {
    auto r = write_key_rpm(c.key, c.rpm);
    ASSERT_TRUE(r) << c.key << " " << c.rpm << ": " << r.error();
    EXPECT_EQ(raw(c.key), c.want) << c.key << " " << c.rpm;
  }
}

// Checks are made in a fixed order: key syntax, then existence, then size, then type, then
// privilege. Each case hits exactly one of them.
TEST(SmcWrite, RefusalsLeaveTheKeyUnchanged) {
  SimEnv env("smc-write");
  struct Case {
    const char* key;
    bool rpm;  // write_key_rpm(1000) instead of write_key_bytes(bytes)
    Bytes bytes;
    std::string want;
  } cases[] = {
      {"F10Md", false, {0}, "invalid SMC key"},
      {"F10Tg", true, {}, "invalid SMC key"},
      {"Nope", false, {0}, "SMC key not found: Nope"},
      {"Nope", true, {}, "SMC key not found: Nope"},
      {"Byt1", false, {1, 2}, "SMC write size mismatch for Byt1: expected 1, got 2"},
      {"Flt2", true, {}, "SMC write size mismatch for Flt2: expected 2, got 4"},
      {"Ui16", true, {}, "unsupported SMC type for write: ui16"},
      {"RdO1", false, {1}, NOT_PRIVILEGED_RDO1},
  };
  for (const auto& c : cases) {
    Bytes before = raw(c.key);
    auto r = c.rpm ? write_key_rpm(c.key, 1000) : write_key_bytes(c.key, c.bytes);
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error(), c.want) << c.key;
    EXPECT_EQ(raw(c.key), before) << c.key;
  }
  // The same key takes a write of the right size, so the earlier refusal came from the size check
  // alone.
  ASSERT_TRUE(write_key_bytes("Byt1", {9}));
  EXPECT_EQ(raw("Byt1"), Bytes{9});
}

TEST(SmcWrite, NoSmcService) {
  SimEnv env("no-smc");
  // The service is looked for before the key.
  for (const char* key : {"F0Md", "F10Md"}) {
    auto b = write_key_bytes(key, {0});
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), "AppleSMC unavailable");
    auto r = write_key_rpm(key, 1000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "AppleSMC unavailable");
  }
}
