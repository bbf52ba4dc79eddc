/*
 * Runs a real nginx as a child process for one test, on a loopback port and with the production
 * server block. The constructor probes for a free port and passes it to tryStart, which writes a
 * patched copy of the site config plus a main config under the prefix, launches nginx and polls
 * until the port answers. Only a successful start stores the port and the process, which apiBase
 * and the destructor then use. Requests come back to the test through the access log: nginx writes
 * it in kLogFormat and accessLog parses it into entries.
 */
#include "nginx_server.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/loopback.h"
#include "support/temp_dir.h"

namespace qor::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The marked lines of the production server block that a test moves elsewhere.
constexpr std::string_view kProductionListen = "listen 80;";
constexpr std::string_view kProductionRoot = "set $qor_patch_release /srv/qor-patch/current;";

// Tab-separated, so that values with blanks stay one field; "-" stands for an absent header.
constexpr std::string_view kLogFormat =
    "$status\\t$request_method\\t$request_uri\\t$http_range\\t$http_if_none_match\\t"
    "$body_bytes_sent";

// A missing or repeated `from` throws, so an edited production config stops the test instead of
// leaving nginx on its production port or release folder. The second search starts at `at + 1`, so
// it also finds overlapping repeats.
void replaceOnce(std::string& text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) {
    throw std::runtime_error("qor-patch.conf must hold \"" + std::string(from) + "\" exactly once");
  }
  text.replace(at, from.size(), to);
}

// Keeps empty fields: "a", tab, tab, "b" gives three. For the last field `tab` is npos, and substr
// cuts the oversized count at the end of the line.
std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const auto tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

std::string headerField(const std::string& field) { return field == "-" ? "" : field; }

}  // namespace

NginxServer::NginxServer(const std::string& prefix, NginxOptions options)
    : prefix_(prefix), options_(std::move(options)) {
  for (const char* folder : {"conf", "logs", "temp"}) {
    std::filesystem::create_directories(prefix_ + "/" + folder);
  }
  // Another program may take the port between the probe and nginx's bind: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (tryStart(freeLoopbackPort())) return;
  }
  throw std::runtime_error("nginx did not start: " + readBytes(prefix_ + "/logs/error.log"));
}

NginxServer::~NginxServer() {
  if (!nginx_) return;
  nginx_->kill(SIGTERM);  // fast shutdown; the master stops its workers
  nginx_->wait();
}

bool NginxServer::tryStart(int port) {
  std::string site = readBytes(QOR_NGINX_SITE_CONF);
  replaceOnce(site, kProductionListen, "listen 127.0.0.1:" + std::to_string(port) + ";");
  // The path goes into the directive unquoted, so it must hold no blanks or semicolons.
  replaceOnce(site, kProductionRoot, "set $qor_patch_release " + options_.releaseRoot + ";");
  writeBytes(prefix_ + "/conf/qor-patch.conf", site);

  const std::string temp = prefix_ + "/temp";
  std::ostringstream conf;
  // With the daemon off, the child process is the nginx master itself, so running() and the
  // destructor's SIGTERM reach the right process.
  conf << "daemon off;\n"
       << "master_process on;\n"
       << "worker_processes 1;\n"
       << "pid " << prefix_ << "/logs/nginx.pid;\n"
       << "error_log " << prefix_ << "/logs/error.log info;\n"
       << "events { worker_connections 256; }\n"
       << "http {\n"
       << "  include /etc/nginx/mime.types;\n"
       << "  client_body_temp_path " << temp << "/body;\n"
       << "  proxy_temp_path " << temp << "/proxy;\n"
       << "  fastcgi_temp_path " << temp << "/fastcgi;\n"
       << "  uwsgi_temp_path " << temp << "/uwsgi;\n"
       << "  scgi_temp_path " << temp << "/scgi;\n"
       << "  log_format qor '" << kLogFormat << "';\n"
       << "  access_log " << prefix_ << "/logs/access.log qor;\n"
       << "  " << options_.extraHttp << "\n"
       << "  include " << prefix_ << "/conf/qor-patch.conf;\n"
       << "}\n";
  writeBytes(prefix_ + "/conf/nginx.conf", conf.str());

  auto nginx = std::make_unique<ChildProcess>(
      std::vector<std::string>{QOR_NGINX, "-p", prefix_, "-e", prefix_ + "/logs/error.log", "-c",
                               prefix_ + "/conf/nginx.conf"},
      prefix_ + "/logs/stdout.log", prefix_ + "/logs/stderr.log");
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < deadline) {
    if (!nginx->running()) return false;  // most likely the port was taken: try another
    if (acceptsConnections(port)) {
      port_ = port;
      nginx_ = std::move(nginx);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Unlike an early exit, a time-out throws past the constructor's loop, so no further port is
  // tried.
  throw std::runtime_error("nginx did not listen within 15 s");
}

std::string NginxServer::apiBase() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Reads the whole log anew on each call; nginx appends to it, so an earlier result's length marks
// where later requests begin.
std::vector<AccessEntry> NginxServer::accessLog() const {
  std::vector<AccessEntry> entries;
  std::istringstream lines(readBytes(prefix_ + "/logs/access.log"));
  for (std::string line; std::getline(lines, line);) {
    const auto fields = splitTabs(line);
    if (fields.size() != 6) throw std::runtime_error("unexpected access log line: " + line);
    // The field order must match kLogFormat: 206, GET, /a, bytes=1000-, -, 200 becomes status 206,
    // range "bytes=1000-", an empty ifNoneMatch and 200 body bytes.
    entries.push_back(AccessEntry{std::stoi(fields[0]), fields[1], fields[2],
                                  headerField(fields[3]), headerField(fields[4]),
                                  std::stoll(fields[5])});
  }
  return entries;
}

}  // namespace qor::testing
