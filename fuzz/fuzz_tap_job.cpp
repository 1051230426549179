// Fuzz driver of the readers of TAP job documents: an asynchronous Gaia job and a synchronous
// Gaia query run against a server on 127.0.0.1 inside this process, which answers from the input.
// The input's parts, split at form feeds, are: the phase document of the first poll (later
// polls answer ERROR, so every job ends), the error document, the job's result and the answer
// of the synchronous query. Each run must end with a result within the driver's time limit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz_input.hpp"
#include "quorb_sources/downloader.hpp"

namespace {

namespace src = quorb_sources;
using namespace std::chrono_literals;

// The documents the server answers with, replaced per input.
struct Documents {
  std::mutex mutex;
  std::vector<std::string> parts;
  int phase_polls = 0;

  std::string part(std::size_t i) {
    std::lock_guard lock(mutex);
    return i < parts.size() ? parts[i] : std::string();
  }
};

Documents g_documents;

// Reads one request (head and declared body) from a connected socket within a second.
std::string read_request(int fd) {
  std::string in;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  std::size_t want = std::string::npos;
  while (std::chrono::steady_clock::now() < deadline) {
    if (want == std::string::npos) {
      const std::size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        want = end + 4;
        const std::size_t cl = in.find("Content-Length: ");
        if (cl != std::string::npos && cl < end)
          want += std::strtoull(in.c_str() + cl + 16, nullptr, 10);
      }
    }
    if (want != std::string::npos && in.size() >= want) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  return in;
}

void respond(int fd, std::string_view status, std::string_view extra, const std::string& body) {
  std::string out = "HTTP/1.1 " + std::string(status) +
                    "\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n" + std::string(extra) + "\r\n" + body;
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void serve(int fd, std::uint16_t port) {
  const std::string request = read_request(fd);
  const std::size_t sp = request.find(' ');
  const std::string method = request.substr(0, sp);
  const std::string path = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
  const std::string job = "/tap-server/tap/async/7";
  if (method == "POST" && path == "/tap-server/tap/async") {
    respond(fd, "303 See Other",
            "Location: http://127.0.0.1:" + std::to_string(port) + job + "\r\n", "");
  } else if (path == job + "/phase") {
    bool first = false;
    {
      std::lock_guard lock(g_documents.mutex);
      first = g_documents.phase_polls++ == 0;
    }
    respond(fd, "200 OK", "", first ? g_documents.part(0) : std::string("ERROR"));
  } else if (path == job + "/error") {
    respond(fd, "200 OK", "", g_documents.part(1));
  } else if (path == job + "/results/result") {
    respond(fd, "200 OK", "", g_documents.part(2));
  } else if (path == "/tap-server/tap/sync") {
    respond(fd, "200 OK", "", g_documents.part(3));
  } else {
    respond(fd, "200 OK", "", "");  // the job itself, and its deletion
  }
}

// The listening socket and its accepting thread, for the whole process.
std::uint16_t server_port() {
  static const std::uint16_t port = [] {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      std::abort();
    const std::uint16_t p = ntohs(a.sin_port);
    std::thread([listener, p] {
      for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        serve(fd, p);
        ::close(fd);
      }
    }).detach();
    return p;
  }();
  return port;
}

const src::SourceDownloader& downloader() {
  static const src::SourceDownloader d = [] {
    src::SourceSettings s;
    s.esa_base = "http://127.0.0.1:" + std::to_string(server_port());
    s.gavo_base = s.esa_base;
    s.connect_timeout = 2s;
    s.request_timeout = 2s;
    s.sync_timeout = 2s;
    s.poll_interval = 1ms;
    s.job_time_limit = 2s;
    s.document_cap = 1 << 16;
    s.csv_cap = 1 << 16;
    auto made = src::SourceDownloader::create(std::move(s));
    if (!made) std::abort();
    return std::move(*made);
  }();
  return d;
}

template <class T>
void finish(src::Query<T> query) {
  quorb_fuzz::require(query.wait_for(5s), "a query did not end");
  (void)query.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  {
    std::lock_guard lock(g_documents.mutex);
    g_documents.parts.clear();
    std::size_t at = 0;
    for (;;) {
      const std::size_t ff = input.find('\f', at);
      g_documents.parts.emplace_back(input.substr(at, ff - at));
      if (ff == std::string_view::npos) break;
      at = ff + 1;
    }
  }
  const src::SourceDownloader& d = downloader();
  for (int run = 0; run < 2; ++run) {
    {
      std::lock_guard lock(g_documents.mutex);
      g_documents.phase_polls = 0;
    }
    if (run == 0)
      finish(d.gaia_photometry_cone_csv_from(120.0, -30.0, 0.5, 16.0F, false));
    else
      finish(d.gaia_cone_job("SELECT 1", false));
  }
  finish(d.gaia_cone_sync(false, "SELECT 1"));
  return 0;
}
