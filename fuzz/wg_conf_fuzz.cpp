// Any text must parse; the writer either refuses a value that would span lines (a NUL or a
// line break kept inside a key) or writes what reads back to the same model.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wireguard/base.h"
#include "wireguard/conf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelto::wireguard;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  WGConfig first = parse(text);
  std::string written;
  try {
    written = dump(first);
  } catch (const WireGuardError&) {
    return 0;
  }
  std::string again = dump(parse(written));
  if (again != written) std::abort();
  (void)strip_for_wg(first);
  return 0;
}
