#include "wireguard/servidor_linux.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "common/atomic_file.h"
#include "common/folders.h"
#include "common/platform.h"
#include "common/text.h"
#include "wireguard/keys.h"
#include "wireguard/native.h"

namespace zelto::wireguard {
namespace fs = std::filesystem;

namespace {

// "10.8.0.1/24" -> "10.8.0.0/24".
std::string network_of(const std::string& red) { return parse_ipv4_interface(red).network_text(); }

// Creates `path` only if it does not exist, never partly: the whole file is written beside it
// through the atomic writer and then linked in place, which fails if the path exists by now.
// A crash leaves at most the sibling "<path>.new", which the next run removes.
void create_exclusive(const fs::path& path, const std::string& content, mode_t mode) {
  const fs::path staged = path.string() + ".new";
  write_file_atomic(staged, content, mode);
  int error = ::link(staged.c_str(), path.c_str()) == 0 ? 0 : errno;
  ::unlink(staged.c_str());
  if (error) throw std::system_error(error, std::generic_category(), path.string());
}

}  // namespace

bool es_linux_nativo(const Settings& settings) {
  return current_platform() == Platform::Linux && settings.wg_backend() == "native";
}

std::string contenido_servidor(const std::string& privada, int puerto, const std::string& red) {
  const std::string net = network_of(red);
  const std::string rule = "POSTROUTING -s " + net + " ! -d " + net + " -j MASQUERADE";
  return "[Interface]\n"
         "PrivateKey = " + privada + "\n"
         "Address = " + red + "\n"
         "ListenPort = " + std::to_string(puerto) + "\n"
         "PostUp = sysctl -q -w net.ipv4.ip_forward=1; iptables -t nat -A " + rule +
         "; iptables -A FORWARD -i %i -j ACCEPT; iptables -A FORWARD -o %i -j ACCEPT\n"
         "PostDown = iptables -t nat -D " + rule +
         "; iptables -D FORWARD -i %i -j ACCEPT; iptables -D FORWARD -o %i -j ACCEPT\n";
}

std::vector<std::string> crear_servidor_si_falta(const Settings& settings, int puerto) {
  if (!es_linux_nativo(settings)) return {};
  const fs::path path = settings.server_conf();
  // A file staged by a run that crashed holds a private key: gone, whatever happens next.
  ::unlink((path.string() + ".new").c_str());
  if (fs::exists(path)) return {"Servidor WireGuard: se usa el que ya hay en " + path.string() + "."};

  // The key first: when it cannot be made, nothing at all is written.
  const std::string key = genkey();
  // A folder we make for server keys is the owner's only, as wireguard-tools make /etc/wireguard.
  if (path.has_parent_path()) make_folders(path.parent_path(), kPrivateFolderMode);
  create_exclusive(path, contenido_servidor(key, puerto), kSecretMode);

  // Best effort: without the note the server simply stays on uninstall.
  try {
    make_folders(settings.data_dir(), kSharedFolderMode);
    write_file_atomic(settings.data_dir() / NOTA_CREADO, path.string(), kPublicMode);
  } catch (const std::exception&) {
  }
  return {"Servidor WireGuard creado en " + path.string() + " (red " + network_of(RED) + ", puerto " +
          std::to_string(puerto) + "/udp)."};
}

bool borrar_servidor_si_es_nuestro(const Settings& settings) {
  try {
    const std::string nota = trim(read_file(settings.data_dir() / NOTA_CREADO));
    const fs::path path = settings.server_conf();
    if (nota != path.string() || !fs::exists(path)) return false;
    if (!fs::remove(path)) return false;
    // The native backend's lock file guarded only this server file.
    std::error_code ignored;
    fs::remove(files_lock_path(path), ignored);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<std::string> unidad_tunel(const Settings& settings) {
  if (!es_linux_nativo(settings)) return std::nullopt;
  const fs::path path = settings.server_conf();
  const std::string interface = settings.wg_interface();
  if (path.parent_path().string() != WG_ETC || path.filename().string() != interface + ".conf") return std::nullopt;
  return "wg-quick@" + interface;
}

}  // namespace zelto::wireguard
