// Whatever the ports file holds, reading it either gives a list or fails with an error; what
// the writer makes of that list (after a port order switches entries) reads back to the same
// text, so that no rewrite ever changes a value.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "upnp/upnp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  zelto::PortList entries;
  try {
    entries = zelto::parse_ports(text, "fuzz");
  } catch (const std::exception&) {
    return 0;
  }
  for (auto& e : entries)
    if (e.IsMap()) e["Active"] = true;
  std::string written = zelto::ports_text(entries);
  zelto::PortList back = zelto::parse_ports(written, "fuzz");
  if (back.size() != entries.size()) std::abort();
  if (zelto::ports_text(back) != written) std::abort();
  return 0;
}
