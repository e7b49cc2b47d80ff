/*
 * Keeps the operating system the agent acts as in an atomic that starts at the build target and
 * can be replaced at run time with set_platform. Every query reads that value, so a change is seen
 * by all later calls.
 */
#include "common/platform.h"

#include <atomic>

namespace zelto {
namespace {
#if defined(_WIN32)
constexpr Platform kBuildPlatform = Platform::Windows;
#elif defined(__APPLE__)
constexpr Platform kBuildPlatform = Platform::MacOS;
#else
constexpr Platform kBuildPlatform = Platform::Linux;
#endif
std::atomic<Platform> g_platform{kBuildPlatform};
}  // namespace

Platform current_platform() { return g_platform.load(); }
void set_platform(Platform p) { g_platform.store(p); }
bool is_windows() { return current_platform() == Platform::Windows; }
bool is_mac() { return current_platform() == Platform::MacOS; }

std::string platform_system_name() {
  switch (current_platform()) {
    case Platform::Windows: return "Windows";
    case Platform::MacOS: return "Darwin";
    default: return "Linux";
  }
}

}  // namespace zelto
