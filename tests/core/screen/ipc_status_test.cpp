// The IPC status file: its 128-byte record, and when it is written.
#include "core/screen/ipc_status.h"

#include <gtest/gtest.h>

#include "core/context.h"
#include "tests/support/test_context.h"

namespace sv {
namespace {

TEST(IpcStatusTest, GoldenBytesAndRoundTrip) {
  IpcStatusRecord rec;
  rec.status = "Waiting for Call";
  const auto bytes = encode_ipc_status(rec);
  ASSERT_EQ(bytes.size(), IpcStatusRecord::kSize);
  EXPECT_EQ(test::hex(bytes),
            "0000"
            "536f72766174686d61696c20322e36305152" + std::string(17 * 2, '0') +  // product, NUL-padded to 35
            "00"
            "57616974696e6720666f722043616c6c" + std::string(63 * 2, '0') +  // status, NUL-padded to 79
            std::string(11 * 2, '0'));
  const auto back = decode_ipc_status(bytes.data(), bytes.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->product, "Sorvathmail 2.60QR");
  EXPECT_EQ(back->status, "Waiting for Call");
  EXPECT_FALSE(decode_ipc_status(bytes.data(), 127));
}

TEST(IpcStatusTest, ALongStatusFillsItsFieldAndEndsBeforeTheZerosBehindIt) {
  IpcStatusRecord rec;
  rec.status = std::string(100, 's');
  const auto bytes = encode_ipc_status(rec);
  ASSERT_EQ(bytes.size(), IpcStatusRecord::kSize);
  EXPECT_EQ(bytes[38 + 78], 's');
  EXPECT_EQ(bytes[117], 0);
  EXPECT_EQ(decode_ipc_status(bytes.data(), bytes.size())->status, std::string(79, 's'));
}

TEST(IpcStatusTest, WrittenOnlyWithAnIpcDirectory) {
  test::TempDir dir;
  test::TestContext t;
  t.ctx.run.task_number = 0x2B;
  write_ipc_status(t.ctx, "Initializing");
  t.ctx.settings.ipc = dir.path() + "/";
  write_ipc_status(t.ctx, "Initializing");
  const std::string file = dir.read("IPC2B.BBS");
  ASSERT_EQ(file.size(), IpcStatusRecord::kSize);
  EXPECT_EQ(decode_ipc_status(reinterpret_cast<const std::uint8_t*>(file.data()), file.size())->status, "Initializing");
  t.ctx.settings.ipc = dir.path() + "/missing/";
  write_ipc_status(t.ctx, "Exiting");  // not writable: skipped without a word
  EXPECT_EQ(t.out.out, "");
}

}  // namespace
}  // namespace sv
