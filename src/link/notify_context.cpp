/*
 * Holds the key-value state shared by the channels and builds the query string the channels append
 * to their URLs. Each SharedState method takes the mutex once and keeps it for its whole access.
 * update therefore runs its change function under the lock; that function must not call back into
 * the same state, because std::mutex is not recursive and would deadlock.
 */
#include <cctype>
#include <cstdio>

#include "link/notify.h"

namespace zelto {
namespace {

// Form-URL-encoding: blank as "+", everything outside letters, digits and "_.-~" as %XX.
std::string form_encode(const std::string& value) {
  // For example, "a b/c" becomes "a+b%2Fc". Each byte is handled alone, so a multi-byte UTF-8
  // character becomes several %XX groups.
  std::string out;
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~') {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      // Room for '%', two hex digits and the terminating NUL.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace

std::optional<nlohmann::ordered_json> SharedState::get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  // Returns a copy, so the caller works on it without holding the lock.
  return *it;
}

void SharedState::set(const std::string& key, nlohmann::ordered_json value) {
  std::lock_guard lock(mu_);
  // Replaces any earlier value of the key, or adds the key.
  values_[key] = std::move(value);
}

bool SharedState::contains(const std::string& key) const {
  std::lock_guard lock(mu_);
  return values_.contains(key);
}

nlohmann::ordered_json SharedState::update(
    const std::string& key, const std::function<nlohmann::ordered_json(std::optional<nlohmann::ordered_json>)>& change) {
  std::lock_guard lock(mu_);
  // The change function gets nullopt for an absent key; its result is both stored and returned, so
  // a counter's new value comes back from the same locked access.
  auto it = values_.find(key);
  std::optional<nlohmann::ordered_json> old;
  if (it != values_.end()) old = *it;
  nlohmann::ordered_json next = change(std::move(old));
  values_[key] = next;
  return next;
}

bool SharedState::flag(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  // Absent keys, non-booleans and false all give false.
  return it != values_.end() && it->is_boolean() && it->get<bool>();
}

std::string NotifyContext::query() const {
  // The token is encoded because it may hold characters such as '+', '/' or '=' that a URL query
  // would misread.
  std::string q = "token=" + form_encode(ws_token);
  try {
    q += "&device_id=" + form_encode(settings.device_id());
  } catch (const std::exception&) {
    // Without a readable device id the backend still knows the device by its token.
  }
  return q;
}

}  // namespace zelto
