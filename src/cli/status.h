#pragma once
// `zelto status`: what the desktop window shows, read from the files the services leave, the
// units and the WireGuard interfaces; its exit status tells whether the server is serving.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace zelto::cli {

// Status files are trusted only this long (seconds).
inline constexpr double FRESCO_AGENTE = 90;
inline constexpr double FRESCO_UPNP = 300;

// The example address shown where the user must type their own.
inline constexpr const char* EMAIL_EJEMPLO = "tu@correo.com";

struct StatusOptions {
  bool quick = false;  // no public-address query: no network at all
  bool json = false;   // one JSON object instead of the text
  std::optional<std::filesystem::path> config;
};

int cmd_status(const StatusOptions& options);

// A status file as a JSON object, or an empty object when it is unreadable, not an object, or
// older than `margen` seconds at `ahora` (a missing or non-numeric `ts` counts as 0).
nlohmann::json _leer_estado(const std::filesystem::path& path, double margen, double ahora);
// Age of a handshake time stamp for people: "nunca", "ahora", "hace 5 min", "hace 3 h", "hace 2 dias".
std::string _hace(const nlohmann::json& ts, double ahora);

// Seconds since the epoch as the report sees them; tests fix the clock.
double ahora();
void set_clock_for_tests(std::function<double()> clock);

}  // namespace zelto::cli
