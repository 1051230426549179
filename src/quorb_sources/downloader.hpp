// The client for the TAP services: synchronous queries, asynchronous jobs and the cone queries
// of Hipparcos (VizieR), Gaia photometry and Gaia distances (ESA Gaia archive, GAVO mirror).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorb_sources/csv.hpp"
#include "quorb_sources/error.hpp"

namespace quorb_http {
class Reactor;
}  // namespace quorb_http

namespace quorb_sources {

/// Where the services live and how long the client waits. The base addresses are scheme and
/// host (and port), without a trailing "/"; the paths below them are fixed.
struct SourceSettings {
  std::string esa_base = "https://gea.esac.esa.int";
  std::string gavo_base = "https://dc.zah.uni-heidelberg.de";
  std::string vizier_base = "https://tapvizier.cds.unistra.fr";
  // The rest is changed by tests only; the defaults are the services' contract.
  std::chrono::milliseconds connect_timeout{30'000};
  /// Every request but the synchronous queries, body included.
  std::chrono::milliseconds request_timeout{300'000};
  /// A synchronous query, body included.
  std::chrono::milliseconds sync_timeout{90'000};
  std::chrono::milliseconds poll_interval{2'000};
  /// A job still waiting after this long since its acceptance has timed out.
  std::chrono::milliseconds job_time_limit{900'000};
  /// Longest CSV answer read; a longer one fails the request.
  std::size_t csv_cap = std::size_t{256} << 20;
  /// Longest phase or error document read.
  std::size_t document_cap = std::size_t{64} << 20;
};

/// The shared state between a running query and its handle.
template <class T>
class QueryState {
 public:
  void set(std::expected<T, Error> value) {
    {
      std::lock_guard lock(mutex_);
      if (result_) return;
      result_ = std::move(value);
    }
    ready_.notify_all();
  }
  std::expected<T, Error> take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return result_.has_value(); });
    return std::move(*result_);
  }
  bool wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return ready_.wait_for(lock, timeout, [&] { return result_.has_value(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<std::expected<T, Error>> result_;
};

/// A running query. Dropping the handle before the query ends cancels it: every transfer it has
/// in flight is aborted and nothing further is sent (a job is then not deleted).
template <class T>
class Query {
 public:
  Query(std::shared_ptr<QueryState<T>> state, std::function<void()> cancel)
      : state_(std::move(state)), cancel_(std::move(cancel)) {}
  Query(Query&& other) noexcept = default;
  Query& operator=(Query&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      cancel_ = std::move(other.cancel_);
    }
    return *this;
  }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  ~Query() { release(); }

  /// Waits for the result; call once.
  [[nodiscard]] std::expected<T, Error> get() { return state_->take(); }
  /// True when the result is there within `timeout`.
  [[nodiscard]] bool wait_for(std::chrono::milliseconds timeout) {
    return state_->wait_for(timeout);
  }

 private:
  void release() {
    if (cancel_) std::exchange(cancel_, nullptr)();
  }

  std::shared_ptr<QueryState<T>> state_;
  std::function<void()> cancel_;
};

/// The client: one event-loop thread and its connection pool, shared by copies.
/// Every method may be called from any thread and runs concurrently with the others.
class SourceDownloader {
 public:
  /// Fails with Fetch "HTTP client initialization" when the HTTP client cannot be built.
  [[nodiscard]] static std::expected<SourceDownloader, Error> create(SourceSettings settings = {});

  /// One synchronous TAP request (POST REQUEST, LANG, FORMAT, [MAXREC,] QUERY) with the
  /// synchronous time-out; the answer text, invalid UTF-8 replaced by U+FFFD.
  [[nodiscard]] Query<std::string> sync_query(std::string endpoint, std::string query,
                                              std::optional<std::uint64_t> max_rows) const;
  /// The Hipparcos stars of a cone (degrees) from VizieR, as checked CSV text.
  [[nodiscard]] Query<std::string> hipparcos_cone_csv(double ra, double dec, double radius) const;
  /// One asynchronous job on the ESA Gaia archive, or on the GAVO mirror when `gavo`: submit,
  /// poll, fetch, delete, check the row cap.
  [[nodiscard]] Query<std::string> gaia_cone_job(std::string query, bool gavo) const;
  /// One synchronous Gaia query with the row cap, checked for error documents and the cap.
  [[nodiscard]] Query<std::string> gaia_cone_sync(bool gavo, std::string query) const;
  /// One photometry attempt on one service.
  [[nodiscard]] Query<std::string> gaia_photometry_cone_csv_from(double ra, double dec,
                                                                 double radius, float max_mag,
                                                                 bool gavo) const;
  /// Photometry from the ESA Gaia archive, the GAVO mirror after any failure.
  [[nodiscard]] Query<std::string> gaia_photometry_cone_csv(double ra, double dec, double radius,
                                                            float max_mag) const;
  [[nodiscard]] Query<std::vector<GaiaPhotometry>> gaia_photometry_cone(double ra, double dec,
                                                                        double radius,
                                                                        float max_mag) const;
  /// Gaia stars with distances in a cone, split into sub-cones (up to two levels) when a service
  /// times out or hits the row cap.
  [[nodiscard]] Query<std::string> gaia_distance_cone_csv(double ra, double dec, double radius,
                                                          float max_mag) const;
  /// One piece of a distance cone with `depth` levels of splitting left.
  [[nodiscard]] Query<std::string> gaia_distance_piece(double ra, double dec, double radius,
                                                       float max_mag, unsigned depth) const;

  [[nodiscard]] const SourceSettings& settings() const noexcept { return *settings_; }

 private:
  SourceDownloader(std::shared_ptr<quorb_http::Reactor> reactor,
                   std::shared_ptr<const SourceSettings> settings)
      : reactor_(std::move(reactor)), settings_(std::move(settings)) {}

  std::shared_ptr<quorb_http::Reactor> reactor_;
  std::shared_ptr<const SourceSettings> settings_;
};

}  // namespace quorb_sources
