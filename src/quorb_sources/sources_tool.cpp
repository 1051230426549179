// Test-only command-line tool over the sky-survey client, for the network tests and the bench:
//   quorb_sources_tool [OPTIONS] sync ENDPOINT QUERY [MAXROWS]
//   quorb_sources_tool [OPTIONS] hipparcos RA DEC RADIUS
//   quorb_sources_tool [OPTIONS] job QUERY esa|gavo
//   quorb_sources_tool [OPTIONS] cone-sync esa|gavo QUERY
//   quorb_sources_tool [OPTIONS] photometry-csv RA DEC RADIUS MAG     (also photometry: rows)
//   quorb_sources_tool [OPTIONS] distance RA DEC RADIUS MAG
//   quorb_sources_tool [OPTIONS] piece RA DEC RADIUS MAG DEPTH
//       each prints {"text": answer} (photometry: {"rows": [...]}) or {"error": message}
//   quorb_sources_tool merge OUT FILE...       merged text into OUT; prints {"seconds": t}
//   quorb_sources_tool subcones RA DEC RADIUS  prints [[ra, dec, radius], ...]
//   quorb_sources_tool queries RA DEC RADIUS MAG   prints the ADQL texts by name
//   quorb_sources_tool form HEX                prints {"text": encoded bytes}
//   quorb_sources_tool numbers f64|f32 X...    prints the ADQL texts of the numbers (C syntax,
//                                              hexadecimal floats included)
// OPTIONS: --esa URL --gavo URL --vizier URL, --sync-timeout-ms N, --request-timeout-ms N,
//          --poll-ms N, --job-limit-ms N, --csv-cap N, --document-cap N,
//          --drop-after-ms N (drop the query then, wait --linger-ms N, print {"dropped": true}).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quorb_base/float_format.hpp"
#include "quorb_sources/adql.hpp"
#include "quorb_sources/downloader.hpp"

namespace {

using nlohmann::json;
namespace qs = quorb_sources;

// Filled from leading "--key value" pairs in main.
struct Options {
  qs::SourceSettings settings;
  std::optional<long> drop_after_ms;
  long linger_ms = 0;
};

// Exit status 2 marks bad arguments.
int usage() {
  std::cerr << "usage: quorb_sources_tool [OPTIONS] COMMAND ARGS...\n";
  return 2;
}

void print(const json& j) {
  // Invalid UTF-8 in downloaded text is replaced during the dump instead of throwing.
  std::cout << j.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
}

// The error kind is printed as the integer value of its enumerator.
json error_json(const qs::Error& e) {
  return json{
      {"error", e.message()}, {"kind", static_cast<int>(e.kind())}, {"timed_out", e.timed_out()}};
}

// With drop_after_ms, a query that finishes before the deadline makes the drop test impossible, so
// it prints finished_early and exits 1. Otherwise the query is destroyed unfinished, the tool
// sleeps linger_ms, and then it prints dropped.
template <class T, class Show>
int finish(const Options& o, qs::Query<T> query, Show show) {
  if (o.drop_after_ms) {
    if (query.wait_for(std::chrono::milliseconds(*o.drop_after_ms))) {
      print(json{{"finished_early", true}});
      return 1;
    }
    { auto dropped = std::move(query); }
    std::this_thread::sleep_for(std::chrono::milliseconds(o.linger_ms));
    print(json{{"dropped", true}});
    return 0;
  }
  auto r = query.get();
  if (!r) {
    print(error_json(r.error()));
    return 1;
  }
  print(show(*r));
  return 0;
}

json text_json(const std::string& s) {
  return json{{"text", s}};
}

// An absent value prints as JSON null; a float is widened to double first.
json opt(const std::optional<double>& v) {
  return v ? json(*v) : json(nullptr);
}
json opt(const std::optional<float>& v) {
  return v ? json(static_cast<double>(*v)) : json(nullptr);
}

json rows_json(const std::vector<qs::GaiaPhotometry>& rows) {
  json out = json::array();
  for (const auto& r : rows)
    out.push_back(json{{"ra", r.ra},
                       {"dec", r.dec},
                       {"pmra", opt(r.pmra)},
                       {"pmdec", opt(r.pmdec)},
                       {"phot_g_mean_mag", static_cast<double>(r.phot_g_mean_mag)},
                       {"phot_bp_mean_mag", opt(r.phot_bp_mean_mag)},
                       {"phot_rp_mean_mag", opt(r.phot_rp_mean_mag)},
                       {"ruwe", opt(r.ruwe)}});
  return json{{"rows", out}};
}

// strtod without an end pointer: trailing text is ignored and unparsable text gives 0 with no
// error. For example, "12abc" gives 12 and "abc" gives 0.
double num(const std::string& s) {
  return std::strtod(s.c_str(), nullptr);
}

// Any text other than "gavo" selects the ESA endpoint.
bool gavo_arg(const std::string& s) {
  return s == "gavo";
}

// A downloader is created for each run. A creation error prints as JSON with exit 1, and an
// unknown command or wrong argument count prints usage with exit 2.
int network(const Options& o, const std::string& cmd, const std::vector<std::string>& a) {
  auto dl = qs::SourceDownloader::create(o.settings);
  if (!dl) {
    print(error_json(dl.error()));
    return 1;
  }
  if (cmd == "sync" && (a.size() == 2 || a.size() == 3)) {
    std::optional<std::uint64_t> rows;
    // stoull throws on a non-numeric row limit, which ends the tool.
    if (a.size() == 3) rows = std::stoull(a[2]);
    return finish(o, dl->sync_query(a[0], a[1], rows), text_json);
  }
  if (cmd == "hipparcos" && a.size() == 3)
    return finish(o, dl->hipparcos_cone_csv(num(a[0]), num(a[1]), num(a[2])), text_json);
  if (cmd == "job" && a.size() == 2)
    return finish(o, dl->gaia_cone_job(a[0], gavo_arg(a[1])), text_json);
  if (cmd == "cone-sync" && a.size() == 2)
    return finish(o, dl->gaia_cone_sync(gavo_arg(a[0]), a[1]), text_json);
  if (cmd == "photometry-csv" && a.size() == 4)
    return finish(o,
                  dl->gaia_photometry_cone_csv(num(a[0]), num(a[1]), num(a[2]),
                                               static_cast<float>(num(a[3]))),
                  text_json);
  if (cmd == "photometry" && a.size() == 4)
    return finish(
        o, dl->gaia_photometry_cone(num(a[0]), num(a[1]), num(a[2]), static_cast<float>(num(a[3]))),
        rows_json);
  if (cmd == "distance" && a.size() == 4)
    return finish(
        o,
        dl->gaia_distance_cone_csv(num(a[0]), num(a[1]), num(a[2]), static_cast<float>(num(a[3]))),
        text_json);
  if (cmd == "piece" && a.size() == 5)
    return finish(
        o,
        dl->gaia_distance_piece(num(a[0]), num(a[1]), num(a[2]), static_cast<float>(num(a[3])),
                                static_cast<unsigned>(std::stoul(a[4]))),
        text_json);
  return usage();
}

// a[0] is the output path and the rest are inputs, each read whole in binary mode; an unreadable
// input gives empty text. Only merge_csv is timed, not the file I/O.
int merge(const std::vector<std::string>& a) {
  if (a.size() < 2) return usage();
  std::vector<std::string> texts;
  for (std::size_t i = 1; i < a.size(); ++i) {
    std::ifstream in(a[i], std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    texts.push_back(s.str());
  }
  // The views point into texts, which outlives the merge.
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  const auto t0 = std::chrono::steady_clock::now();
  const std::string merged = qs::merge_csv(views);
  const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
  std::ofstream(a[0], std::ios::binary) << merged;
  print(json{{"seconds", dt.count()}});
  return 0;
}

// Returns -1 for anything it does not handle, including a known offline command with the wrong
// argument count. main then passes it to network, which creates a downloader before printing
// usage.
int offline(const std::string& cmd, const std::vector<std::string>& a) {
  if (cmd == "merge") return merge(a);
  if (cmd == "subcones" && a.size() == 3) {
    json out = json::array();
    for (const auto& c : qs::sub_cones({num(a[0]), num(a[1]), num(a[2])}))
      out.push_back(json::array({c.ra, c.dec, c.radius}));
    print(out);
    return 0;
  }
  if (cmd == "queries" && a.size() == 4) {
    const double ra = num(a[0]), dec = num(a[1]), r = num(a[2]);
    const auto mag = static_cast<float>(num(a[3]));
    print(json{
        {"hipparcos", qs::hipparcos_query(ra, dec, r)},
        {"photometry_esa", qs::gaia_photometry_query("gaiadr3.gaia_source", ra, dec, r, mag)},
        {"photometry_gavo", qs::gaia_photometry_query("gaia.dr3lite", ra, dec, r, mag)},
        {"distance_esa", qs::gaia_distance_query("gaiadr3.gaia_source",
                                                 "external.gaiaedr3_distance", ra, dec, r, mag)},
        {"distance_gavo",
         qs::gaia_distance_query("gaia.dr3lite", "gedr3dist.main", ra, dec, r, mag)}});
    return 0;
  }
  if (cmd == "form" && a.size() == 1) {
    std::string bytes;
    // Hex digits are taken in pairs, and an odd final digit is ignored. For example, "4a2" gives
    // the single byte 0x4a. stoi throws on non-hex text.
    for (std::size_t i = 0; i + 1 < a[0].size(); i += 2)
      bytes += static_cast<char>(std::stoi(a[0].substr(i, 2), nullptr, 16));
    print(text_json(qs::form_encode_value(bytes)));
    return 0;
  }
  // a[0] picks the precision; anything but "f32" formats as double.
  if (cmd == "numbers" && !a.empty()) {
    json out = json::array();
    for (std::size_t i = 1; i < a.size(); ++i) {
      const double v = num(a[i]);
      out.push_back(a[0] == "f32" ? quorb_base::format_float(static_cast<float>(v))
                                  : quorb_base::format_float(v));
    }
    print(out);
    return 0;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Options o;
  std::size_t i = 0;
  auto ms = [](const std::string& s) { return std::chrono::milliseconds(std::stol(s)); };
  // Options are taken in pairs while an argument starts with "--" and has a value after it. An
  // unknown key prints usage, and a lone trailing "--x" is read as the command.
  for (; i + 1 < args.size() && args[i].starts_with("--"); i += 2) {
    const std::string& k = args[i];
    const std::string& v = args[i + 1];
    if (k == "--esa")
      o.settings.esa_base = v;
    else if (k == "--gavo")
      o.settings.gavo_base = v;
    else if (k == "--vizier")
      o.settings.vizier_base = v;
    else if (k == "--sync-timeout-ms")
      o.settings.sync_timeout = ms(v);
    else if (k == "--request-timeout-ms")
      o.settings.request_timeout = ms(v);
    else if (k == "--poll-ms")
      o.settings.poll_interval = ms(v);
    else if (k == "--job-limit-ms")
      o.settings.job_time_limit = ms(v);
    else if (k == "--csv-cap")
      o.settings.csv_cap = std::stoull(v);
    else if (k == "--document-cap")
      o.settings.document_cap = std::stoull(v);
    else if (k == "--drop-after-ms")
      o.drop_after_ms = std::stol(v);
    else if (k == "--linger-ms")
      o.linger_ms = std::stol(v);
    else
      return usage();
  }
  // Without a command after the options, usage is printed.
  if (i >= args.size()) return usage();
  const std::string cmd = args[i];
  const std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
  // Offline commands are tried first so they run without creating a network client.
  const int r = offline(cmd, rest);
  if (r >= 0) return r;
  return network(o, cmd, rest);
}
