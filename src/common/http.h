#pragma once
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelto {

struct MultipartField {
  std::string name;
  std::string value;                    // text field, or the file's content when filename is set
  std::optional<std::string> filename;  // set: a file part
  std::string content_type;             // of a file part; empty lets libcurl choose
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                                            // raw body (JSON: set a Content-Type header)
  std::vector<std::pair<std::string, std::string>> form;       // application/x-www-form-urlencoded, in order
  std::vector<MultipartField> multipart;                       // multipart/form-data, in order
  double timeout_seconds = 10;
  bool verify_tls = true;
  bool follow_redirects = true;
  // A larger answer is a failure: a hostile device on the LAN cannot fill our memory.
  std::size_t max_body = 4 * 1024 * 1024;
};

struct HttpResponse {
  long status = 0;     // 0 when no answer came
  std::string body;
  std::string error;   // transport failure (no answer); empty otherwise
  std::map<std::string, std::string> headers;  // names in lower case
  bool answered() const { return error.empty(); }
  bool success() const { return error.empty() && status >= 200 && status < 300; }
};

// The one HTTP(S) client of the agent. Never throws for network failures: they come back in
// `error`. The text of `error` never holds the request's body or headers.
HttpResponse http_request(const HttpRequest& request);

// TLS trust anchors for a libcurl handle (CURL*): the system store, where the OpenSSL variables
// SSL_CERT_FILE and SSL_CERT_DIR, when set, name the store (libcurl itself ignores them).
void use_system_trust_store(void* curl_handle);

// Percent-encoding of a query or form value.
std::string url_encode(const std::string& value);

}  // namespace zelto
