#pragma once
// Mails a client's WireGuard configuration file to the user, when the settings name a mail server.
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace zelto {

// A mail that cannot be prepared: unreadable file, bad port, or a text that could add a header
// line (line breaks) or an address that is not one. Reaches the caller; sending failures do not.
class MailError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct MailTexts {
  const char* subject_new;   // {client} inside
  const char* subject_cert;
  const char* html;          // {user}, {client}, {vpn_name} inside
};

inline constexpr const char* MAIL_PLAIN_TEXT = "Adjunto: configuracion WireGuard.";
inline constexpr int MAIL_DEFAULT_PORT = 587;
inline constexpr long MAIL_TIMEOUT_SECONDS = 20;

// Spanish when `lang`, lower-cased, begins with "es"; English otherwise.
const MailTexts& mail_texts(const std::string& lang);

// `smtp` is the mail-server mapping of the settings; `kind` "new" or "cert". True when the mail
// was handed to the server; false (and one error line) when connecting, TLS, login or sending
// fails. Throws MailError when the mail cannot be prepared.
bool send_client_conf(const YAML::Node& smtp, const std::string& to, const std::string& client,
                      const std::string& vpn_name, const std::string& user, const std::filesystem::path& conf_path,
                      const std::string& lang = "es", const std::string& kind = "new",
                      const std::optional<std::string>& subject = std::nullopt);

}  // namespace zelto
