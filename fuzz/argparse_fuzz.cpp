// Any command line (arguments separated by NUL bytes) either parses or ends with a usage
// error; a parsed number is always finite and inside its declared range.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "common/argparse.h"

namespace {

// Options shaped like the agent's programs: multi-letter single-dash names, optional values,
// ranges, choices, a subcommand.
const zelto::ArgumentParser& parser() {
  using zelto::ArgKind;
  static zelto::ArgumentParser* p = [] {
    auto* p = new zelto::ArgumentParser("prog", "fuzz");
    p->add_argument({"-uc", "--upnp_conf"}, ArgKind::Path).help("ports");
    p->add_flag({"-u"});
    p->add_flag({"--once"});
    p->add_argument({"--interval"}, ArgKind::Real).default_value(120.0).range(0.1, 604800);
    p->add_argument({"--port"}, ArgKind::Integer).default_value(51820LL).range(1, 65535);
    p->add_flag({"-d", "--DDNS"});
    p->add_argument({"-dc", "--DDNS_conf"}, ArgKind::Path).optional_value();
    p->add_argument({"-p", "--password"});
    p->add_argument({"--mode"}).choices({"a", "b"});
    p->add_version("3.0.2");
    auto& logs = p->add_subcommand("logs", "logs");
    logs.add_argument({"-n", "--lines"}, ArgKind::Integer).default_value(50LL).range(0, 1000000);
    logs.add_argument({"name"}).nargs("?");
    return p;
  }();
  return *p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += char(data[i]);
    }
  }
  if (size) args.push_back(current);
  std::ostringstream out, err;
  zelto::ParseResult r = parser().parse(args, out, err);
  if (r.exit_status) {
    if (*r.exit_status != 0 && *r.exit_status != 2) std::abort();
    if (*r.exit_status == 2 && err.str().find("prog") == std::string::npos) std::abort();
    return 0;
  }
  auto interval = r.args.real("interval");
  if (!interval || !std::isfinite(*interval) || *interval < 0.1 || *interval > 604800) std::abort();
  auto port = r.args.integer("port");
  if (!port || *port < 1 || *port > 65535) std::abort();
  if (auto lines = r.args.integer("lines"); lines && (*lines < 0 || *lines > 1000000)) std::abort();
  return 0;
}
