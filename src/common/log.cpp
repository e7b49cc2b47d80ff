/*
 * Routes the agent's log lines through one spdlog logger, built lazily on first use, whose first
 * sink writes to standard error, and lets Capture objects attach extra sinks that record lines in
 * memory. logger() creates the logger and the stderr sink under g_mu. configure and
 * set_stderr_level change only that sink's format and threshold. The logger itself passes
 * everything from debug up, so a capture still sees debug lines that standard error hides. Levels
 * are translated between the agent's enum and spdlog's in both directions, and a custom '*'
 * pattern flag prints the agent's own level names.
 */
#include "common/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>

namespace zelto::log {
namespace {

// Anything past Warning, that is Error, maps to spdlog's err level.
spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warning: return spdlog::level::warn;
    default: return spdlog::level::err;
  }
}

// trace folds into Debug and every level above warn into Error, so each spdlog level prints as one
// of the four names.
Level from_spd(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace:
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::warn: return Level::Warning;
    default: return Level::Error;
  }
}

// spdlog's own names ("warning", "error" in lower case, "critical") differ from ours.
class LevelFlag : public spdlog::custom_flag_formatter {
 public:
  // Writes level_name in place of spdlog's text, so a warn message shows "WARNING" rather than
  // "warning".
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name = level_name(from_spd(msg.level));
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // shared_ is public so that ~Capture can find this exact sink by comparing its Shared pointer.
  explicit CaptureSink(std::shared_ptr<Capture::Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Capture::Shared> shared_;

 protected:
  // shared_->mu is taken as well as base_sink's own mutex, because Capture::entries reads the same
  // vector without going through the sink.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(shared_->mu);
    shared_->entries.push_back({from_spd(msg.level), std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}
};

std::unique_ptr<spdlog::formatter> make_formatter(Style style) {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  f->add_flag<LevelFlag>('*');
  // Service puts a date, time and milliseconds (%e) first; both styles end with the level name and
  // the message.
  f->set_pattern(style == Style::Service ? "%Y-%m-%d %H:%M:%S,%e %* %v" : "%* %v");
  return f;
}

std::mutex g_mu;
std::shared_ptr<spdlog::logger> g_logger;
std::shared_ptr<spdlog::sinks::sink> g_stderr;

// The logger passes and flushes every line from debug up, while the stderr sink starts at info, so
// debug lines are hidden there until configure or set_stderr_level lowers it.
std::shared_ptr<spdlog::logger> logger() {
  std::lock_guard lock(g_mu);
  if (!g_logger) {
    g_stderr = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    g_stderr->set_formatter(make_formatter(Style::Service));
    g_stderr->set_level(spdlog::level::info);
    g_logger = std::make_shared<spdlog::logger>("zelto", g_stderr);
    g_logger->set_level(spdlog::level::debug);
    g_logger->flush_on(spdlog::level::debug);
  }
  return g_logger;
}

}  // namespace

const char* level_name(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warning: return "WARNING";
    default: return "ERROR";
  }
}

void configure(Style style, bool show_debug) {
  // logger() locks g_mu itself, so it is called before the lock is taken here; calling it under
  // the non-recursive mutex would deadlock.
  logger();
  std::lock_guard lock(g_mu);
  g_stderr->set_formatter(make_formatter(style));
  g_stderr->set_level(show_debug ? spdlog::level::debug : spdlog::level::info);
}

void set_stderr_level(Level level) {
  logger();
  std::lock_guard lock(g_mu);
  g_stderr->set_level(to_spd(level));
}

void write(Level level, std::string_view message) { logger()->log(to_spd(level), "{}", message); }

Capture::Capture() : shared_(std::make_shared<Shared>()) {
  auto lg = logger();
  std::lock_guard lock(g_mu);
  lg->sinks().push_back(std::make_shared<CaptureSink>(shared_));
}

Capture::~Capture() {
  auto lg = logger();
  std::lock_guard lock(g_mu);
  auto& sinks = lg->sinks();
  // Only the sink sharing this capture's Shared is removed, so other live captures keep recording.
  sinks.erase(std::remove_if(sinks.begin(), sinks.end(),
                             [&](const auto& s) {
                               auto c = std::dynamic_pointer_cast<CaptureSink>(s);
                               return c && c->shared_ == shared_;
                             }),
              sinks.end());
}

// Returns a copy made under the lock, so callers can iterate without holding it.
std::vector<Capture::Entry> Capture::entries() const {
  std::lock_guard lock(shared_->mu);
  return shared_->entries;
}

std::string Capture::text() const {
  std::string out;
  // An entry at Warning with message "disk full" becomes the line "WARNING disk full".
  for (const auto& e : entries()) out += std::string(level_name(e.level)) + " " + e.message + "\n";
  return out;
}

bool Capture::contains(std::string_view fragment) const {
  for (const auto& e : entries())
    if (e.message.find(fragment) != std::string::npos) return true;
  return false;
}

bool Capture::contains(Level level, std::string_view fragment) const {
  for (const auto& e : entries())
    if (e.level == level && e.message.find(fragment) != std::string::npos) return true;
  return false;
}

}  // namespace zelto::log
