// The blocking client without a server: URL path encoding, refused and unreachable addresses.
#include "quorb_http/client.hpp"

#include <gtest/gtest.h>

namespace quorb_http {
namespace {

TEST(Client, PathSegmentsArePercentEncoded) {
  EXPECT_EQ(encode_path("artifacts/ab/objects.bin"), "artifacts/ab/objects.bin");
  EXPECT_EQ(encode_path("a/odd name #1?.bin"), "a/odd%20name%20%231%3F.bin");
  EXPECT_EQ(encode_path("\xC3\xA9%"), "%C3%A9%25");
}

// Counts what reaches the handler.
class Counting final : public BodyHandler {
 public:
  bool on_head(const ResponseHead&) override {
    ++heads;
    return true;
  }
  bool on_chunk(std::span<const char>) override { return true; }
  int heads = 0;
};

TEST(Client, FailuresBeforeAnAnswerAreTransportErrorsWithoutAHead) {
  ClientSettings plain;
  plain.allow_http = true;
  plain.connect_timeout = std::chrono::milliseconds(5000);
  auto client = Client::create(plain);
  ASSERT_TRUE(client);
  Counting handler;
  auto refused = client->get("http://127.0.0.1:9/a.bin", handler);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Error::Kind::kTransport);
  EXPECT_FALSE(refused.error().head_delivered());
  EXPECT_FALSE(refused.error().message().empty());
  EXPECT_EQ(handler.heads, 0);

  // Without an explicit http setting only https is spoken.
  auto https_only = Client::create({});
  ASSERT_TRUE(https_only);
  auto unsupported = https_only->get("http://127.0.0.1:9/a.bin", handler);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().kind(), Error::Kind::kTransport);
  EXPECT_FALSE(unsupported.error().timed_out());
  EXPECT_EQ(handler.heads, 0);
}

}  // namespace
}  // namespace quorb_http
