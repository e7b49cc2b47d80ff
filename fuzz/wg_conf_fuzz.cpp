// Any text must parse, and what the writer makes of it must read back to the same model.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wireguard/conf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelto::wireguard;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  WGConfig first = parse(text);
  std::string written = dump(first);
  std::string again = dump(parse(written));
  if (again != written) std::abort();
  (void)strip_for_wg(first);
  return 0;
}
