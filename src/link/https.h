#pragma once
// Form posts to the backend's notification endpoints.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelto {

// Fields in order; a field whose value is none is not sent.
using FormFields = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct FormFile {
  std::string field;      // "file"
  std::string filename;   // "<client>.conf"
  std::string content;    // the file's bytes
};

// The answer's body unchanged, or an error (transport failure or status 400-599).
struct PostResult {
  std::optional<std::string> body;
  std::optional<std::string> error;
  bool ok() const { return body && *body == "OK"; }
  // For log lines: the body, or the error record as text ("{'error': ...}"), with line breaks
  // and other control characters written as escapes.
  std::string text() const;
};

PostResult send_post_request(const std::string& url, const FormFields& data, const std::vector<FormFile>& files = {},
                             double timeout = 15, bool verify = true);

}  // namespace zelto
