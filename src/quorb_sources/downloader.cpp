// The queries of the sky-survey client, written as continuations on the event-loop thread.
#include "quorb_sources/downloader.hpp"

#include <array>
#include <cmath>
#include <string_view>

#include "quorb_base/expected.hpp"
#include "quorb_base/text.hpp"
#include "quorb_base/utf8.hpp"
#include "quorb_sources/adql.hpp"
#include "quorb_sources/internal/answer.hpp"

namespace quorb_sources {
namespace {

using internal::BodyMode;
using internal::HttpRequest;
using internal::HttpResponse;
using quorb_http::Reactor;
using quorb_http::ScopePtr;

template <class T>
using Result = std::expected<T, Error>;
template <class T>
using Done = std::function<void(Result<T>)>;
using Text = Result<std::string>;

// Sent as MAXREC. An answer with at least this many data rows is treated as cut off at the
// service's limit and fails with row_cap_error.
constexpr std::uint64_t kRowCap = 200000;
// How many four-way splits a distance cone may go through: at depth 2 it can end as up to 16
// sub-cones.
constexpr unsigned kSplitDepth = 2;
// Limits, in Unicode characters, on how much of a failed job's error document and of an unexpected
// phase name is copied into the error text.
constexpr std::size_t kErrorExcerpt = 500;
constexpr std::size_t kPhaseExcerpt = 40;

// What every continuation of one query needs.
struct Ctx {
  // Every continuation captures a copy of Ctx. All fetches and timers of one query are registered
  // under this one scope, which is the scope that launch's cancel function passes to
  // reactor->cancel.
  Reactor* reactor;
  ScopePtr scope;
  std::shared_ptr<const SourceSettings> settings;

  void fetch(HttpRequest request, std::function<void(HttpResponse)> done) const {
    internal::fetch(*reactor, scope, std::move(request), std::move(done));
  }
};

bool success(std::uint16_t status) {
  return status >= 200 && status <= 299;
}

std::string cap_text(std::size_t cap) {
  return "the answer is longer than the limit of " + std::to_string(cap) + " bytes";
}

// The first `n` characters (Unicode scalar values) of well-formed UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t n) {
  // Steps by the length decode_utf8 reports, so in valid text the cut never falls inside a
  // multi-byte sequence. An n beyond the character count returns the whole text.
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) i += quorb_base::decode_utf8(s, i).length;
  return s.substr(0, i);
}

// A body that must be read: transport failure names `what`, a status outside 2xx `status_url`.
Text answer_text(const HttpResponse& r, const std::string& what, const std::string& status_url,
                 std::size_t cap) {
  // The first check that applies is reported, in this order: transport failure, then a non-2xx
  // status, then an oversized body. The body is then converted with utf8_lossy into a plain
  // string.
  if (r.failure) return std::unexpected(Error::fetch(what, *r.failure, r.timed_out));
  if (!success(r.status)) return std::unexpected(Error::http_status(status_url, r.status));
  if (r.over_cap) return std::unexpected(Error::fetch(what, cap_text(cap)));
  return quorb_base::utf8_lossy(r.body);
}

Error row_cap_error() {
  return Error::gaia_query("returned its " + std::to_string(kRowCap) +
                           "-star limit; use a brighter magnitude limit");
}

// Rejects a non-finite position and any radius outside (0, 90] degrees; a NaN radius fails the
// comparison. RA and Dec values are not range-checked, so 400 and 100 reach the query.
bool cone_ok(double ra, double dec, double radius) {
  return std::isfinite(ra) && std::isfinite(dec) && radius > 0.0 && radius <= 90.0;
}

bool gaia_cone_ok(double ra, double dec, double radius, float max_mag) {
  return cone_ok(ra, dec, radius) && std::isfinite(max_mag);
}

std::string job_endpoint(const SourceSettings& s, bool gavo) {
  return gavo ? s.gavo_base + "/tap/async" : s.esa_base + "/tap-server/tap/async";
}

std::string sync_endpoint(const SourceSettings& s, bool gavo) {
  return gavo ? s.gavo_base + "/tap/sync" : s.esa_base + "/tap-server/tap/sync";
}

// The table names used on each service. The queries use the same column names on both, and gavo
// picks the service everywhere below.
std::string_view gaia_table(bool gavo) {
  return gavo ? "gaia.dr3lite" : "gaiadr3.gaia_source";
}
std::string_view distance_table(bool gavo) {
  return gavo ? "gedr3dist.main" : "external.gaiaedr3_distance";
}

// The text between the first "://" and the next "/"; none without "://".
std::optional<std::string_view> host_of(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  const std::string_view rest = url.substr(scheme + 3);
  return rest.substr(0, rest.find('/'));
}

// The final URL counts as a job only when it is on the endpoint's host and is not the endpoint
// itself, ignoring trailing slashes. A service that answers in place leaves effective_url equal to
// the endpoint and is refused.
bool job_accepted(std::string_view endpoint, std::string_view job) {
  if (host_of(job) != host_of(endpoint)) return false;
  std::string_view trimmed = job;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  return trimmed != endpoint;
}

// --- synchronous requests -------------------------------------------------------------------

void send_sync_query(const Ctx& c, std::string endpoint, const std::string& query,
                     std::optional<std::uint64_t> max_rows, Done<std::string> done) {
  // QUERY comes last, after the optional MAXREC, and the fields are form-encoded into the request
  // body.
  std::vector<std::pair<std::string, std::string>> fields = {
      {"REQUEST", "doQuery"}, {"LANG", "ADQL"}, {"FORMAT", "csv"}};
  if (max_rows) fields.emplace_back("MAXREC", std::to_string(*max_rows));
  fields.emplace_back("QUERY", query);
  HttpRequest request{endpoint, form_encode(fields), c.settings->sync_timeout,
                      BodyMode::kKeepIfSuccess, c.settings->csv_cap};
  // The endpoint names both transport and status failures, and the size cap is captured so the
  // over-cap message can state it.
  c.fetch(std::move(request), [endpoint, cap = c.settings->csv_cap, done](HttpResponse r) {
    done(answer_text(r, endpoint, endpoint, cap));
  });
}

// Case-insensitive search for timeout wording anywhere in the document. An error document that
// mentions an execution time limit therefore reads as a server timeout, which calls_for_split
// accepts as a reason to split.
bool has_error_marker(std::string_view document) {
  const std::string lower = quorb_base::to_ascii_lower(document);
  for (std::string_view marker : {"timeout", "timed out", "time limit", "execution time"})
    if (lower.find(marker) != std::string::npos) return true;
  return false;
}

void run_cone_sync(const Ctx& c, bool gavo, const std::string& query, Done<std::string> done) {
  send_sync_query(c, sync_endpoint(*c.settings, gavo), query, kRowCap, [done](Text r) {
    if (!r) return done(std::move(r));
    // A body that starts with '<' after leading white space is taken as an error document rather
    // than CSV, even when the status was 2xx.
    if (quorb_base::trim_unicode_white_space_start(*r).starts_with('<')) {
      return done(std::unexpected(Error::gaia_query(
          has_error_marker(*r) ? "timed out on the server" : "answered with an error document")));
    }
    // Reaching the cap exactly may mean more stars exist, so the answer fails rather than being
    // returned as a partial cone.
    if (count_data_rows(*r) >= kRowCap) return done(std::unexpected(row_cap_error()));
    done(std::move(r));
  });
}

// Hipparcos has no MAXREC and no second service. The text is parsed only to check it, and it is
// returned unparsed when valid.
void run_hipparcos(const Ctx& c, double ra, double dec, double radius, Done<std::string> done) {
  if (!cone_ok(ra, dec, radius)) return done(std::unexpected(Error::invalid_cone()));
  send_sync_query(c, c.settings->vizier_base + "/TAPVizieR/tap/sync",
                  hipparcos_query(ra, dec, radius), std::nullopt, [done](Text r) {
                    if (r) {
                      if (auto parsed = parse_hipparcos(*r); !parsed)
                        return done(std::unexpected(parsed.error()));
                    }
                    done(std::move(r));
                  });
}

// --- asynchronous jobs ----------------------------------------------------------------------

void poll_job(const Ctx& c, const std::string& job, std::chrono::steady_clock::time_point accepted,
              Done<std::string> done);

// The error document is read on a best-effort basis. The status is never checked, and a transport
// failure, an oversized body or a blank body all end as a bare "failed".
void job_failed(const Ctx& c, const std::string& job, Done<std::string> done) {
  HttpRequest request{job + "/error", std::nullopt, c.settings->request_timeout,
                      BodyMode::kKeepAlways, c.settings->document_cap};
  c.fetch(std::move(request), [done](HttpResponse r) {
    std::string document;
    if (!r.failure && !r.over_cap) document = quorb_base::utf8_lossy(r.body);
    const std::string_view trimmed = quorb_base::trim_unicode_white_space(document);
    if (trimmed.empty()) return done(std::unexpected(Error::gaia_query("failed")));
    done(std::unexpected(
        Error::gaia_query("failed: " + std::string(first_chars(trimmed, kErrorExcerpt)))));
  });
}

// A status error names the result URL, while transport and size errors name the job.
void job_result(const Ctx& c, const std::string& job, Done<std::string> done) {
  HttpRequest request{job + "/results/result", std::nullopt, c.settings->request_timeout,
                      BodyMode::kKeepIfSuccess, c.settings->csv_cap};
  c.fetch(std::move(request), [job, cap = c.settings->csv_cap, done](HttpResponse r) {
    done(answer_text(r, job, job + "/results/result", cap));
  });
}

// Each poll reads /phase. The three active phases schedule another poll after poll_interval, until
// job_time_limit has passed since acceptance as measured on the steady clock.
void poll_job(const Ctx& c, const std::string& job, std::chrono::steady_clock::time_point accepted,
              Done<std::string> done) {
  HttpRequest request{job + "/phase", std::nullopt, c.settings->request_timeout,
                      BodyMode::kKeepIfSuccess, c.settings->document_cap};
  // c is captured by value because the parameter reference does not outlive this call, and the
  // continuation runs later.
  c.fetch(std::move(request), [c, job, accepted, done](HttpResponse r) {
    const Text body = answer_text(r, job, job + "/phase", c.settings->document_cap);
    if (!body) return done(std::unexpected(body.error()));
    const std::string_view phase = quorb_base::trim_unicode_white_space(*body);
    // The phase must match exactly after trimming. Any other text, such as lower case or ABORTED,
    // falls through to the "stopped in phase" error.
    if (phase == "QUEUED" || phase == "PENDING" || phase == "EXECUTING") {
      if (std::chrono::steady_clock::now() - accepted > c.settings->job_time_limit)
        return done(std::unexpected(Error::gaia_query("timed out")));
      c.reactor->after(c.scope, c.settings->poll_interval,
                       [c, job, accepted, done] { poll_job(c, job, accepted, done); });
      return;
    }
    if (phase == "COMPLETED") return job_result(c, job, done);
    if (phase == "ERROR") return job_failed(c, job, done);
    done(std::unexpected(
        Error::gaia_query("stopped in phase " + std::string(first_chars(phase, kPhaseExcerpt)))));
  });
}

// Creates the job with PHASE=RUN in the same request, then follows the final URL of that answer to
// the job's resources.
void run_cone_job(const Ctx& c, const std::string& query, bool gavo, Done<std::string> done) {
  const std::string endpoint = job_endpoint(*c.settings, gavo);
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"REQUEST", "doQuery"}, {"LANG", "ADQL"},
      {"FORMAT", "csv"},      {"MAXREC", std::to_string(kRowCap)},
      {"PHASE", "RUN"},       {"QUERY", query}};
  HttpRequest request{endpoint, form_encode(fields), c.settings->request_timeout,
                      BodyMode::kDiscard, 0};
  c.fetch(std::move(request), [c, endpoint, done](HttpResponse r) {
    if (r.failure) return done(std::unexpected(Error::fetch(endpoint, *r.failure, r.timed_out)));
    if (!success(r.status)) return done(std::unexpected(Error::http_status(endpoint, r.status)));
    const std::string job = r.effective_url;
    if (!job_accepted(endpoint, job))
      return done(
          std::unexpected(Error::gaia_query("was not queued: the archive answered from " + job)));
    const auto accepted = std::chrono::steady_clock::now();
    // Every outcome of polling, success or error, is followed by a DELETE of the job before done
    // is called.
    poll_job(c, job, accepted, [c, job, done](Text outcome) {
      HttpRequest remove{job, form_encode({{"ACTION", "DELETE"}}), c.settings->request_timeout,
                         BodyMode::kDiscard, 0};
      // The outcome is handed on only once the deletion has been answered (or has failed).
      c.fetch(std::move(remove), [outcome = std::move(outcome), done](HttpResponse) mutable {
        // The row-cap check on a job's CSV happens here, after the deletion has been answered.
        if (outcome && count_data_rows(*outcome) >= kRowCap)
          return done(std::unexpected(row_cap_error()));
        done(std::move(outcome));
      });
    });
  });
}

// --- Gaia photometry ------------------------------------------------------------------------

void photometry_from(const Ctx& c, double ra, double dec, double radius, float max_mag, bool gavo,
                     Done<std::string> done) {
  // Each service call validates the cone, so the GAVO fallback sees the same check.
  if (!gaia_cone_ok(ra, dec, radius, max_mag)) return done(std::unexpected(Error::invalid_cone()));
  run_cone_job(c, gaia_photometry_query(gaia_table(gavo), ra, dec, radius, max_mag), gavo,
               [done](Text r) {
                 if (r) {
                   // A CSV that does not parse as photometry becomes an error here, which makes
                   // photometry_csv try the other service.
                   if (auto parsed = parse_gaia_photometry(*r); !parsed)
                     return done(std::unexpected(parsed.error()));
                 }
                 done(std::move(r));
               });
}

// Tries ESA first and GAVO only after ESA fails. When both fail, the ESA error is reported, not
// GAVO's.
void photometry_csv(const Ctx& c, double ra, double dec, double radius, float max_mag,
                    Done<std::string> done) {
  photometry_from(c, ra, dec, radius, max_mag, false, [=](Text esa) {
    if (esa) return done(std::move(esa));
    photometry_from(c, ra, dec, radius, max_mag, true,
                    [esa, done](Text gavo) { done(gavo ? std::move(gavo) : esa); });
  });
}

// --- Gaia distance cones --------------------------------------------------------------------

struct Piece {
  // The state of one distance cone, shared by its continuations through shared_ptr. split records
  // that some attempt failed in a way calls_for_split accepts, and depth is how many further
  // four-way splits are allowed.
  Ctx c;
  Cone cone;
  float max_mag;
  unsigned depth;
  bool split = false;
  Done<std::string> done;

  [[nodiscard]] std::string query(bool gavo) const {
    return gaia_distance_query(gaia_table(gavo), distance_table(gavo), cone.ra, cone.dec,
                               cone.radius, max_mag);
  }
};

void distance_piece(const Ctx& c, Cone cone, float max_mag, unsigned depth, Done<std::string> done);

// An answer that must also parse as distances.
Text checked_distances(Text r) {
  // A CSV that fails parse_gaia_distances becomes that parse error. After a successful parse the
  // parsed rows are discarded and the text is kept.
  if (r) QUORB_TRY(parse_gaia_distances(*r));
  return r;
}

// Splitting is called for by a Gaia query error whose text contains "timed out" (job time limit or
// a server timeout document) or "star limit" (row_cap_error), or by a fetch that timed out. Other
// errors do not call for it.
bool calls_for_split(const Error& e) {
  if (e.kind() == Error::Kind::kGaiaQuery)
    return e.text().find("timed out") != std::string::npos ||
           e.text().find("star limit") != std::string::npos;
  return e.kind() == Error::Kind::kFetch && e.timed_out();
}

// The last resort for one piece: an ESA job, then a GAVO job, keeping the ESA error when both
// fail. No splitting follows from here.
void piece_async(const std::shared_ptr<Piece>& p) {
  run_cone_job(p->c, p->query(false), false, [p](Text esa) {
    esa = checked_distances(std::move(esa));
    if (esa) return p->done(std::move(esa));
    run_cone_job(p->c, p->query(true), true, [p, esa](Text gavo) {
      gavo = checked_distances(std::move(gavo));
      p->done(gavo ? std::move(gavo) : esa);
    });
  });
}

// Runs the four sub-cones at depth - 1 at the same time and waits for all four. Results are stored
// by index, so they merge in sub-cone order, and the first failure in that order fails the whole
// piece.
void piece_split(const std::shared_ptr<Piece>& p) {
  struct Join {
    std::array<std::optional<Text>, 4> results;
    int pending = 4;
    Done<std::string> done;
  };
  auto join = std::make_shared<Join>();
  join->done = p->done;
  const auto cones = sub_cones(p->cone);
  for (std::size_t i = 0; i < cones.size(); ++i) {
    distance_piece(p->c, cones[i], p->max_mag, p->depth - 1, [join, i](Text r) {
      join->results[i] = std::move(r);
      // pending counts the answers still outstanding, so only the last answer to arrive does the
      // merge.
      if (--join->pending > 0) return;
      std::vector<std::string_view> texts;
      for (const auto& result : join->results) {
        if (!*result) return join->done(std::unexpected(result->error()));
        texts.push_back(**result);
      }
      // Stars in the overlaps appear in several sub-cones, and merge_csv keeps each one once.
      join->done(merge_csv(texts));
    });
  }
}

// The order is sync ESA, sync GAVO, then either a split (when an attempt called for it and depth
// remains) or async jobs. Example: at depth 0 with both sync attempts timing out, it goes straight
// to piece_async.
void piece_sync(const std::shared_ptr<Piece>& p, bool gavo) {
  run_cone_sync(p->c, gavo, p->query(gavo), [p, gavo](Text r) {
    r = checked_distances(std::move(r));
    if (r) return p->done(std::move(r));
    // split is never cleared, so an ESA timeout still leads to splitting even when GAVO then fails
    // for another reason.
    if (calls_for_split(r.error())) p->split = true;
    if (!gavo) return piece_sync(p, true);
    if (p->split && p->depth > 0) return piece_split(p);
    piece_async(p);
  });
}

void distance_piece(const Ctx& c, Cone cone, float max_mag, unsigned depth,
                    Done<std::string> done) {
  auto p = std::make_shared<Piece>(Piece{c, cone, max_mag, depth, false, std::move(done)});
  piece_sync(p, false);
}

// Runs `body(ctx, done)` on the loop thread under a fresh scope.
template <class T, class Body>
Query<T> launch(const std::shared_ptr<Reactor>& reactor,
                const std::shared_ptr<const SourceSettings>& settings, Body body) {
  // state receives the single result. The returned Query reads it, and its cancel function cancels
  // scope on the reactor.
  auto state = std::make_shared<QueryState<T>>();
  auto scope = std::make_shared<quorb_http::Scope>();
  Ctx ctx{reactor.get(), scope, settings};
  // Posting defers body to the loop thread, so every fetch and continuation of the query starts
  // there.
  reactor->post(scope, [ctx, state, body = std::move(body)] {
    body(ctx, [state](Result<T> r) { state->set(std::move(r)); });
  });
  return Query<T>(state, [reactor, scope] { reactor->cancel(scope); });
}

}  // namespace

std::expected<SourceDownloader, Error> SourceDownloader::create(SourceSettings settings) {
  quorb_http::ClientSettings client;
  client.user_agent = "quorb-sources/0.4.0";
  client.connect_timeout = settings.connect_timeout;
  // The service addresses are settings: plain http is spoken where one names it.
  client.allow_http = true;
  auto reactor = Reactor::create(std::move(client));
  if (!reactor)
    return std::unexpected(Error::fetch("HTTP client initialization", reactor.error().message()));
  return SourceDownloader(std::move(*reactor),
                          std::make_shared<const SourceSettings>(std::move(settings)));
}

// A raw query on any endpoint, without the error-document and row-cap checks that the Gaia paths
// add.
Query<std::string> SourceDownloader::sync_query(std::string endpoint, std::string query,
                                                std::optional<std::uint64_t> max_rows) const {
  return launch<std::string>(reactor_, settings_, [=](const Ctx& c, Done<std::string> done) {
    send_sync_query(c, endpoint, query, max_rows, std::move(done));
  });
}

Query<std::string> SourceDownloader::hipparcos_cone_csv(double ra, double dec,
                                                        double radius) const {
  return launch<std::string>(reactor_, settings_, [=](const Ctx& c, Done<std::string> done) {
    run_hipparcos(c, ra, dec, radius, std::move(done));
  });
}

// A single-service job without the photometry or distance fallbacks, and without splitting.
Query<std::string> SourceDownloader::gaia_cone_job(std::string query, bool gavo) const {
  return launch<std::string>(reactor_, settings_, [=](const Ctx& c, Done<std::string> done) {
    run_cone_job(c, query, gavo, std::move(done));
  });
}

Query<std::string> SourceDownloader::gaia_cone_sync(bool gavo, std::string query) const {
  return launch<std::string>(reactor_, settings_, [=](const Ctx& c, Done<std::string> done) {
    run_cone_sync(c, gavo, query, std::move(done));
  });
}

Query<std::string> SourceDownloader::gaia_photometry_cone_csv_from(double ra, double dec,
                                                                   double radius, float max_mag,
                                                                   bool gavo) const {
  return launch<std::string>(reactor_, settings_, [=](const Ctx& c, Done<std::string> done) {
    photometry_from(c, ra, dec, radius, max_mag, gavo, std::move(done));
  });
}

Query<std::string> SourceDownloader::gaia_photometry_cone_csv(double ra, double dec, double radius,
                                                              float max_mag) const {
  return launch<std::string>(reactor_, settings_, [=](const Ctx& c, Done<std::string> done) {
    photometry_csv(c, ra, dec, radius, max_mag, std::move(done));
  });
}

// photometry_csv has already checked that the text parses, so this second parse yields the rows.
Query<std::vector<GaiaPhotometry>> SourceDownloader::gaia_photometry_cone(double ra, double dec,
                                                                          double radius,
                                                                          float max_mag) const {
  using Rows = std::vector<GaiaPhotometry>;
  return launch<Rows>(reactor_, settings_, [=](const Ctx& c, Done<Rows> done) {
    photometry_csv(c, ra, dec, radius, max_mag, [done](Text r) {
      if (!r) return done(std::unexpected(r.error()));
      done(parse_gaia_photometry(*r));
    });
  });
}

Query<std::string> SourceDownloader::gaia_distance_cone_csv(double ra, double dec, double radius,
                                                            float max_mag) const {
  return launch<std::string>(reactor_, settings_, [=](const Ctx& c, Done<std::string> done) {
    // The cone is validated only here. distance_piece does not check it, so gaia_distance_piece
    // passes its cone on unchecked.
    if (!gaia_cone_ok(ra, dec, radius, max_mag))
      return done(std::unexpected(Error::invalid_cone()));
    distance_piece(c, Cone{ra, dec, radius}, max_mag, kSplitDepth, std::move(done));
  });
}

// Runs one piece with a depth the caller chooses; depth 0 never splits.
Query<std::string> SourceDownloader::gaia_distance_piece(double ra, double dec, double radius,
                                                         float max_mag, unsigned depth) const {
  return launch<std::string>(reactor_, settings_, [=](const Ctx& c, Done<std::string> done) {
    distance_piece(c, Cone{ra, dec, radius}, max_mag, depth, std::move(done));
  });
}

}  // namespace quorb_sources
