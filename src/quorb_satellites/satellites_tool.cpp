// Test-only command-line tool: the pytest oracle tests drive the engine through it; it prints
// one JSON value.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "quorb_base/numeric_cast.hpp"
#include "quorb_satellites/search.hpp"

namespace {

using nlohmann::json;
using namespace quorb_satellites;

// Parses with strtod and no end pointer, so trailing text is ignored and text that does not begin
// with a number reads as 0.
double num(const char* s) {
  return std::strtod(s, nullptr);
}

// Reads the whole file in binary mode, so the parsers get the bytes with no newline translation.
std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

json vec(const Vec3& v) {
  return json::array({v[0], v[1], v[2]});
}

json inputs_json(const sgp4::Inputs& in) {
  return {{"epoch", in.epoch},       {"bstar", in.bstar}, {"ndot", in.ndot},   {"nddot", in.nddot},
          {"ecco", in.ecco},         {"argpo", in.argpo}, {"inclo", in.inclo}, {"mo", in.mo},
          {"no_kozai", in.no_kozai}, {"nodeo", in.nodeo}};
}

// Identity fields the record lacks become JSON null. The TLE-only fields are added only for
// records that carry a two-line set. When the model inputs cannot be derived, their error value is
// printed in place of the inputs.
json record_json(const ElementRecord& r) {
  const SatelliteIdentity id = r.identity();
  json j = {{"kind", r.kind()},
            {"name", id.name},
            {"cospar", id.cospar_id ? json(*id.cospar_id) : json()},
            {"norad", id.norad_id ? json(*id.norad_id) : json()},
            {"epoch_unix", unix_seconds_of(r.epoch_instant())}};
  if (const TleElements* t = r.tle()) {
    j["satnum"] = t->satnum;
    j["raw_name"] = t->name;
    j["jdsatepoch"] = t->jd_epoch;
    j["jdsatepochF"] = t->jd_epoch_fraction;
    // Only the last two digits of the year are printed; for example 2024 becomes 24.
    j["epochyr"] = t->epoch_year % 100;
    j["epochdays"] = t->epoch_days;
  }
  auto in = r.sgp4_inputs();
  j["inputs"] = in ? inputs_json(*in) : json(in.error());
  return j;
}

// Propagates with explicit minutes since epoch; `reference_epoch` uses the Julian date split of
// the element reader for the model's epoch, as the published verification does.
json propagate_minutes(sgp4::Inputs in, const std::vector<double>& minutes) {
  json rows = json::array();
  auto state = sgp4::init(in);
  // A failed initialisation reports its error with an empty row list. Otherwise init_error is 0
  // and each row is the evaluation code followed by position and velocity.
  if (!state) return {{"init_error", state.error()}, {"rows", rows}};
  // One integrator carries over between the evaluations of the loop, so rows are computed in the
  // order the minutes are given.
  sgp4::Integrator integrator;
  for (double t : minutes) {
    sgp4::PosVel pv;
    const int code = sgp4::evaluate(*state, integrator, t, pv);
    // A row is kept for every code, with the code first, so failed evaluations stay visible in
    // place.
    rows.push_back({code, pv.r[0], pv.r[1], pv.r[2], pv.v[0], pv.v[1], pv.v[2]});
  }
  return {{"init_error", 0}, {"rows", rows}};
}

json sample_json(const TrackSample& s) {
  return {{"time_unix", s.time_unix},
          {"ra_deg", s.ra_deg},
          {"dec_deg", s.dec_deg},
          {"pixel", s.pixel ? json::array({s.pixel->first, s.pixel->second}) : json()},
          {"elevation_deg", s.elevation_deg},
          {"range_km", s.range_km},
          {"sunlight_fraction", s.sunlight_fraction}};
}

// Prints the accepted commands and returns exit status 2, the status for every malformed command
// line.
int usage() {
  std::fprintf(stderr,
               "usage: quorb_satellites_tool tle FILE | omm FILE | sgp4-tle LINE1 LINE2 MIN... |\n"
               "  sgp4-omm FILE MIN... | gmst UT1_MJD... | eop UTC_MJD... |\n"
               "  geodetic LAT LON H | bowring X Y Z | teme-itrf UNIX X Y Z | sun UNIX |\n"
               "  sunlit SUNX SUNY SUNZ X Y Z... | project LINE1 LINE2 X Y Z UNIX... |\n"
               "  clip W H X0 Y0 X1 Y1 ... | time UNIX | parse TEXT | instants START END STEP\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string cmd = argv[1];
  json out;
  // The commands that turn frames use the table in effect (QUORB_EOP_FILE or the compiled-in).
  std::shared_ptr<const EopTable> eop;
  // The table is loaded only for the four commands that read it. For all other commands eop stays
  // null and a table that fails to load cannot stop them. A failed load prints its message as JSON
  // and exits with 1.
  if (cmd == "eop" || cmd == "teme-itrf" || cmd == "sun" || cmd == "project") {
    auto table = current_eop_table();
    if (!table) {
      std::cout << json{{"error", table.error().message()}}.dump() << "\n";
      return 1;
    }
    eop = *table;
  }
  // Parse failures are printed as data with exit status 0; only usage errors and a failed table
  // load change the status.
  if ((cmd == "tle" || cmd == "omm") && argc == 3) {
    auto catalog = cmd == "tle" ? SatelliteCatalog::from_tle_text(read_file(argv[2]), argv[2])
                                : SatelliteCatalog::from_omm_json(read_file(argv[2]), argv[2]);
    if (!catalog) {
      out = {{"error", catalog.error().message()}, {"kind", catalog.error().number()}};
    } else {
      json records = json::array();
      for (const ElementRecord& r : catalog->records) records.push_back(record_json(r));
      out = {
          {"records", records}, {"sha256", catalog->payload_sha256}, {"source", catalog->source}};
    }
  } else if (cmd == "sgp4-tle" && argc >= 4) {
    auto tle = decode_two_line(argv[2], argv[3]);
    if (!tle) {
      out = {{"error", tle.error()}};
    } else {
      ElementRecord record(std::make_unique<TleElements>(*tle));
      sgp4::Inputs in = *record.sgp4_inputs();
      // The epoch is rebuilt from the reader's two Julian date parts as days after Julian date
      // 2433281.5, replacing the value the record derived, as the comment above propagate_minutes
      // describes.
      in.epoch = tle->jd_epoch + tle->jd_epoch_fraction - 2433281.5;
      std::vector<double> minutes;
      // Every argument after the two lines is one time in minutes since epoch.
      for (int i = 4; i < argc; ++i) minutes.push_back(num(argv[i]));
      out = propagate_minutes(in, minutes);
    }
  } else if (cmd == "sgp4-omm" && argc >= 3) {
    auto catalog = SatelliteCatalog::from_omm_json(read_file(argv[2]), argv[2]);
    if (!catalog) {
      out = {{"error", catalog.error().message()}};
    } else {
      std::vector<double> minutes;
      for (int i = 3; i < argc; ++i) minutes.push_back(num(argv[i]));
      // One result object per record of the file, each for the same list of minutes.
      out = json::array();
      for (const ElementRecord& r : catalog->records)
        out.push_back(propagate_minutes(*r.sgp4_inputs(), minutes));
    }
  } else if (cmd == "gmst") {
    out = json::array();
    for (int i = 2; i < argc; ++i) out.push_back(gmst82(num(argv[i])));
  } else if (cmd == "eop") {
    out = json::array();
    for (int i = 2; i < argc; ++i) {
      auto eo = eop->at(num(argv[i]));
      // Dates the table cannot answer print null in place of the three values.
      out.push_back(eo ? json::array({eo->dut1_s, eo->xp_arcsec, eo->yp_arcsec}) : json());
    }
  } else if (cmd == "geodetic" && argc == 5) {
    out = vec(geodetic_to_itrf(num(argv[2]), num(argv[3]), num(argv[4])));
  } else if (cmd == "bowring" && argc == 5) {
    const auto ll = itrf_to_geodetic_lat_lon({num(argv[2]), num(argv[3]), num(argv[4])});
    out = json::array({ll[0], ll[1]});
  } else if (cmd == "teme-itrf" && argc == 6) {
    const Instant instant = instant_from_unix_seconds(num(argv[2]));
    const Frames f = frames_at(*eop, instant);
    const Vec3 teme{num(argv[3]), num(argv[4]), num(argv[5])};
    out = {{"itrf", vec(teme_to_itrf(f, teme))},
           {"gcrf", vec(teme_to_gcrf(f, teme))},
           {"utc_mjd", utc_mjd_of(instant)},
           {"tt_mjd", f.tt_mjd}};
  } else if (cmd == "sun" && argc == 3) {
    out = vec(sun_position_m(frames_at(*eop, instant_from_unix_seconds(num(argv[2]))).tt_mjd));
  } else if (cmd == "sunlit" && argc >= 8) {
    const Vec3 sun{num(argv[2]), num(argv[3]), num(argv[4])};
    out = json::array();
    // After the Sun vector, positions are read in threes. With argc 10 the loop takes arguments 5
    // to 7 and ignores the two left over.
    for (int i = 5; i + 2 < argc; i += 3)
      out.push_back(sunlit_fraction({num(argv[i]), num(argv[i + 1]), num(argv[i + 2])}, sun));
  } else if (cmd == "project" && argc >= 8) {
    auto tle = decode_two_line(argv[2], argv[3]);
    // A line pair that does not decode is treated as a usage error, unlike sgp4-tle, which prints
    // the decoding error.
    if (!tle) return usage();
    ElementRecord record(std::make_unique<TleElements>(*tle));
    std::vector<Instant> instants;
    // Arguments 4 to 6 are the observer's ITRF position, and every later argument is one Unix
    // time.
    for (int i = 7; i < argc; ++i) instants.push_back(instant_from_unix_seconds(num(argv[i])));
    Sgp4Cache cache;
    auto states = record.propagate(instants, cache);
    if (!states) {
      out = {{"error", states.error()}};
    } else {
      // A tangent point far from every sample: pixels are not looked at here.
      const quorb::wcs::Wcs wcs =
          quorb::wcs::Wcs::from_center_scale_rotation({0, 0}, {0, 0}, 1, 0, false);
      out = json::array();
      // The elevation cutoff of -90 keeps every sample, above or below the horizon.
      for (const TrackSample& s : project_samples(
               *eop, *states, instants, {num(argv[4]), num(argv[5]), num(argv[6])}, wcs, -90.0))
        out.push_back(sample_json(s));
    }
  } else if (cmd == "clip" && argc >= 4) {
    std::vector<TrackSample> samples;
    // Arguments come in pairs after the width and height. The word none gives a sample with no
    // pixel but still uses up the next argument, so it is written as none followed by any
    // placeholder.
    for (int i = 4; i + 1 < argc; i += 2) {
      TrackSample s;
      if (std::string(argv[i]) != "none") s.pixel = std::pair{num(argv[i]), num(argv[i + 1])};
      samples.push_back(s);
    }
    out = json::array();
    // Width and height are converted with saturation into the 32-bit unsigned range.
    for (const Segment& seg :
         clipped_path(samples, quorb_base::saturating_cast<std::uint32_t>(num(argv[2])),
                      quorb_base::saturating_cast<std::uint32_t>(num(argv[3]))))
      out.push_back({seg.first.first, seg.first.second, seg.second.first, seg.second.second});
  } else if (cmd == "time" && argc == 3) {
    auto t = UtcTimestamp::from_unix_seconds(num(argv[2]));
    // This command and the next two print the error message as a JSON string in place of a value.
    out = t ? json(t->to_rfc3339()) : json(t.error().message());
  } else if (cmd == "parse" && argc == 3) {
    auto t = UtcTimestamp::parse(argv[2]);
    out = t ? json(t->unix_seconds()) : json(t.error().message());
  } else if (cmd == "instants" && argc == 5) {
    auto v = sample_instants(num(argv[2]), num(argv[3]), num(argv[4]));
    out = v ? json(*v) : json(v.error().message());
  } else {
    // Unknown commands and wrong argument counts both end here.
    return usage();
  }
  // Names and labels are outside text: ill-formed UTF-8 is printed as U+FFFD, not refused.
  std::cout << out.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
  return 0;
}
