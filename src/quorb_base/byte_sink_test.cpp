/*
 * Tests the byte sinks. An FdSink writing a 2 MiB pattern into a pipe whose writes are interrupted
 * and cut short must report success and deliver every byte in order. An FdSink on descriptor -1
 * must fail with EBADF and its system message. A VectorSink must append each write in order, with
 * an empty write adding nothing.
 */
#include "quorb_base/byte_sink.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "quorb_base/test_support/interrupted_pipe.hpp"

namespace quorb_base {
namespace {

// Writes `bytes` through an FdSink into a pipe whose writes keep being interrupted and cut short.
std::pair<bool, std::vector<std::byte>> sink_interrupted(const std::vector<std::byte>& bytes) {
  bool ok = false;
  const auto got = test_support::drain_interrupted([&](int fd) {
    FdSink sink(fd);
    ok = sink.write(bytes).has_value();
  });
  return {ok, got};
}

TEST(FdSinkTest, InterruptedAndShortWritesAreRetried) {
  // 2 << 20 is 2,097,152 bytes, and the pattern changes from byte to byte, so a dropped or
  // repeated chunk shows up in the comparison.
  std::vector<std::byte> bytes(2 << 20);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::byte>(i * 131 + i / 7);
  const auto [ok, got] = sink_interrupted(bytes);
  EXPECT_TRUE(ok);
  EXPECT_EQ(got, bytes);
}

TEST(FdSinkTest, FailureCarriesTheSystemError) {
  FdSink closed(-1);
  const std::byte one[1]{};
  const auto r = closed.write(one);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::bad_file_descriptor);
  EXPECT_EQ(r.error().message(), "Bad file descriptor");
}

TEST(VectorSinkTest, AppendsInOrder) {
  VectorSink sink;
  const std::byte a[2]{std::byte{1}, std::byte{2}}, b[1]{std::byte{3}};
  ASSERT_TRUE(sink.write(a));
  ASSERT_TRUE(sink.write({}));
  ASSERT_TRUE(sink.write(b));
  EXPECT_EQ(sink.data, (std::vector<std::byte>{std::byte{1}, std::byte{2}, std::byte{3}}));
}

}  // namespace
}  // namespace quorb_base
