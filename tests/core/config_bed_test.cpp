#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "core/config.h"
#include "support/bed.h"

using namespace zelto;
using zelto::testing::TempDir;

// The legacy files live at fixed system paths: check them in a private mount namespace whose
// /etc and /opt are empty temporary folders, so the machine's own files are never touched.
TEST(SettingsBed, LegacyPathsInATemporaryRoot) {
  ZELTO_REQUIRE_ROOT();
  TempDir data;
  pid_t pid = ::fork();
  if (pid == 0) {
    auto check = [](bool ok) {
      if (!ok) ::_exit(3);
    };
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(2);
    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    if (::mount("tmpfs", "/etc", "tmpfs", 0, nullptr) != 0) ::_exit(2);
    if (::mount("tmpfs", "/opt", "tmpfs", 0, nullptr) != 0) ::_exit(2);
    YAML::Node n;
    n["data_dir"] = data.path().string();
    Settings s(n);
    // Neither candidate nor legacy file: the candidate.
    check(s.key_file() == data.path() / "token");
    check(s.upnp_conf() == data.path() / "UPNP_conf.yaml");
    check(Settings().key_file() == "/etc/zelto/token");
    // Only the legacy file: the legacy file.
    { FILE* f = std::fopen("/etc/zelto_token", "w"); std::fclose(f); }
    { FILE* f = std::fopen("/opt/UPNP_conf.yaml", "w"); std::fclose(f); }
    check(s.key_file() == "/etc/zelto_token");
    check(s.upnp_conf() == "/opt/UPNP_conf.yaml");
    // Both: the candidate wins.
    data.write("token", "k");
    data.write("UPNP_conf.yaml", "[]");
    check(s.key_file() == data.path() / "token");
    check(s.upnp_conf() == data.path() / "UPNP_conf.yaml");
    // Set explicitly: taken as it is.
    n["key_file"] = "/somewhere/key";
    check(Settings(n).key_file() == "/somewhere/key");
    check(Settings().key_file() == "/etc/zelto_token");
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: cannot build the private root, 3: a legacy rule failed";
}
