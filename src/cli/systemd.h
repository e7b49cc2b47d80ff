#pragma once
// The systemd side of the zelto command: the server's units and the calls to systemctl.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"

namespace zelto::cli {

struct SystemctlResult {
  int code = 1;
  std::string out;
  std::string err;
};

// Runs systemctl with the arguments, its output captured.
SystemctlResult _systemctl(const std::vector<std::string>& args);
// systemctl on the search path and /run/systemd/system present.
bool _hay_systemd();
// (running, starts with the system).
std::pair<bool, bool> _estado_unidad(const std::string& unit);
// The same for several units with two systemctl runs in all (one per question), which is what a
// report can afford; a unit the answer does not account for sends it back to one run per unit.
std::vector<std::pair<bool, bool>> _estados_unidades(const std::vector<std::string>& units);
// 0 when systemd is in charge; else the two lines on standard error and SIN_SYSTEMD.
int _exigir_systemd();
// 0 for root; else the hint on standard error and 1.
int _exigir_root(const std::string& action);
// The server's tunnel unit (when it has one and its file exists), zelto-upnp, zelto-notify.
std::vector<std::string> _unidades(const Settings& settings);
// "tunel", "upnp", "notify".
std::string _nombre_unidad(const std::string& unit);

// The folder that stands for "/" when looking for /run/systemd/system; tests point it at a
// temporary folder to play a machine with or without systemd.
std::filesystem::path system_root();
void set_system_root(std::filesystem::path root);

}  // namespace zelto::cli
