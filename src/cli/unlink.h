#pragma once
// Leaving a machine clean when it stops serving an account.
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
int cmd_unlink(const std::vector<std::string>& args);
int cmd_desinstalar(const std::vector<std::string>& args);

}  // namespace zelto
