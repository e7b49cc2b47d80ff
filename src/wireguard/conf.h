#pragma once
// WireGuard configuration files: parsed model, writer with PiVPN-style name markers,
// and the reduced form that `wg syncconf` accepts.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelto::wireguard {

// Ordered key/value entries of one section, in the order keys first appeared.
class Fields {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Replaces the value of an entry with exactly this key (same case) in place, else appends.
  void set(std::string key, std::string value);
  // First entry whose key equals `key` without regard to case.
  std::optional<std::string> get(std::string_view key) const;
  std::string get(std::string_view key, std::string_view fallback) const;
  // Removes every entry whose key equals `key` without regard to case; whether any was there.
  bool erase(std::string_view key);

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  bool operator==(const Fields&) const = default;

 private:
  std::vector<Entry> entries_;
};

struct Peer {
  std::optional<std::string> name;
  Fields fields;

  std::optional<std::string> get(std::string_view key) const { return fields.get(key); }
  std::string get(std::string_view key, std::string_view fallback) const { return fields.get(key, fallback); }
  bool operator==(const Peer&) const = default;
};

struct WGConfig {
  Fields interface;
  std::vector<Peer> peers;

  std::optional<std::string> get(std::string_view key) const { return interface.get(key); }
  std::string get(std::string_view key, std::string_view fallback) const { return interface.get(key, fallback); }

  // First peer whose name equals `name` (case-sensitive) or whose PublicKey equals `public_key`.
  const Peer* find_peer(std::optional<std::string_view> name, std::optional<std::string_view> public_key = {}) const;
  Peer* find_peer(std::optional<std::string_view> name, std::optional<std::string_view> public_key = {});
  bool operator==(const WGConfig&) const = default;
};

// Never fails: whatever no rule recognises is skipped.
WGConfig parse(std::string_view text);
// The whole file, with "### begin/end <name>" markers around named peers. A name, key or value
// holding a line break or NUL throws WireGuardError: no entry may become lines of its own.
std::string dump(const WGConfig& cfg);
// Only the keys `wg` itself accepts, no markers (the same refusal as dump).
std::string strip_for_wg(const WGConfig& cfg);

}  // namespace zelto::wireguard
