#pragma once
#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelto::log {

enum class Level { Debug, Info, Warning, Error };

// Service: "2025-01-31 18:02:11,342 INFO message" (notify, upnp).
// Setup:   "INFO message" (zelto-setup).
enum class Style { Service, Setup };

// Lines go to standard error; debug lines only when `show_debug` is set.
void configure(Style style, bool show_debug = false);
// Lines below `level` are left off standard error (Capture still records them).
void set_stderr_level(Level level);
void write(Level level, std::string_view message);
const char* level_name(Level level);  // "DEBUG", "INFO", "WARNING", "ERROR"

template <class... A> void debug(fmt::format_string<A...> f, A&&... a) { write(Level::Debug, fmt::format(f, std::forward<A>(a)...)); }
template <class... A> void info(fmt::format_string<A...> f, A&&... a) { write(Level::Info, fmt::format(f, std::forward<A>(a)...)); }
template <class... A> void warning(fmt::format_string<A...> f, A&&... a) { write(Level::Warning, fmt::format(f, std::forward<A>(a)...)); }
template <class... A> void error(fmt::format_string<A...> f, A&&... a) { write(Level::Error, fmt::format(f, std::forward<A>(a)...)); }

// Records every line (debug included) while it lives; for tests and for hosts that show logs.
class Capture {
 public:
  struct Entry {
    Level level;
    std::string message;
  };
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<Entry> entries() const;
  std::string text() const;  // "LEVEL message" lines
  bool contains(std::string_view fragment) const;
  bool contains(Level level, std::string_view fragment) const;

  struct Shared {
    mutable std::mutex mu;
    std::vector<Entry> entries;
  };

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace zelto::log
