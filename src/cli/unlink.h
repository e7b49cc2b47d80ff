#pragma once
// Leaving a machine clean when it stops serving an account.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "wireguard/base.h"

namespace zelto {

std::vector<std::string> _soltar_puertos_router(const Settings& settings);
int _limpiar_local(const Settings& settings, std::shared_ptr<wireguard::WireGuardBackend> backend = nullptr);
// Retirement on the backend's rejection: releases, cleans, disables the units, ends the process.
[[noreturn]] void retirar_equipo(const Settings& settings, std::shared_ptr<wireguard::WireGuardBackend> backend);
// Both take the zelto command's own arguments (the subcommand among them).
int cmd_unlink(const std::vector<std::string>& args);
int cmd_desinstalar(const std::vector<std::string>& args);

// Uninstall deletes the data folder only when it is really ours: named "zelto" (any case) once
// links are resolved, and deeper than one level below the root ("/etc/zelto", not "/zelto").
bool _carpeta_borrable(const std::filesystem::path& data_dir);

}  // namespace zelto
