/*
 * Performs one synchronous HTTP request through the run-time loaded libcurl and collects status,
 * headers and a size-capped body into an HttpResponse. http_request configures a fresh easy handle
 * from the HttpRequest, picks a multipart, url-encoded form or raw body in that order, and runs
 * it; on_body and on_header are the callbacks libcurl calls as data arrives. A library that cannot
 * be loaded and a failed transfer are both reported in resp.error rather than thrown.
 */
#include "common/http.h"

#include "common/curl_lib.h"

#include <cstdlib>
#include <memory>

#include "common/text.h"

namespace zelto {
namespace {

// Handed to on_body as user data; `max` is the request's body cap and `too_big` lets http_request
// tell a cap overflow from any other write error.
struct BodySink {
  std::string* body;
  std::size_t max;
  bool too_big = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  // A chunk is size * n bytes and is refused whole if it would pass max: with max 1000, 900 held
  // and a 200-byte chunk, the transfer stops and the body stays at 900.
  if (sink->body->size() + size * n > sink->max) {
    sink->too_big = true;
    return 0;  // makes libcurl stop with a write error
  }
  sink->body->append(data, size * n);
  return size * n;
}

// Called once per header line, status line included; names are trimmed and lowercased so lookups
// ignore case, a repeated name keeps its last value, and the blank closing line is ignored.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<std::map<std::string, std::string>*>(user);
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) (*headers)[to_lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
  else if (starts_with(line, "HTTP/")) headers->clear();  // a new response after a redirect
  return size * n;
}

}  // namespace

void use_system_trust_store(void* handle) {
  CURL* c = static_cast<CURL*>(handle);
  const curl::Api& cu = curl::api();
  // Only non-empty variables are applied; otherwise libcurl keeps its own default CA settings.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) cu.easy_setopt(c, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) cu.easy_setopt(c, CURLOPT_CAPATH, dir);
}

std::string url_encode(const std::string& value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  // Each other byte becomes % and two uppercase hex digits, high nibble first: '/' (0x2F) becomes
  // %2F, a space becomes %20.
  for (unsigned char c : value) {
    // ASCII only, whatever the locale: a Latin-1 locale would count 0xE9 as a letter.
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

HttpResponse http_request(const HttpRequest& req) {
  HttpResponse resp;
  const curl::Api* loaded = nullptr;
  // api() throws when libcurl cannot be loaded; its message becomes the response error so callers
  // need no try block.
  try {
    loaded = &curl::api();
  } catch (const std::exception& e) {
    resp.error = e.what();
    return resp;
  }
  const curl::Api& cu = *loaded;
  curl::Easy curl(cu.easy_init());
  if (!curl) {
    resp.error = "cannot create HTTP client";
    return resp;
  }
  CURL* c = curl.get();
  // libcurl fills this with a detailed message on failure; it is preferred to easy_strerror below
  // when non-empty.
  char errbuf[CURL_ERROR_SIZE] = {0};
  cu.easy_setopt(c, CURLOPT_URL, req.url.c_str());
  cu.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // NOSIGNAL stops libcurl from using signals for its timeouts, which matters when requests run on
  // several threads.
  cu.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The same limit bounds both the whole transfer and the connection phase: 2.5 seconds gives 2500
  // ms to each.
  cu.easy_setopt(c, CURLOPT_TIMEOUT_MS, long(req.timeout_seconds * 1000));
  cu.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(req.timeout_seconds * 1000));
  cu.easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  cu.easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  cu.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, req.verify_tls ? 1L : 0L);
  cu.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, req.verify_tls ? 2L : 0L);
  use_system_trust_store(c);
  cu.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  // sink lives on this frame until easy_perform returns, since libcurl calls on_body with its
  // address.
  BodySink sink{&resp.body, req.max_body};
  cu.easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  cu.easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  cu.easy_setopt(c, CURLOPT_HEADERDATA, &resp.headers);
  cu.easy_setopt(c, CURLOPT_USERAGENT, "zelto-agent/3.0.2");
  // Proxies from the environment would send loopback test traffic and backend tokens elsewhere.
  cu.easy_setopt(c, CURLOPT_NOPROXY, "*");

  // Each header is sent as "Name: value"; header_guard frees the list when the function returns.
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) headers = cu.slist_append(headers, (k + ": " + v).c_str());
  curl::Slist header_guard(headers);
  if (headers) cu.easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  std::string form_body;
  curl_mime* mime = nullptr;
  // Multipart wins over form and form over a raw body; POST and PUT set POSTFIELDS even with an
  // empty body, so an explicit zero-length body is sent.
  if (!req.multipart.empty()) {
    mime = cu.mime_init(c);
    for (const auto& f : req.multipart) {
      curl_mimepart* part = cu.mime_addpart(mime);
      cu.mime_name(part, f.name.c_str());
      cu.mime_data(part, f.value.data(), f.value.size());
      if (f.filename) cu.mime_filename(part, f.filename->c_str());
      if (!f.content_type.empty()) cu.mime_type(part, f.content_type.c_str());
    }
    cu.easy_setopt(c, CURLOPT_MIMEPOST, mime);
  } else if (!req.form.empty()) {
    std::vector<std::string> pairs;
    for (const auto& [k, v] : req.form) pairs.push_back(url_encode(k) + "=" + url_encode(v));
    // form_body must outlive easy_perform because POSTFIELDS keeps only the pointer, not a copy.
    form_body = join(pairs, "&");
    cu.easy_setopt(c, CURLOPT_POSTFIELDS, form_body.c_str());
    cu.easy_setopt(c, CURLOPT_POSTFIELDSIZE, long(form_body.size()));
  } else if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
    cu.easy_setopt(c, CURLOPT_POSTFIELDS, req.body.c_str());
    cu.easy_setopt(c, CURLOPT_POSTFIELDSIZE, long(req.body.size()));
  }
  // Any method other than GET and POST is sent by name; if a body was set above it still travels
  // as the request's data.
  if (req.method != "GET" && req.method != "POST") cu.easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.method == "GET" && req.body.empty() && req.form.empty() && req.multipart.empty())
    cu.easy_setopt(c, CURLOPT_HTTPGET, 1L);

  CURLcode rc = cu.easy_perform(c);
  if (mime) cu.mime_free(mime);
  // On failure the partial body is cleared and status set to 0; a cap overflow is reported by its
  // size instead of libcurl's write-error text.
  if (rc != CURLE_OK) {
    resp.error = sink.too_big ? "answer larger than " + std::to_string(req.max_body) + " bytes"
                              : std::string(errbuf[0] ? errbuf : cu.easy_strerror(rc));
    resp.status = 0;
    resp.body.clear();
    return resp;
  }
  // Read only after a completed transfer; with redirects followed this is the last response's
  // code.
  cu.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

}  // namespace zelto
