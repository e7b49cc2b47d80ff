/*
 * Holds the backend-independent parts of the VPN client interface: JSON forms of connected-client
 * data, the endpoint and MTU overrides every backend shares, and the factory that picks a backend
 * from the settings. Text fields pass through valid_utf8 before entering JSON, and a
 * ConnectedClients holding raw text becomes one JSON string instead of a row list. The overrides
 * sit behind one mutex: a getter copies the pair under it and returns the field asked for, a
 * setter changes one field and leaves the other.
 */
#include "wireguard/base.h"

#include "common/text.h"
#include "wireguard/native.h"
#include "wireguard/pivpn.h"

namespace zelto::wireguard {

// Names and texts come from files a person may edit and from tools: bytes that are no UTF-8
// become U+FFFD here, where they turn into JSON, so that no later dump() throws on them.
nlohmann::ordered_json ClientRow::to_json() const {
  nlohmann::ordered_json j;
  j["Name"] = valid_utf8(name);
  j["Remote IP"] = valid_utf8(remote_ip);
  j["Virtual IP"] = valid_utf8(virtual_ip);
  j["Bytes Received"] = valid_utf8(bytes_received);
  j["Bytes Sent"] = valid_utf8(bytes_sent);
  j["Last Seen"] = valid_utf8(last_seen);
  // The handshake time is a number and needs no UTF-8 repair.
  j["Last Handshake"] = last_handshake;
  j["connected"] = connected;
  return j;
}

nlohmann::ordered_json ConnectedClients::to_json() const {
  // Raw text takes precedence even when rows is not empty.
  if (raw_text) return valid_utf8(*raw_text);
  auto list = nlohmann::ordered_json::array();
  for (const auto& r : rows) list.push_back(r.to_json());
  return list;
}

WireGuardBackend::ClientOverrides WireGuardBackend::client_overrides() const {
  std::lock_guard lock(overrides_mu_);
  // Returns a copy taken under the lock, so both fields come from the same moment.
  return overrides_;
}

void WireGuardBackend::set_client_overrides(ClientOverrides overrides) {
  std::lock_guard lock(overrides_mu_);
  overrides_ = std::move(overrides);
}

// The pair is copied under the lock and one field returned, so a reader never sees a half-written
// pair.
std::optional<std::string> WireGuardBackend::client_endpoint_override() const { return client_overrides().endpoint; }

std::optional<int> WireGuardBackend::client_mtu_override() const { return client_overrides().mtu; }

void WireGuardBackend::set_client_endpoint_override(std::optional<std::string> endpoint) {
  std::lock_guard lock(overrides_mu_);
  overrides_.endpoint = std::move(endpoint);
}

void WireGuardBackend::set_client_mtu_override(std::optional<int> mtu) {
  std::lock_guard lock(overrides_mu_);
  overrides_.mtu = mtu;
}

std::shared_ptr<WireGuardBackend> get_backend(const Settings& settings) {
  std::string kind = settings.wg_backend();
  // Exact, case-sensitive match; each call builds a new instance, so overrides set on one instance
  // do not reach another.
  if (kind == "pivpn") return std::make_shared<PiVPNBackend>(settings);
  if (kind == "native") return std::make_shared<NativeBackend>(settings);
  throw WireGuardError("Backend WireGuard desconocido: " + kind);
}

}  // namespace zelto::wireguard
