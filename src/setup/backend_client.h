#pragma once
// The account's REST API, used only while a person runs setup or unlink with the password.
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"
#include "relay/relay_api.h"

namespace zelto {

// A rejection or refusal with a message for the user (printed after "ERROR: ").
class SetupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A transport failure: no connection, time-out, TLS, or a status that is neither success nor
// a rejection with a message. Its text never holds a password or token.
class TransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

extern const std::map<std::string, std::string> MESSAGES;

class BackendClient : public RelayApi {
 public:
  explicit BackendClient(Settings settings, double timeout = 20);

  nlohmann::json login(const std::string& email, const std::string& password);
  nlohmann::json provisioning(std::optional<std::string> device_id, std::optional<int> vpn_port);
  nlohmann::json provisioning() override { return provisioning(std::nullopt, std::nullopt); }
  nlohmann::json register_device(const nlohmann::json& payload);
  nlohmann::json unregister(const std::string& device_id);
  nlohmann::json relay_enable(const std::string& public_key) override;
  nlohmann::json relay_disable() override;

  double timeout() const { return timeout_; }

 private:
  Settings settings_;
  double timeout_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::optional<std::string> device_id_;
  std::optional<int> vpn_port_;
};

nlohmann::ordered_json device_payload(const Settings& settings, int listen_port, bool replace = false,
                                      const std::optional<std::string>& server_public_key = std::nullopt);

}  // namespace zelto
