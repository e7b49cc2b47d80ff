/*
 * Builds the token that admits the device: a JSON text of device token and email, sealed with
 * AES-256-GCM under a key stretched from a shared password by scrypt. encrypt_text draws a fresh
 * salt and nonce, derives the key through scrypt_key and prepares a context through new_gcm. It
 * then joins ciphertext, salt, nonce and tag as base64 fields separated by '*'. decrypt_text
 * splits that text, repeats the derivation with the stored salt and reverses the steps.
 * build_ws_token chooses where the password comes from, and every failure surfaces as TokenError.
 */
#include "link/token.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/atomic_file.h"
#include "common/text.h"

namespace zelto {
namespace {

// Salt and nonce are drawn fresh for each encryption; the tag length is also the exact size
// decrypt_text demands, and 32 key bytes select AES-256.
constexpr std::size_t SALT_BYTES = 16;
constexpr std::size_t NONCE_BYTES = 16;
constexpr std::size_t TAG_BYTES = 16;
constexpr std::size_t KEY_BYTES = 32;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::string scrypt_key(const std::string& password, const std::string& salt) {
  std::string key(KEY_BYTES, '\0');
  // The memory cap must cover what scrypt needs, about 128 * N * r = 128 * 16384 * 8 = 16 MiB,
  // well under the 64 MiB allowed. The decrypting side must use the same N, r and p, or it derives
  // a different key and the tag check fails.
  if (EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                     salt.size(), 16384, 8, 1, 64 * 1024 * 1024, reinterpret_cast<unsigned char*>(key.data()),
                     key.size()) != 1)
    throw TokenError("No se pudo derivar la clave del token.");
  return key;
}

// Initialisation runs in two passes because the IV length (16 bytes here, not the GCM default of
// 12) must be set after the cipher is chosen and before key and nonce are supplied.
// EVP_EncryptInit_ex and EVP_DecryptInit_ex share a signature, so one pointer serves both
// directions.
CipherCtx new_gcm(bool encrypt, const std::string& key, const std::string& nonce) {
  CipherCtx c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  if (!c || init(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) != 1 ||
      init(c.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
           reinterpret_cast<const unsigned char*>(nonce.data())) != 1)
    throw TokenError("No se pudo preparar el cifrado del token.");
  return c;
}

}  // namespace

std::string plain_token(const std::string& device_token, const std::string& email) {
  // Only the two values go through the JSON library; the key order and the ": " and ", " spacing
  // are fixed by the concatenation below.
  auto quoted = [](const std::string& s) {
    // ensure_ascii: everything outside ASCII as \u escapes; bad UTF-8 replaced, never thrown.
    return nlohmann::json(s).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  };
  return "{\"device_token\": " + quoted(device_token) + ", \"email\": " + quoted(email) + "}";
}

std::string encrypt_text(const std::string& plain, const std::string& password) {
  std::string salt(SALT_BYTES, '\0'), nonce(NONCE_BYTES, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), int(salt.size())) != 1 ||
      RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), int(nonce.size())) != 1)
    throw TokenError("No hay bytes aleatorios para cifrar el token.");
  CipherCtx c = new_gcm(true, scrypt_key(password, salt), nonce);
  // GCM adds no padding, so the ciphertext is as long as the plain text; the 16 spare bytes are
  // headroom that the resize below trims away.
  std::string out(plain.size() + 16, '\0');
  int len = 0, tail = 0;
  std::string tag(TAG_BYTES, '\0');
  if (EVP_EncryptUpdate(c.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                        reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, int(tag.size()), tag.data()) != 1)
    throw TokenError("No se pudo cifrar el token.");
  out.resize(std::size_t(len + tail));
  // Field order is ciphertext, salt, nonce, tag. An empty plain text gives an empty first field.
  return base64_encode(out) + "*" + base64_encode(salt) + "*" + base64_encode(nonce) + "*" + base64_encode(tag);
}

std::string decrypt_text(const std::string& cipher_text, const std::string& password) {
  // The text needs exactly four fields, each valid base64. The nonce may have any non-empty
  // length, because new_gcm sets the IV length from its size, but the tag must be exactly 16
  // bytes.
  auto parts = split(cipher_text, '*');
  if (parts.size() != 4) throw TokenError("Token cifrado mal formado.");
  auto ct = base64_decode(parts[0]), salt = base64_decode(parts[1]), nonce = base64_decode(parts[2]),
       tag = base64_decode(parts[3]);
  if (!ct || !salt || !nonce || !tag || nonce->empty() || tag->size() != TAG_BYTES)
    throw TokenError("Token cifrado mal formado.");
  CipherCtx c = new_gcm(false, scrypt_key(password, *salt), *nonce);
  std::string out(ct->size() + 16, '\0');
  int len = 0, tail = 0;
  // The tag has to be set before EVP_DecryptFinal_ex, which is where it is verified. A wrong
  // password and altered text both fail there with the same error, and nothing is returned unless
  // that check passes.
  if (EVP_DecryptUpdate(c.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                        reinterpret_cast<const unsigned char*>(ct->data()), int(ct->size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, int(tag->size()), tag->data()) != 1 ||
      EVP_DecryptFinal_ex(c.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &tail) != 1)
    throw TokenError("El token no se descifra con esta clave.");
  out.resize(std::size_t(len + tail));
  return out;
}

// exists is given an error_code, so it does not throw; a check that errors counts as a missing
// file.
std::string read_key(const std::filesystem::path& key_file) {
  std::error_code ec;
  if (!std::filesystem::exists(key_file, ec))
    throw TokenError("No existe la clave compartida en " + key_file.string() +
                     ". Usa un token ya cifrado (ws_token) o crea el fichero.");
  std::string key = trim(read_file(key_file));
  if (key.empty()) throw TokenError("La clave compartida en " + key_file.string() + " esta vacia.");
  return key;
}

std::string build_ws_token(const std::string& device_token, const std::string& email,
                           const std::optional<std::string>& ws_token, const std::optional<std::string>& key,
                           const std::optional<std::filesystem::path>& key_file) {
  // An empty ws_token counts as absent. When both key and key_file are given, key wins, and an
  // empty key is used as it stands.
  if (ws_token && !ws_token->empty()) return *ws_token;
  std::string shared;
  if (key) {
    shared = *key;
  } else if (key_file) {
    shared = read_key(*key_file);
  } else {
    throw TokenError("Hace falta ws_token, key o key_file.");
  }
  return encrypt_text(plain_token(device_token, email), shared);
}

}  // namespace zelto
