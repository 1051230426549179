// The answer collector of the sky-survey requests.
#include "quorb_sources/internal/answer.hpp"

#include <algorithm>
#include <memory>
#include <span>

namespace quorb_sources::internal {
namespace {

// Inclusive range, e.g. 204 counts as success, 302 does not.
bool success(std::uint16_t status) {
  return status >= 200 && status <= 299;
}

class Collector final : public quorb_http::BodyHandler {
 public:
  Collector(BodyMode mode, std::size_t cap) : mode_(mode), cap_(cap) {}

  // Status and final URL are recorded before deciding, so an answer whose body is refused still
  // reports both.
  bool on_head(const quorb_http::ResponseHead& head) override {
    response.status = head.status;
    response.effective_url = head.effective_url;
    // A failed status leaves the body unread.
    return !(mode_ == BodyMode::kKeepIfSuccess && !success(head.status));
  }
  bool on_chunk(std::span<const char> chunk) override {
    if (mode_ == BodyMode::kDiscard) return true;
    // The room left is the cap minus what is held, clamped at zero by min so the unsigned
    // subtraction cannot wrap. For example, with cap 10, 8 bytes held and a 3-byte chunk, 3 > 2
    // sets over_cap, and the 8 bytes stay.
    if (chunk.size() > cap_ - std::min(cap_, response.body.size())) {
      response.over_cap = true;
      return false;
    }
    response.body.append(chunk.data(), chunk.size());
    return true;
  }

  HttpResponse response;

 private:
  BodyMode mode_;
  std::size_t cap_;
};

}  // namespace

void fetch(quorb_http::Reactor& reactor, const quorb_http::ScopePtr& scope, HttpRequest request,
           std::function<void(HttpResponse)> done) {
  // Shared between the reactor and the completion lambda, so the collector lives until done has
  // taken its response.
  auto collector = std::make_shared<Collector>(request.body, request.body_cap);
  reactor.start(
      scope, quorb_http::Request{std::move(request.url), std::move(request.form), request.timeout},
      collector,
      [collector,
       done = std::move(done)](std::expected<quorb_http::Outcome, quorb_http::Error> outcome) {
        // Moved out even on failure, so a partial body, the status and over_cap travel together
        // with the failure text.
        HttpResponse r = std::move(collector->response);
        if (!outcome) {
          r.failure = outcome.error().message();
          r.timed_out = outcome.error().timed_out();
        }
        done(std::move(r));
      });
}

}  // namespace quorb_sources::internal
