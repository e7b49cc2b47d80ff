#include "wireguard/pivpn.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <system_error>

#include "common/atomic_file.h"
#include "common/text.h"
#include "wireguard/native.h"

namespace zelto::wireguard {
namespace {

// The local date `days` days from today, "%Y-%m-%d".
std::string local_date_plus(int days) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  tm.tm_mday += days;
  tm.tm_hour = 12;  // away from midnight, so a DST change cannot move the day
  tm.tm_isdst = -1;
  std::mktime(&tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

// A name reaches PiVPN as a file's content and as an argument: beyond the name pattern it must
// not start with "-", where pivpn would read it as an option.
void validate_for_pivpn(const std::string& name) {
  NativeBackend::validate_name(name);
  if (starts_with(name, "-")) throw WireGuardError("Nombre de cliente no valido: '" + name + "'");
}

// A PiVPN script that hangs (a prompt, a lock held by another run) must not hold the order,
// and every order after it, for ever: it is killed at the backend's limit (status 124).
RunResult launch(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  RunResult r = run_process(args, {.timeout = limit});
  if (!r.started) throw WireGuardError(join(args, " ") + " fallo (" + std::to_string(r.code) + "): " + r.err);
  return r;
}

std::string timed_out_text(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  return join(args, " ") + " fallo (124): no termino en " + fmt::format("{:g}", double(limit.count()) / 1000.0) + " s";
}

}  // namespace

PiVPNBackend::PiVPNBackend(const Settings& s)
    : settings(s), interface_(s.wg_interface()), configs_dir_(s.configs_dir()) {
  // "/home/orangepi/configs/" has the same home as "/home/orangepi/configs".
  fs::path dir = configs_dir_.has_filename() ? configs_dir_ : configs_dir_.parent_path();
  home_ = dir.parent_path();
}

RunResult PiVPNBackend::_run(const std::vector<std::string>& args) const {
  RunResult r = launch(args, run_timeout);
  if (r.timed_out) throw WireGuardError(timed_out_text(args, run_timeout));
  if (r.code != 0)
    throw WireGuardError(join(args, " ") + " fallo (" + std::to_string(r.code) + "): " + (r.err.empty() ? r.out : r.err));
  return r;
}

ClientRecord PiVPNBackend::add_client(const std::string& name, int days) {
  validate_for_pivpn(name);
  write_file_atomic(home_ / "name", name + "\n");
  write_file_atomic(home_ / "days", std::to_string(days) + "\n");
  _run({"sudo", "pivpn", "wg", "add"});
  ClientRecord record;
  record.name = name;
  record.created = local_date_plus(0);
  record.expires = local_date_plus(days);
  record.conf_path = client_conf_path(name);
  return record;
}

bool PiVPNBackend::remove_client(const std::string& name) {
  validate_for_pivpn(name);
  _run({"sudo", "pivpn", "wg", "-r", "-y", name});
  return true;
}

fs::path PiVPNBackend::client_conf_path(const std::string& name) const {
  validate_for_pivpn(name);
  return configs_dir_ / (name + ".conf");
}

std::vector<std::string> PiVPNBackend::list_clients() {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(configs_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string file = it->path().filename().string();
    // As a shell glob "*.conf": hidden files do not match.
    if (file.size() > 5 && !starts_with(file, ".") && ends_with(file, ".conf"))
      names.push_back(file.substr(0, file.size() - 5));
  }
  std::sort(names.begin(), names.end());
  return names;
}

ConnectedClients PiVPNBackend::connected_clients() {
  ConnectedClients result;
  result.raw_text = launch({"sudo", "pivpn", "wg", "-c"}, run_timeout).out;
  return result;
}

bool PiVPNBackend::is_running() {
  std::vector<std::string> args{"wg", "show", interface_};
  RunResult r = launch(args, run_timeout);
  // No answer in time is no answer: like a launch error, the caller counts the server as running.
  if (r.timed_out) throw WireGuardError(timed_out_text(args, run_timeout));
  return r.code == 0;
}

}  // namespace zelto::wireguard
