/*
 * Tests the rendezvous channel and the read-ahead wrapper built on it. The first two cases fix how
 * the channel hands values over: a send waits until its receiver takes the value, closing the
 * sender makes the next receive give none, and closing the receiver fails the waiting send and
 * every later one. The third case runs with_read_ahead over paths that cannot be opened. Each open
 * error must arrive in list order and name its path, and a builder that stops after one file must
 * still let the call return.
 */
#include "quorb_stacking/master/read_ahead.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "quorb_base/rendezvous.hpp"

namespace quorb_stacking::master {
namespace {

TEST(Rendezvous, EachSendWaitsForItsReceiver) {
  quorb_base::Rendezvous<int> ch;
  std::atomic<int> sent{0};
  std::jthread sender([&] {
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(ch.send(i));
      sent.fetch_add(1);
    }
    ch.close_sender();
  });
  // The pause gives the sender time to finish a send if the channel held values, so a count still
  // at zero shows the first send is waiting for a receiver.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(sent.load(), 0);  // nothing is buffered
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ch.receive(), i);
  EXPECT_EQ(ch.receive(), std::nullopt);
}

TEST(Rendezvous, ClosedReceiverFailsThePendingSend) {
  quorb_base::Rendezvous<std::string> ch;
  std::jthread sender([&] {
    EXPECT_TRUE(ch.send("first"));
    EXPECT_FALSE(ch.send("dropped"));
    EXPECT_FALSE(ch.send("never"));
  });
  EXPECT_EQ(ch.receive(), "first");
  // The pause lets the sender block in its second send, so close_receiver fails a send that is
  // already waiting, not only later ones.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ch.close_receiver();
}

TEST(ReadAhead, HandsOverOpenErrorsInListOrderAndStopsEarly) {
  const std::vector<std::string> paths{"/nonexistent/a.fits", "/nonexistent/b.fits",
                                       "/nonexistent/c.fits"};
  std::vector<std::string> seen;
  with_read_ahead(paths, [&](ReadAhead& source) {
    while (auto outcome = source.next()) {
      ASSERT_FALSE(outcome->has_value());
      seen.push_back(outcome->error().message());
    }
  });
  ASSERT_EQ(seen.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_NE(seen[i].find(paths[i]), std::string::npos) << seen[i];

  // The wrapper's guard closes the receiver before the reader thread is joined, so the reader's
  // waiting second send fails and this call returns instead of hanging.
  const int taken = with_read_ahead(paths, [&](ReadAhead& source) {
    return source.next().has_value() ? 1 : 0;  // the builder stops after one file
  });
  EXPECT_EQ(taken, 1);
}

}  // namespace
}  // namespace quorb_stacking::master
