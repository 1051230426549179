// Master read-ahead: one reader thread opens a pass's files one ahead of the building thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include "quorb_base/rendezvous.hpp"
#include "quorb_stacking/error.hpp"
#include "quorb_stacking/fits.hpp"

namespace quorb_stacking::master {

/// The outcome of opening one file: the frame, or its open error.
using OpenOutcome = std::expected<fits::FitsFrame, Error>;

/// What the building thread receives from: next() gives the outcomes in list order, then none.
class ReadAhead {
 public:
  explicit ReadAhead(quorb_base::Rendezvous<OpenOutcome>& channel) noexcept : channel_(&channel) {}
  [[nodiscard]] std::optional<OpenOutcome> next() { return channel_->receive(); }

 private:
  quorb_base::Rendezvous<OpenOutcome>* channel_;
};

/// Runs `build(ReadAhead&)` while a reader thread opens `paths` with FitsFrame::open, one after
/// another, handing each outcome over a rendezvous channel (an open error is handed over like a
/// frame). At most one file is open ahead of the one being built. When `build` returns early the
/// reader stops at its next hand-over. Returns what `build` returns.
template <typename Paths, typename Build>
decltype(auto) with_read_ahead(const Paths& paths, Build&& build) {
  quorb_base::Rendezvous<OpenOutcome> channel;
  std::jthread reader([&] {
    for (const auto& path : paths) {
      if (!channel.send(fits::FitsFrame::open(std::filesystem::path(path)))) break;
    }
    channel.close_sender();
  });
  struct CloseOnExit {
    quorb_base::Rendezvous<OpenOutcome>& c;
    ~CloseOnExit() { c.close_receiver(); }
  } close{channel};
  ReadAhead source(channel);
  return std::forward<Build>(build)(source);
}

}  // namespace quorb_stacking::master
