#pragma once
// The WireGuard server of a headless Linux machine: created at setup when missing, started by
// its wg-quick@ unit, deleted at uninstall only when this agent created it.
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"

namespace zelto::wireguard {

// Server address with the prefix of the VPN network.
inline const std::string RED = "10.8.0.1/24";
// The only folder from which wg-quick@ units read configurations.
inline const std::string WG_ETC = "/etc/wireguard";
// Ownership note in the data folder: its text is the path of the server file we created.
inline const std::string NOTA_CREADO = "servidor-wireguard-de-zelto";

// Linux served by the native backend.
bool es_linux_nativo(const Settings& settings);
// The server file: [Interface] with key, address, port and the forwarding/masquerading
// PostUp/PostDown lines for the network of `red` (IPv4 "a.b.c.d/prefix"; anything else throws
// as parse_ipv4_interface does).
std::string contenido_servidor(const std::string& privada, int puerto, const std::string& red = RED);
// Creates the server file (exclusively, mode 0600 from the first byte) and the ownership note
// when the file is missing; gives the lines to show. Key or file failures reach the caller.
std::vector<std::string> crear_servidor_si_falta(const Settings& settings, int puerto);
// Deletes the server file only when the ownership note names it; true when it did.
bool borrar_servidor_si_es_nuestro(const Settings& settings);
// "wg-quick@<interface>" when the server file is /etc/wireguard/<interface>.conf on native Linux.
std::optional<std::string> unidad_tunel(const Settings& settings);

}  // namespace zelto::wireguard
