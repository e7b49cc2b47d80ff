/*
 * Drives a WireGuard interface on Linux, macOS and Windows through external tools. _tool finds
 * each program for the platform, and _run starts it under the process-wide time limit. up, down
 * and restart bring the tunnel up or down through wg-quick or the Windows tunnel service. is_up
 * and handshake query `wg show` on the interface's real name, which on macOS is read from
 * "<name_dir>/<interface>.name". The name folder and the time limit are shared by all threads and
 * can be changed at any time by set_name_dir and set_run_timeout.
 */
#include "wireguard/tunnel.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/log.h"
#include "common/platform.h"
#include "common/text.h"
#include "core/config.h"
#include "wireguard/keys.h"

namespace zelto::wireguard::tunnel {
namespace fs = std::filesystem;

namespace {

// A path cannot be atomic, so this mutex guards every read and write of g_name_dir; the limit is
// kept as a count of milliseconds so that a plain atomic suffices.
std::mutex g_name_dir_mu;
fs::path g_name_dir = "/var/run/wireguard";
std::atomic<long long> g_run_timeout_ms{std::chrono::duration_cast<std::chrono::milliseconds>(RUN_TIMEOUT).count()};

std::string service_name(const std::string& interface) { return "WireGuardTunnel$" + interface; }

std::string output_of(const RunResult& r) { return r.err.empty() ? r.out : r.err; }

std::string fmt_seconds(std::chrono::milliseconds limit) { return fmt::format("{:g}", double(limit.count()) / 1000.0); }

}  // namespace

fs::path name_dir() {
  std::lock_guard lock(g_name_dir_mu);
  return g_name_dir;
}

void set_name_dir(fs::path dir) {
  std::lock_guard lock(g_name_dir_mu);
  g_name_dir = std::move(dir);
}

std::chrono::milliseconds run_timeout() { return std::chrono::milliseconds(g_run_timeout_ms.load()); }
void set_run_timeout(std::chrono::milliseconds limit) { g_run_timeout_ms = limit.count(); }

// "online" is always written; the handshake, traffic and endpoint keys appear only when a dump was
// parsed, and the endpoint only when the peer had one.
nlohmann::ordered_json to_json(const HandshakeInfo& h) {
  nlohmann::ordered_json j;
  j["online"] = h.online;
  if (!h.details) return j;
  j["last_handshake"] = h.last_handshake;
  if (h.endpoint) j["endpoint"] = *h.endpoint;
  j["rx"] = h.rx;
  j["tx"] = h.tx;
  return j;
}

std::optional<fs::path> _tool(const std::string& name) {
  if (is_windows()) return find_executable(name, WG_WINDOWS_DIRS());
  if (is_mac()) return find_executable(name, BREW_DIRS);
  return find_executable(name);
}

// With check off, only a failure to start throws: a timeout is logged and the result is returned
// as the runner left it, and a non-zero status is returned for the caller to inspect. With check
// on, a timeout or a non-zero status throws TunnelError with the tool's error output, or its
// standard output when the error output is empty.
RunResult _run(const std::vector<std::string>& args, bool check) {
  RunOptions options;
  // macOS: wg-quick calls wg, bash 4 and friends that Homebrew keeps outside the default path.
  if (is_mac())
    for (const auto& d : BREW_DIRS) options.path_front.push_back(d.string());
  // (On a Windows build the runner starts children without a console window.)
  // A wedged tool (a stuck userspace daemon, a name that never resolves) must not hold the
  // operation, and the order or lock behind it, for ever.
  options.timeout = run_timeout();
  // wireguard-go, daemonised by wg-quick, keeps our output pipe when LOG_LEVEL is set and would
  // die of SIGPIPE on its next line once we stop reading: without it, it logs to /dev/null.
  options.env.emplace_back("LOG_LEVEL", "");
  RunResult r = run_process(args, options);
  if (!r.started) throw TunnelError(join(args, " ") + ": " + trim(r.err));
  if (r.timed_out) {
    if (check) throw TunnelError(join(args, " ") + ": no termino en " + fmt_seconds(*options.timeout) + " s");
    log::warning("{} no termino en {} s", join(args, " "), fmt_seconds(*options.timeout));
  }
  if (check && r.code != 0) throw TunnelError(join(args, " ") + ": " + trim(output_of(r)));
  return r;
}

// Outside macOS the name is used as given. On macOS the name file holds the system interface name.
// A missing file, an empty file or any read error falls back to the given name; only errors other
// than ENOENT are logged.
std::string real_interface(const std::string& interface) {
  if (!is_mac()) return interface;
  fs::path p = name_dir() / (interface + ".name");
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  int error = fd < 0 ? errno : 0;
  std::string content;
  if (fd >= 0) {
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) content.append(buf, size_t(n));
    if (n < 0) error = errno;
    ::close(fd);
  }
  if (error == ENOENT) return interface;
  if (error != 0) {
    log::warning(
        "no se pudo leer {} ({}): sin privilegios de administrador no se puede hablar con el tunel, y los clientes "
        "nuevos no entran hasta reiniciar el servidor",
        p.string(), std::strerror(error));
    return interface;
  }
  std::string name = trim(content);
  return name.empty() ? interface : name;
}

void _rutas(const std::string& interface, const std::string& allowed_ips, const std::string& orden) {
  if (!is_mac() || allowed_ips.empty()) return;
  auto found = _tool("route");
  std::string route = found ? found->string() : "/sbin/route";
  std::string wg_name = real_interface(interface);
  for (const auto& piece : split(allowed_ips, ',')) {
    std::string item = trim(piece);
    if (item.empty()) continue;
    std::string family = item.find(':') != std::string::npos ? "-inet6" : "-inet";
    RunResult r;
    try {
      r = _run({route, "-q", "-n", orden, family, item, "-interface", wg_name});
    } catch (const TunnelError& e) {
      // A route tool that cannot start is still only a route failure: the peer is already
      // made, and the caller must not report it as lost.
      log::warning("no se pudo {} la ruta de {} por {}: {}", orden, item, wg_name, e.what());
      continue;
    }
    if (r.code == 0) {
      log::info("ruta {}: {} por {}", orden, item, wg_name);
      continue;
    }
    std::string out = trim(output_of(r));
    std::string lower = to_lower(out);
    if (lower.find("exists") != std::string::npos || lower.find("not in table") != std::string::npos)
      log::debug("ruta {}: {} ya estaba como tocaba ({})", orden, item, out);
    else
      log::warning("no se pudo {} la ruta de {} por {}: {}", orden, item, wg_name, out);
  }
}

void add_routes(const std::string& interface, const std::string& allowed_ips) { _rutas(interface, allowed_ips, "add"); }
void del_routes(const std::string& interface, const std::string& allowed_ips) {
  _rutas(interface, allowed_ips, "delete");
}

bool is_up(const std::string& interface) {
  auto wg = _tool("wg");
  if (!wg) return false;
  return _run({wg->string(), "show", real_interface(interface)}).code == 0;
}

// The first dump line describes the interface and the second the first peer, so only that peer is
// read. Its fields 2, 4, 5 and 6 are the endpoint, latest handshake, received bytes and sent
// bytes. Any missing tool, failed run or short output leaves the defaults, with details false.
HandshakeInfo handshake(const std::string& interface) {
  HandshakeInfo info;
  auto wg = _tool("wg");
  if (!wg) return info;
  RunResult r = _run({wg->string(), "show", real_interface(interface), "dump"});
  if (r.code != 0) return info;
  auto lines = split_lines(r.out);
  if (lines.size() < 2) return info;
  auto fields = split(lines[1], '\t');
  if (fields.size() < 8) return info;
  // An empty or unparsable field counts as 0, and a handshake of 0 means never, which is never
  // online.
  auto number = [](const std::string& s) { return s.empty() ? 0LL : parse_int(s).value_or(0); };
  info.details = true;
  info.last_handshake = number(fields[4]);
  if (fields[2] != "(none)") info.endpoint = fields[2];
  info.rx = number(fields[5]);
  info.tx = number(fields[6]);
  long long now = static_cast<long long>(std::time(nullptr));
  info.online = info.last_handshake != 0 && now - info.last_handshake < ONLINE_SECONDS;
  return info;
}

bool _service_exists(const std::string& interface) {
  // `sc` answers 0 while the service exists, also while it is marked for deletion; 1060 once gone.
  return _run({"sc", "query", service_name(interface)}).code == 0;
}

// Polls every 500 ms until the deadline, so 15 seconds allow about 30 tries. A condition that
// throws counts as not yet true. When time runs out, soft only logs a warning and returns;
// otherwise TunnelError is thrown.
void _wait_for(const std::function<bool()>& condition, double seconds, const std::string& what, bool soft) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    bool holds = false;
    try {
      holds = condition();
    } catch (const std::exception&) {
      holds = false;
    }
    if (holds) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  if (soft) {
    log::warning("se agotó la espera de {}; se continúa", what);
    return;
  }
  throw TunnelError("se agotó la espera de " + what);
}

// An interface that is already up is left untouched. On Windows, the call returns only after is_up
// holds, with 15 seconds allowed. Elsewhere, wg-quick's own exit status decides success.
void up(const fs::path& conf_path, const std::string& interface) {
  std::error_code ec;
  if (!fs::exists(conf_path, ec)) throw TunnelError("no existe " + conf_path.string());
  if (is_up(interface)) return;
  if (is_windows()) {
    auto wireguard = _tool("wireguard");
    if (!wireguard) throw TunnelError("WireGuard for Windows no está instalado.");
    // The service takes the file's base name as the interface name.
    if (conf_path.stem().string() != interface) throw TunnelError("el fichero debe llamarse " + interface + ".conf");
    _run({wireguard->string(), "/installtunnelservice", conf_path.string()}, true);
    _wait_for([&] { return is_up(interface); }, 15, "que " + interface + " levante");
    return;
  }
  auto wg_quick = _tool("wg-quick");
  if (!wg_quick) throw TunnelError("wg-quick no está instalado (wireguard-tools).");
  _run({wg_quick->string(), "up", conf_path.string()}, true);
}

// Never throws on a missing tool or a failed command. On Windows it waits up to 20 seconds, with
// only a warning at the end, for the service to disappear. Elsewhere wg-quick is given the file
// path when one is known, or else the bare interface name.
void down(const std::string& interface, const std::optional<fs::path>& conf_path) {
  if (is_windows()) {
    auto wireguard = _tool("wireguard");
    if (!wireguard) return;
    _run({wireguard->string(), "/uninstalltunnelservice", interface});
    // Installing again while the old service is still marked for deletion fails silently.
    _wait_for([&] { return !_service_exists(interface); }, 20, "que se borre el servicio de " + interface, true);
    return;
  }
  auto wg_quick = _tool("wg-quick");
  if (!wg_quick) return;
  _run({wg_quick->string(), "down", conf_path ? conf_path->string() : interface});
}

// down must run first: up returns early while the interface is still up, so the new configuration
// would not be read.
void restart(const fs::path& conf_path, const std::string& interface) {
  down(interface, conf_path);
  up(conf_path, interface);
}

}  // namespace zelto::wireguard::tunnel
