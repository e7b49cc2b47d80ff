/*
 * Makes WireGuard keys. genkey and pubkey run the `wg` tool when find_wg locates it and fall back
 * to OpenSSL X25519 in process otherwise, while genpsk always reads the kernel's getrandom. run_wg
 * looks the tool up again on each call, runs it by full path with optional standard input and a
 * 30-second timeout, and with `check` turns a non-zero exit into WgCommandError. Raw key bytes on
 * the stack are wiped with OPENSSL_cleanse once they are encoded.
 */
#include "wireguard/keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "common/platform.h"
#include "common/text.h"

namespace zelto::wireguard {

namespace {

// X25519 private keys, public keys and preshared keys are all 32 bytes, which is 44 characters of
// base64.
constexpr std::size_t kKeyBytes = 32;
constexpr std::chrono::seconds kWgTimeout{30};

// Deleters for unique_ptr, so that every throw path frees the OpenSSL objects.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Base64 of raw key bytes, wiping the bytes afterwards.
std::string encode_and_wipe(unsigned char* raw, std::size_t len) {
  std::string out = base64_encode(std::string_view(reinterpret_cast<const char*>(raw), len));
  // Only the raw buffer is wiped. The returned base64 string still holds the key.
  OPENSSL_cleanse(raw, len);
  return out;
}

std::string command_text(const std::vector<std::string>& args) { return "wg " + join(args, " "); }

std::string genkey_in_process() {
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
  EVP_PKEY* raw_key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_keygen(ctx.get(), &raw_key) <= 0)
    throw WireGuardError("No se pudo generar una clave X25519.");
  // Wrapped straight after keygen, so that the throw below still frees the key.
  Pkey key(raw_key);
  unsigned char priv[kKeyBytes];
  std::size_t len = sizeof priv;
  // OpenSSL writes the actual length into `len`. Anything other than 32 is treated as a failure.
  if (EVP_PKEY_get_raw_private_key(key.get(), priv, &len) <= 0 || len != kKeyBytes)
    throw WireGuardError("No se pudo generar una clave X25519.");
  return encode_and_wipe(priv, len);
}

std::string pubkey_in_process(const std::string& private_b64) {
  // Trimming accepts a key read from a file with its trailing newline. A decoded buffer of the
  // wrong length is wiped before the throw.
  auto raw = base64_decode(trim(private_b64));
  if (!raw || raw->size() != kKeyBytes) {
    if (raw) OPENSSL_cleanse(raw->data(), raw->size());
    throw WireGuardError("La clave privada no es base64 de 32 bytes.");
  }
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                        reinterpret_cast<const unsigned char*>(raw->data()), raw->size()));
  // Wiped as soon as the key object exists, before the null check, so no path leaves it behind.
  OPENSSL_cleanse(raw->data(), raw->size());
  unsigned char pub[kKeyBytes];
  std::size_t len = sizeof pub;
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub, &len) <= 0 || len != kKeyBytes)
    throw WireGuardError("No se pudo derivar la clave publica X25519.");
  return base64_encode(std::string_view(reinterpret_cast<const char*>(pub), len));
}

}  // namespace

std::vector<std::filesystem::path> WG_WINDOWS_DIRS() {
  const char* pf = std::getenv("ProgramFiles");
  // An unset or empty ProgramFiles falls back to the fixed path. Both entries can be the same
  // folder.
  std::filesystem::path program_files = (pf && *pf) ? pf : "C:\\Program Files";
  return {program_files / "WireGuard", std::filesystem::path("C:\\Program Files\\WireGuard")};
}

const std::vector<std::filesystem::path> WG_MAC_DIRS = {"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin"};

WgToolMissing::WgToolMissing() : WireGuardError("No se encontro la herramienta 'wg' de WireGuard.") {}

// The message uses the trimmed output, while `output` keeps it untrimmed. Standard error is chosen
// unless it is empty.
WgCommandError::WgCommandError(const std::vector<std::string>& args, const RunResult& result)
    : WireGuardError(command_text(args) + " fallo (" + std::to_string(result.code) +
                     "): " + trim(result.err.empty() ? result.out : result.err)),
      code(result.code),
      output(result.err.empty() ? result.out : result.err) {}

std::optional<std::filesystem::path> find_wg() {
  switch (current_platform()) {
    // Windows and macOS search extra folders. Linux falls through to the plain lookup.
    case Platform::Windows: return find_executable("wg", WG_WINDOWS_DIRS());
    case Platform::MacOS: return find_executable("wg", WG_MAC_DIRS);
    case Platform::Linux: break;
  }
  return find_executable("wg");
}

RunResult run_wg(const std::vector<std::string>& args, const std::optional<std::string>& input_text, bool check) {
  auto wg = find_wg();
  if (!wg) throw WgToolMissing();
  // argv[0] is the resolved full path, so the run does not depend on PATH a second time.
  std::vector<std::string> argv{wg->string()};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.input = input_text;
  // A wedged userspace daemon must not hold an operation (and the files lock) forever.
  options.timeout = kWgTimeout;
  RunResult result = run_process(argv, options);
  // Passes `args` and not `argv`, so the message reads "wg genkey" without the full path.
  if (check && !result.ok()) throw WgCommandError(args, result);
  return result;
}

std::string genkey() {
  if (find_wg()) return trim(run_wg({"genkey"}).out);
  return genkey_in_process();
}

std::string pubkey(const std::string& private_b64) {
  // The private key travels on standard input, never in the argument list.
  if (find_wg()) return trim(run_wg({"pubkey"}, private_b64 + "\n").out);
  return pubkey_in_process(private_b64);
}

std::string genpsk() {
  unsigned char buf[kKeyBytes];
  std::size_t got = 0;
  // getrandom can return fewer bytes than asked, so the loop keeps filling. EINTR is retried and
  // any other error throws.
  while (got < sizeof buf) {
    ssize_t n = getrandom(buf + got, sizeof buf - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<std::size_t>(n);
  }
  return encode_and_wipe(buf, sizeof buf);
}

}  // namespace zelto::wireguard
