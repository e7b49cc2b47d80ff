#pragma once
// WireGuard keys: the `wg` tool when it is installed, X25519 in-process (OpenSSL) otherwise,
// with the same public key for the same private key. Keys are base64 text of 32 bytes.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/process.h"
#include "wireguard/base.h"

namespace zelto::wireguard {

// Folders searched for `wg` after PATH: Windows and macOS.
std::vector<std::filesystem::path> WG_WINDOWS_DIRS();  // %ProgramFiles%\WireGuard, C:\Program Files\WireGuard
extern const std::vector<std::filesystem::path> WG_MAC_DIRS;  // /opt/homebrew/bin, /usr/local/bin, /opt/local/bin

// `wg` is not installed: "No se encontro la herramienta 'wg' de WireGuard."
class WgToolMissing : public WireGuardError {
 public:
  WgToolMissing();
};

// `wg` ran and exited non-zero with check on. The message carries the arguments, status and
// output (never a key: keys only ever travel on standard input or in private files).
class WgCommandError : public WireGuardError {
 public:
  WgCommandError(const std::vector<std::string>& args, const RunResult& result);
  int code;
  std::string output;  // standard error, else standard output
};

// Path of `wg`, looked up anew on every call; absent when not installed.
std::optional<std::filesystem::path> find_wg();

// Runs `wg <args>` with output captured. Throws WgToolMissing without the tool, and with `check`
// WgCommandError on a non-zero exit.
RunResult run_wg(const std::vector<std::string>& args, const std::optional<std::string>& input_text = std::nullopt,
                 bool check = true);

std::string genkey();
// Throws WgCommandError (tool) or WireGuardError (in-process: not base64 of 32 bytes).
std::string pubkey(const std::string& private_b64);
// 32 bytes from the operating system's secure random source; never runs the tool.
std::string genpsk();

}  // namespace zelto::wireguard
