// Test-only command-line tool over the catalog download, for the network tests and the bench:
//   quorb_download_tool [OPTIONS] stream URL NAME SHA256 BYTES TEMP [ENC_SHA256 ENC_BYTES]
//       one verified transfer into TEMP; prints {"ok": true} or {"error": message}
//   quorb_download_tool [OPTIONS] ensure BASE CACHE (all | NAME...)
//       ensures the files; prints {"version": ..., "artifacts": {name: path}} or {"error": ...}
// OPTIONS: --ca FILE (trust exactly this CA), --timeout-ms N (whole request),
//          --connect-timeout-ms N, --lock-timeout-ms N, --allow-http.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "quorb_download/bundle.hpp"
#include "quorb_download/catalog.hpp"

namespace {

using nlohmann::json;
namespace dl = quorb_download;

// Messages carry outside text (server answers, paths): ill-formed UTF-8 prints as U+FFFD.
void print(const json& value) {
  std::cout << value.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
}

int fail(const std::string& message) {
  print(json{{"error", message}});
  return 1;
}

int usage() {
  std::cerr << "usage: quorb_download_tool [OPTIONS] stream|ensure ...\n";
  return 2;
}

int stream(const quorb_http::ClientSettings& settings, const std::vector<std::string>& a) {
  if (a.size() != 5 && a.size() != 7) return usage();
  quorb_http::ClientSettings s = settings;
  s.allow_http = s.allow_http || a[0].starts_with("http://");
  auto client = quorb_http::Client::create(s);
  if (!client)
    return fail(dl::Error::fetch("HTTP client initialization", client.error().message()).message());
  dl::bundle::DownloadTarget target{a[1], a[0], a[2], std::stoull(a[3]), std::nullopt};
  if (a.size() == 7) target.encoded = dl::bundle::EncodedObject{a[5], std::stoull(a[6])};
  auto r = dl::bundle::stream_to_temp(*client, target, a[4]);
  if (!r) return fail(r.error().message());
  print(json{{"ok", true}});
  return 0;
}

int ensure(dl::catalog::ManagerOptions options, const std::vector<std::string>& a) {
  if (a.size() < 3) return usage();
  options.base_address = a[0];
  options.cache_root = a[1];
  options.client.allow_http = options.client.allow_http || a[0].starts_with("http://");
  auto set = dl::manifest::CatalogSet::named();
  if (a[2] == "all") {
    set = dl::manifest::CatalogSet::all();
  } else {
    std::set<std::string> names(a.begin() + 2, a.end());
    set = dl::manifest::CatalogSet::named(std::move(names));
  }
  auto manager = dl::catalog::CatalogManager::create(std::move(options));
  if (!manager) return fail(manager.error().message());
  auto bundle = manager->ensure(set);
  if (!bundle) return fail(bundle.error().message());
  json artifacts = json::object();
  for (const auto& [name, artifact] : bundle->artifacts) artifacts[name] = artifact.path.string();
  print(json{{"version", bundle->version}, {"artifacts", artifacts}});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  dl::catalog::ManagerOptions options;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::size_t i = 0;
  for (; i < args.size() && args[i].starts_with("--"); ++i) {
    const std::string& flag = args[i];
    if (flag == "--allow-http") {
      options.client.allow_http = true;
      continue;
    }
    if (i + 1 >= args.size()) return usage();
    const std::string& value = args[++i];
    if (flag == "--ca") {
      options.client.ca_file = value;
    } else if (flag == "--timeout-ms") {
      options.client.request_timeout = std::chrono::milliseconds(std::stoll(value));
    } else if (flag == "--connect-timeout-ms") {
      options.client.connect_timeout = std::chrono::milliseconds(std::stoll(value));
    } else if (flag == "--lock-timeout-ms") {
      options.lock_timeout = std::chrono::milliseconds(std::stoll(value));
    } else {
      return usage();
    }
  }
  if (i >= args.size()) return usage();
  const std::string command = args[i];
  const std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                      args.end());
  if (command == "stream") return stream(options.client, rest);
  if (command == "ensure") return ensure(std::move(options), rest);
  return usage();
}
