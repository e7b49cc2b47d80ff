#include "common/yaml_safe.h"

#include <yaml-cpp/eventhandler.h>

#include <sstream>

#include "common/atomic_file.h"

namespace zelto {
namespace {

// Walks the parser's events once, before the tree is built, and stops at the first anchor
// or alias.
class AliasGuard : public YAML::EventHandler {
 public:
  explicit AliasGuard(const std::string& what) : what_(what) {}
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { check(anchor); }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { refuse(mark); }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor, const std::string&) override {
    check(anchor, mark);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    check(anchor, mark);
  }
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    check(anchor, mark);
  }
  void OnMapEnd() override {}

 private:
  void check(YAML::anchor_t anchor, const YAML::Mark& mark = YAML::Mark::null_mark()) {
    if (anchor != YAML::NullAnchor) refuse(mark);
  }
  [[noreturn]] void refuse(const YAML::Mark& mark) {
    std::string where = mark.is_null() ? "" : " (linea " + std::to_string(mark.line + 1) + ")";
    throw YamlRefused(what_ + ": no se admiten anclas ni alias de YAML" + where);
  }
  std::string what_;
};

}  // namespace

YAML::Node load_yaml_text(const std::string& text, const std::string& what) {
  std::istringstream scan(text);
  YAML::Parser parser(scan);
  AliasGuard guard(what);
  // Only the first document becomes the tree. Asking for more is also unsafe: on a stray flow
  // token the parser hands out empty documents for ever without consuming anything.
  parser.HandleNextDocument(guard);
  return YAML::Load(text);
}

YAML::Node load_yaml_file(const std::filesystem::path& path) { return load_yaml_text(read_file(path), path.string()); }

}  // namespace zelto
