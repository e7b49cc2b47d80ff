#pragma once
// Orders from the backend's command channel, and the rebuilding of clients from the account's
// list. Everything here is blocking; the channel runs it on a worker thread.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "link/https.h"
#include "link/notify.h"

namespace zelto {

inline constexpr const char* RESULT_OK = "OK";
inline constexpr const char* RESULT_ERROR = "ERROR";
inline constexpr const char* RESULT_IGNORED = "IGNORED";
inline constexpr std::size_t HISTORY_SIZE = 50;

// Runs one order; "OK", "ERROR" or "IGNORED". Never throws.
std::string handle_message(NotifyContext& ctx, const nlohmann::json& order);

std::string cmd_add(NotifyContext& ctx, const nlohmann::json& order);
std::string cmd_delete(NotifyContext& ctx, const nlohmann::json& order);
std::string cmd_cert(NotifyContext& ctx, const nlohmann::json& order);
std::string cmd_port(NotifyContext& ctx, const nlohmann::json& order);
std::string cmd_url(NotifyContext& ctx, const nlohmann::json& order);
std::string cmd_relay(NotifyContext& ctx, const nlohmann::json& order);
std::string cmd_plan(NotifyContext& ctx, const nlohmann::json& order);

bool sirviendo(NotifyContext& ctx);
std::filesystem::path conf_al_dia(NotifyContext& ctx, const std::string& name);

// One form post to http_url(path) of the settings.
PostResult _post(NotifyContext& ctx, const std::string& path, const FormFields& data,
                 const std::vector<FormFile>& files = {});

// Client reconciliation: every local client removed, every account client made again.
std::vector<std::string> sync_clients(NotifyContext& ctx, const std::optional<std::vector<std::string>>& names,
                                      const std::string& vpn_name = "");
std::vector<std::string> rehacer_clientes(NotifyContext& ctx, const std::optional<std::vector<std::string>>& names,
                                          const std::string& vpn_name = "");
std::vector<std::filesystem::path> _confs_huerfanas(NotifyContext& ctx, const std::vector<std::string>& names);

}  // namespace zelto
