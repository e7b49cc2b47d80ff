#pragma once
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/config.h"

namespace zelto {

// The machine's health record for the status message, keys in this order, each of the first
// five only when it could be read: "System load", "Up time", "Memory usage", "CPU temp",
// "Usage of /", then always "IP" and "OS". Every value is text.
// With `public_ip` given (even empty) no lookup is made; without it the public address is
// looked up once. `root` is where /proc and /sys are read (tests point it at a fake tree).
nlohmann::ordered_json system_info(const Settings& settings, std::optional<std::string> public_ip = std::nullopt,
                                   const std::filesystem::path& root = "/");

// "512B", "1.0K", "3.8G"; 1024 T and above in "P".
std::string human_size(double bytes);
// "3 days, 4:07" or "0:05" (seconds dropped; "days" even for one).
std::string format_uptime(long long seconds);

}  // namespace zelto
