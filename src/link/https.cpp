#include "link/https.h"

#include <fmt/format.h>

#include "common/http.h"
#include "common/log.h"

namespace zelto {
namespace {

// A name that ends up inside a part's headers: a line break or a quote there could start a
// header or a part of its own.
bool safe_part_name(const std::string& s) {
  for (char c : s)
    if (c == '\r' || c == '\n' || c == '\0' || c == '"') return false;
  return true;
}

PostResult failure(const std::string& url, const std::string& error) {
  log::error("POST {}: {}", url, error);
  PostResult r;
  r.error = error;
  return r;
}

// The answer goes to log lines: a line break in it must not start a line of its own.
std::string shown(const std::string& s, bool quoted) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
    else if (quoted && (c == '\\' || c == '\'')) out += std::string("\\") + char(c);
    else out += char(c);
  }
  return out;
}

}  // namespace

std::string PostResult::text() const {
  if (body) return shown(*body, false);
  return "{'error': '" + shown(error.value_or(""), true) + "'}";
}

PostResult send_post_request(const std::string& url, const FormFields& data, const std::vector<FormFile>& files,
                             double timeout, bool verify) {
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.timeout_seconds = timeout;
  req.verify_tls = verify;
  // A redirect would carry the device token to wherever the answer points.
  req.follow_redirects = false;

  if (files.empty()) {
    for (const auto& [name, value] : data)
      if (value) req.form.emplace_back(name, *value);
  } else {
    for (const auto& [name, value] : data) {
      if (!value) continue;
      if (!safe_part_name(name)) return failure(url, "nombre de campo no valido");
      req.multipart.push_back({name, *value, std::nullopt, ""});
    }
    for (const auto& f : files) {
      if (!safe_part_name(f.field) || !safe_part_name(f.filename)) return failure(url, "nombre de fichero no valido");
      req.multipart.push_back({f.field, f.content, f.filename, "application/octet-stream"});
    }
  }

  HttpResponse resp = http_request(req);
  if (!resp.answered()) return failure(url, resp.error);
  if (resp.status >= 400 && resp.status <= 599) return failure(url, "HTTP " + std::to_string(resp.status));
  PostResult r;
  r.body = std::move(resp.body);
  return r;
}

}  // namespace zelto
