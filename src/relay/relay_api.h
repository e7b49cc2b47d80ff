#pragma once
// What the relay coordinator asks of the account's REST API while a person runs setup.
// The long-running agent has none (it holds no login).
#include <nlohmann/json.hpp>

#include <string>

namespace zelto {

class RelayApi {
 public:
  virtual ~RelayApi() = default;
  // Each may throw an error whose what() is shown to the user.
  virtual nlohmann::json provisioning() = 0;
  virtual nlohmann::json relay_enable(const std::string& public_key) = 0;
  virtual nlohmann::json relay_disable() = 0;
};

}  // namespace zelto
