#pragma once
// The connection token that admits this device to the backend's two channels, and the
// cipher it is made with (the backend decrypts it with the same shared key).
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace zelto {

class TokenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A ready-made ws_token (non-empty) is returned unchanged; otherwise the plain token is
// enciphered with `key`, or with the key read from `key_file`.
std::string build_ws_token(const std::string& device_token, const std::string& email,
                           const std::optional<std::string>& ws_token = std::nullopt,
                           const std::optional<std::string>& key = std::nullopt,
                           const std::optional<std::filesystem::path>& key_file = std::nullopt);

// The shared key, trimmed; TokenError when the file is missing or blank.
std::string read_key(const std::filesystem::path& key_file);

// {"device_token": "...", "email": "..."}, non-ASCII as \u escapes.
std::string plain_token(const std::string& device_token, const std::string& email);

// AES-256-GCM with a scrypt key (N=16384, r=8, p=1; 16-byte salt and nonce); the text is
// base64(ciphertext)*base64(salt)*base64(nonce)*base64(tag).
std::string encrypt_text(const std::string& plain, const std::string& password);
// The inverse; TokenError when the text is malformed or the key or tag do not match.
std::string decrypt_text(const std::string& cipher_text, const std::string& password);

}  // namespace zelto
