/*
 * Tests SMC access against the simulated SMC: the pure decoders for fan speeds and sp78
 * temperatures, type-text and key-code helpers, the read_key_* wrappers, and raw parameter blocks
 * sent through SmcConnection::call. The read tests check values and also that each read opens and
 * closes exactly one connection. The SmcClient fixture opens one connection under the smc-edge
 * profile and drives commands directly. Its fork tests show that writes and privilege checks go
 * through state shared by every process using the same state directory. The concurrency test
 * checks that readers only ever see whole values.
 */
#include "platform/macos/smc.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "platform/sim/iokit.h"
#include "platform/smc_codec.h"
#include "platform/sim/smc_device.h"
#include "sim_env.h"
#include "utf8_text.h"

using namespace orvanite::platform::macos;
using orvanite::platform::four_cc;
namespace os = orvanite::platform::os;
namespace sim = orvanite::platform::sim;
using orvanite::testing::SimEnv;
using Bytes = std::vector<uint8_t>;

// Type names compare case-insensitively and after trimming. fpe2 is the big-endian 16-bit value
// divided by 4: 0x1F40 = 8000 gives 2000, and 0x1F41 = 8001 gives 2000.25. A size too short for
// the type gives no value.
TEST(SmcDecoders, RpmByTypeAndSize) {
  struct Case {
    const char* type;
    Bytes bytes;
    std::optional<double> want;
  } cases[] = {
      {"fpe2", {0x1F, 0x40}, 2000.0},
      {"FPE2", {0x1F, 0x41}, 2000.25},
      {"fpe2", {0x1F}, std::nullopt},
      {"flt ", {0x00, 0x00, 0xFA, 0x44}, 2000.0},
      {"flt", {0x00, 0x00}, std::nullopt},
      {"ui16", {0x07, 0xD0}, 2000.0},
      {"ui16 ", {0x07, 0xD0}, 2000.0},
      {"ui16", {0x07}, std::nullopt},
      {"sp78", {0x1F, 0x40}, 2000.0},                  // unknown, 2 bytes: as fpe2
      {"ui32", {0x00, 0x00, 0xFA, 0x44}, 2000.0},      // unknown, 4 bytes: as flt
      {"xyz", {0x00, 0x00, 0xFA, 0x44, 0xFF}, 2000.0},  // extra bytes are ignored
      {"ui8", {0x10}, std::nullopt},
      {"", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The printed type is quoted so that leading and trailing spaces show in a failure.
    EXPECT_EQ(decode_rpm(c.type, c.bytes), c.want) << "type '" << c.type << "' size " << c.bytes.size();
  }
}

// sp78 is signed 8.8: 0x2D80 = 11648 / 256 = 45.5, 0xFF00 is −256 / 256 = −1, and 0x8000 gives
// −128. A flt type needs four bytes. Any other type is read from its first two bytes.
TEST(SmcDecoders, Sp78ByTypeAndSize) {
  struct Case {
    const char* type;
    Bytes bytes;
    std::optional<double> want;
  } cases[] = {
      {"sp78", {0x2D, 0x80}, 45.5},
      {"sp78", {0xFF, 0x00}, -1.0},
      {"sp78", {0x80, 0x00}, -128.0},
      {"sp78", {0x2D}, std::nullopt},
      {"flt ", {0x00, 0x00, 0x34, 0x42}, 45.0},
      {" flt", {0x00, 0x00, 0x34, 0x42}, 45.0},
      {"flt", {0x2D, 0x80}, std::nullopt},
      {"fpe2", {0x2D, 0x80}, 45.5},  // any other type reads as 8.8
      {"abcd", {0x2D, 0x80, 0x01, 0x02}, 45.5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_sp78(c.type, c.bytes), c.want) << "type '" << c.type << "' size " << c.bytes.size();
  }
}

TEST(SmcDecoders, TypeTextAndKeyCode) {
  // smc_type_text unpacks the first character from the most significant byte.
  EXPECT_EQ(smc_type_text(0x666C7420), "flt ");         // space kept, trimmed only when compared
  EXPECT_EQ(smc_type_text(0x666C7400), "flt");          // trailing NUL removed
  EXPECT_EQ(smc_type_text(0x75693800), "ui8");
  EXPECT_EQ(smc_type_text(0x00000000), "");
  EXPECT_EQ(smc_type_text(0x61FF6200), "a\xEF\xBF\xBD" "b");  // invalid byte replaced
  EXPECT_EQ(smc_type_text(0xC3A96100), "\xC3\xA9" "a");     // valid two-byte sequence kept
  EXPECT_EQ(orvanite::text::trim_white_space(" ui16 "), "ui16");
  // four_cc accepts exactly four characters. Five ("F10Ac") or three ("Tp0") give no code.
  EXPECT_EQ(four_cc("FNum"), 0x464E756Du);
  EXPECT_EQ(four_cc("F10Ac"), std::nullopt);
  EXPECT_EQ(four_cc("Tp0"), std::nullopt);
}

TEST(SmcRead, DecodesKeysOfTheSimulatedSmc) {
  // The smc-edge profile gives keys whose type and size are chosen to hit each decoder branch by
  // name.
  SimEnv env("smc-edge");
  EXPECT_EQ(read_key_rpm("FPe2"), 2000.0);
  EXPECT_EQ(read_key_rpm("FPE2"), 2000.0);
  EXPECT_EQ(read_key_rpm("Flt4"), 2000.0);
  EXPECT_EQ(read_key_rpm("Ui16"), 2000.0);
  // A flt key that holds only two bytes decodes to nothing, for RPM and for temperature alike.
  EXPECT_EQ(read_key_rpm("Flt2"), std::nullopt);
  EXPECT_EQ(read_key_sp78("Flt2"), std::nullopt);
  // An unknown two-byte type is decoded as fpe2.
  EXPECT_EQ(read_key_rpm("Unk2"), 2.0 * 0x2D80 / 8.0);  // 11648 / 4
  EXPECT_EQ(read_key_sp78("Unk2"), 45.5);
  EXPECT_EQ(read_key_rpm("Unk4"), 2000.0);
  EXPECT_EQ(read_key_rpm("Unk1"), std::nullopt);
  EXPECT_EQ(read_key_sp78("Sp78"), 45.5);
  EXPECT_EQ(read_key_sp78("SpNg"), -1.0);
  EXPECT_EQ(read_key_ui8("Big1"), 0x9A);  // any type and size: the first byte
  EXPECT_EQ(read_key_ui8("FNum"), 1);
  // An absent key gives no value rather than zero.
  EXPECT_EQ(read_key_ui8("Nope"), std::nullopt);
}

// Invalid key names, absent keys and refused sizes all still cost exactly one open, and leave no
// connection open afterwards, whatever the reason for the refusal.
TEST(SmcRead, RefusedKeysStillOpenAndCloseOneConnection) {
  SimEnv env("smc-edge");
  for (const char* key : {"F10Ac", "Sz00", "Sz33", "Nope", "Tp0"}) {
    uint64_t before = sim::total_connection_opens();
    EXPECT_EQ(read_key_rpm(key), std::nullopt) << key;
    // total_connection_opens only ever grows, so the difference counts this one read.
    EXPECT_EQ(sim::total_connection_opens(), before + 1) << key;
    EXPECT_EQ(sim::open_connection_count(), 0u) << key;
  }
}

TEST(SmcRead, NoSmcServiceGivesNone) {
  SimEnv env("no-smc");
  // Without the SMC service there is nothing to open, and every read gives no value.
  EXPECT_FALSE(SmcConnection::open());
  EXPECT_EQ(read_key_ui8("FNum"), std::nullopt);
}

// The simulated user client, driven with raw parameter blocks.
class SmcClient : public ::testing::Test {
 protected:
  // env_ is declared before conn_, so the profile is set before the connection opens. conn_ is
  // also destroyed first, while the state directory still exists. open() is dereferenced
  // unchecked, so the smc-edge profile must provide the service.
  SmcClient() : env_("smc-edge"), conn_(*SmcConnection::open()) {}

  // The size is given apart from the data, so a test can send a size that does not match its
  // bytes. Only the bytes in data are copied; the rest of the block stays zero.
  os::kern_return_t run(uint8_t command, const char* key, uint32_t size, Bytes data, SmcParamBlock& out) {
    SmcParamBlock in{};
    in.key = *four_cc(key);
    in.command = command;
    in.key_info.data_size = size;
    std::copy(data.begin(), data.end(), in.bytes);
    return conn_.call(in, out);
  }

  SimEnv env_;
  SmcConnection conn_;
};

TEST_F(SmcClient, KeyInfoReportsSizeAndTypeWithFirstCharacterMostSignificant) {
  SmcParamBlock out{};
  ASSERT_EQ(run(SMC_CMD_KEY_INFO, "FPe2", 0, {}, out), os::KERN_SUCCESS);
  EXPECT_EQ(out.key_info.data_size, 2u);
  // The type code reads "fpe2" with 'f' in the top byte, the same packing four_cc uses for keys.
  EXPECT_EQ(out.key_info.data_type, 0x66706532u);  // "fpe2"

  SmcParamBlock in{};
  // Keys are looked up by their packed code, so a reversed packing names no key.
  in.key = 0x32655046;  // "FPe2" packed the wrong way round
  in.command = SMC_CMD_KEY_INFO;
  EXPECT_EQ(conn_.call(in, out), sim::SMC_CALL_NOT_FOUND);
}

TEST_F(SmcClient, UnknownKeysAndCommandsFailAtTheCall) {
  SmcParamBlock out{};
  EXPECT_NE(run(SMC_CMD_KEY_INFO, "Nope", 0, {}, out), os::KERN_SUCCESS);
  EXPECT_NE(run(SMC_CMD_READ, "Nope", 1, {}, out), os::KERN_SUCCESS);
  EXPECT_NE(run(SMC_CMD_WRITE, "Nope", 1, {1}, out), os::KERN_SUCCESS);
  // 42 is not one of the SMC_CMD_* values, so the call fails even on a key that exists.
  EXPECT_NE(run(42, "FNum", 1, {}, out), os::KERN_SUCCESS);
}

TEST_F(SmcClient, RootWritesWritableKeysWithTheirExactSize) {
  SmcParamBlock out{};
  ASSERT_EQ(run(SMC_CMD_WRITE, "Wrt1", 1, {0x2A}, out), os::KERN_SUCCESS);
  EXPECT_EQ(read_key_ui8("Wrt1"), 0x2A);
  // A write needs the key's exact size. A wrong size is refused and, as the read at the end shows,
  // does not change the stored value.
  EXPECT_NE(run(SMC_CMD_WRITE, "Wrt1", 2, {1, 2}, out), os::KERN_SUCCESS);  // size differs
  EXPECT_NE(run(SMC_CMD_WRITE, "RdO1", 1, {1}, out), os::KERN_SUCCESS);     // read-only key
  // Read-only keys refuse writes even from root.
  EXPECT_EQ(read_key_ui8("RdO1"), 7);
  EXPECT_EQ(read_key_ui8("Wrt1"), 0x2A);
}

TEST_F(SmcClient, WritesFromANonRootProcessAreNotPrivileged) {
  // Only a root process can give up its effective uid to 65534 and so show the difference.
  ASSERT_EQ(::geteuid(), 0u) << "this test drops root in a child";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exit 3 marks a child that could not drop root, which the parent then sees as a failure.
    if (::seteuid(65534) != 0) ::_exit(3);
    SmcParamBlock out{};
    // conn_ was opened as root before the fork, so this refusal has to come from the caller's
    // effective uid at the time of the call, not from how the connection was opened.
    os::kern_return_t kr = run(SMC_CMD_WRITE, "Wrt1", 1, {9}, out);
    // The zero is the profile's starting value for Wrt1, unchanged because the write was refused.
    bool reads = read_key_ui8("Wrt1") == 0;
    ::_exit(kr == sim::SMC_CALL_NOT_PRIVILEGED && reads ? 0 : 1);
  }
  int status = 0;
  // _exit in the child skips the fixture destructor, which would otherwise delete the state
  // directory that the parent still uses.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent sees the same unchanged value, so the refused write touched nothing shared.
  EXPECT_EQ(read_key_ui8("Wrt1"), 0);
}

TEST_F(SmcClient, AWriteInOneProcessIsReadInAnother) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child opens its own connection instead of using the fixture's, so the write reaches the
    // parent only through the state directory.
    auto conn = SmcConnection::open();
    SmcParamBlock in{}, out{};
    in.key = *four_cc("Wrt1");
    in.command = SMC_CMD_WRITE;
    in.key_info.data_size = 1;
    in.bytes[0] = 0x55;
    ::_exit(conn && conn->call(in, out) == os::KERN_SUCCESS ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child that cannot open the SMC or whose write fails exits 1, which stops the test before the
  // read.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_key_ui8("Wrt1"), 0x55);
}

// One writer makes 400 one-byte writes, alternating 0x55 and 0xAA, while three readers keep
// reading. A failed write, a failed read, or any value other than the starting 0 and the two
// written values counts as bad.
TEST_F(SmcClient, ConcurrentReadersNeverSeeAHalfWrittenValue) {
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread writer([&] {
    auto conn = SmcConnection::open();
    for (int i = 0; i < 400; ++i) {
      SmcParamBlock in{}, out{};
      in.key = *four_cc("Wrt1");
      in.command = SMC_CMD_WRITE;
      in.key_info.data_size = 1;
      in.bytes[0] = (i % 2) ? 0xAA : 0x55;
      if (conn->call(in, out) != os::KERN_SUCCESS) ++bad;
    }
    // The readers loop until this flag is set, so they run for the whole writing period.
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        auto v = read_key_ui8("Wrt1");
        if (!v || (*v != 0 && *v != 0x55 && *v != 0xAA)) ++bad;
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
  // The writer's connection closed when its thread ended, and each read closes its own, so only
  // conn_ remains open.
  EXPECT_EQ(sim::open_connection_count(), 1u);  // the fixture's own
}
