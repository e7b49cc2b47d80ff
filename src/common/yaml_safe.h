#pragma once
// Reading YAML that a person or another machine wrote. Anchors and aliases are refused: an
// alias can multiply a small file into gigabytes when the tree is walked or written back.
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace zelto {

class YamlRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses one document. Throws YamlRefused naming `what` for anchors or aliases, and
// YAML::Exception for malformed text.
YAML::Node load_yaml_text(const std::string& text, const std::string& what);
// The same for a file (its path names it); std::system_error when it cannot be read.
YAML::Node load_yaml_file(const std::filesystem::path& path);

}  // namespace zelto
