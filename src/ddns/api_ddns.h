#pragma once
// The dynv6-style update API of the dynamic DNS provider.
#include <string>

namespace zelto {

struct DdnsConfig;

// "<update_url>/api/update?token=..&zone=..&ipv4=..", built once; values URL-encoded.
std::string build_update_url(const DdnsConfig& config);

struct DdnsUpdateAnswer {
  bool ok = false;
  std::string text;  // the answer's body, or why there was none; never holds the token
};

// One GET of the update URL. `token` is blanked out of anything that comes back.
DdnsUpdateAnswer send_update(const std::string& url, const std::string& token, double timeout_seconds = 10);

}  // namespace zelto
