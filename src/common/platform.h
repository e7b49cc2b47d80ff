#pragma once
#include <string>

namespace zelto {

// The operating system the agent behaves as. Set once at start from the build target;
// tests switch it to exercise the Windows and macOS branches on Linux.
enum class Platform { Linux, Windows, MacOS };

Platform current_platform();
void set_platform(Platform p);
bool is_windows();
bool is_mac();
// The name the operating system gives itself: "Linux", "Windows" or "Darwin".
std::string platform_system_name();

}  // namespace zelto
