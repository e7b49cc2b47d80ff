// Interface control on the three platforms, against stand-in tools on a temporary PATH.
#include "wireguard/tunnel.h"

#include <sys/stat.h>

#include <chrono>
#include <ctime>

#include "common/log.h"
#include "common/platform.h"
#include "common/text.h"
#include "support/bed.h"

namespace zelto::wireguard::tunnel {
namespace {

using zelto::testing::ScopedEnv;
using zelto::testing::slurp;
using zelto::testing::StandInTools;
using zelto::testing::TempDir;

// Fixture for every test below: each test gets its own temporary directory and a tools_ directory
// where scripts named after the real tools are written and their calls recorded. TearDown puts
// back the platform, the name directory and the run timeout, which tests change through free
// functions; without the reset a test that switched to macOS or shortened the timeout would carry
// that into the next one.
class TunnelTest : public ::testing::Test {
 protected:
  void TearDown() override {
    set_platform(Platform::Linux);
    set_name_dir("/var/run/wireguard");
    set_run_timeout(RUN_TIMEOUT);
  }
  // Only the stand-ins are found (plus coreutils for their bodies through absolute paths).
  void only_stand_ins() { path_.emplace("PATH", tools_.dir().string()); }

  // Each script that logs its order appends one line per call to order_; blank lines are dropped
  // so a trailing newline adds no empty entry, leaving the sequence in which the tools ran across
  // all scripts.
  std::vector<std::string> names_called_in_order() {
    std::vector<std::string> out;
    for (const auto& line : split_lines(slurp(order_))) if (!line.empty()) out.push_back(line);
    return out;
  }

  TempDir tmp_;
  StandInTools tools_;
  // Empty until only_stand_ins() is called; from then on it holds the PATH override for the rest
  // of the test.
  std::optional<ScopedEnv> path_;
  // Relies on tmp_ being declared above it, because members are initialised in declaration order
  // and this one is built from tmp_.
  fs::path order_ = tmp_ / "order";
};

// ---- Questions ---------------------------------------------------------------------------

TEST_F(TunnelTest, WithoutWgTheInterfaceIsDownAndOffline) {
  // PATH now holds only the tools_ directory and no wg script was added, so wg cannot be found at
  // all.
  only_stand_ins();
  EXPECT_FALSE(is_up("wg0"));
  HandshakeInfo h = handshake("wg0");
  EXPECT_FALSE(h.online);
  EXPECT_FALSE(h.details);
  // Without details the JSON carries only the online flag, none of the handshake fields.
  EXPECT_EQ(to_json(h).dump(), R"({"online":false})");
}

TEST_F(TunnelTest, IsUpFollowsTheExitStatusOfWgShow) {
  // The script prints nothing on success and exits 0 only when its second argument is up0, so
  // is_up can only be judging by the exit status.
  tools_.add("wg", R"([ "$2" = up0 ] && exit 0; echo "Unable to access interface: No such device" >&2; exit 1)");
  EXPECT_TRUE(is_up("up0"));
  EXPECT_FALSE(is_up("down0"));
  // calls() gives each invocation's argument list in order; front() is the first one, made for
  // up0.
  EXPECT_EQ(tools_.calls("wg").front(), (std::vector<std::string>{"show", "up0"}));
}

// handshake reads `wg show <iface> dump`: the first line describes the interface and is skipped,
// and the first peer line gives the endpoint, the last handshake time and the rx and tx counters
// from its tab-separated fields.
TEST_F(TunnelTest, HandshakeReadsTheFirstPeerOfTheDump) {
  const std::string iface_line = "PRIV\tPUB\t51820\toff";
  struct Case {
    std::string what;
    std::string script;  // body printing the dump; $NOW is the current time
    bool details;
    bool online;
    // A value of -1 means last_handshake is expected to be 0 instead of being checked as an age.
    long long age = -1;  // expected now - last_handshake, -1 when not checked
    std::optional<std::string> endpoint;
    long long rx = 0, tx = 0;
  };
  // Worked cut-off: the "179 s old" script prints NOW-179 as the handshake time and is online,
  // while "180 s old" is offline, so a peer counts as online only while its handshake is under 180
  // s old. A peer line with three fields gives no details, "(none)" as the endpoint gives no
  // endpoint, empty counters read as 0, and CRLF endings parse like plain newlines.
  const std::vector<Case> cases = {
      {"failing wg", "exit 1", false, false, -1, std::nullopt},
      {"no peers", "printf '" + iface_line + "\\n'", false, false, -1, std::nullopt},
      {"short peer line", "printf '" + iface_line + "\\nPUB\\t(none)\\t1.2.3.4:5\\n'", false, false, -1, std::nullopt},
      {"never", "printf '" + iface_line + "\\nPUB\\t(none)\\t(none)\\t10.8.0.2/32\\t0\\t0\\t0\\toff\\n'", true, false,
       -1, std::nullopt},
      {"179 s old",
       "printf '" + iface_line + "\\nPUB\\t(none)\\t192.0.2.9:4444\\t10.8.0.2/32\\t%s\\t1200\\t3400\\toff\\n' $((NOW-179))",
       true, true, 179, "192.0.2.9:4444", 1200, 3400},
      {"180 s old",
       "printf '" + iface_line + "\\nPUB\\t(none)\\t192.0.2.9:4444\\t10.8.0.2/32\\t%s\\t1\\t2\\toff\\n' $((NOW-180))",
       true, false, 180, "192.0.2.9:4444", 1, 2},
      {"empty counters", "printf '" + iface_line + "\\nPUB\\t(none)\\t(none)\\t10.8.0.2/32\\t\\t\\t\\toff\\n'", true,
       false, -1, std::nullopt, 0, 0},
      {"CRLF dump",
       "printf '" + iface_line + "\\r\\nPUB\\t(none)\\t192.0.2.9:1\\t10.8.0.2/32\\t%s\\t5\\t6\\toff\\r\\n' $((NOW-10))",
       true, true, 10, "192.0.2.9:1", 5, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The stand-in and this test read the clock separately; repeat when a second boundary fell between.
    for (int attempt = 0; attempt < 5; ++attempt) {
      // now is baked into the script as NOW, so the timestamps it prints are offsets from the same
      // second this test checks against.
      long long now = std::time(nullptr);
      tools_.add("wg", "NOW=" + std::to_string(now) + "\n" + c.script);
      HandshakeInfo h = handshake("wg0");
      // handshake reads the clock itself; if the second changed during the call the computed age
      // may be off by one, so the attempt is repeated. The fifth attempt (attempt 4) is checked
      // whatever the clock did, so the loop always ends in assertions.
      if (std::time(nullptr) != now && attempt < 4) continue;
      EXPECT_EQ(h.details, c.details);
      EXPECT_EQ(h.online, c.online);
      if (c.age >= 0) {
        // Because the script printed NOW minus the age, now minus last_handshake gives back
        // exactly that age, e.g. 179.
        EXPECT_EQ(now - h.last_handshake, c.age);
      } else {
        EXPECT_EQ(h.last_handshake, 0);
      }
      EXPECT_EQ(h.endpoint, c.endpoint);
      EXPECT_EQ(h.rx, c.rx);
      EXPECT_EQ(h.tx, c.tx);
      break;
    }
  }
  // Every case ran the same command, so the last call is enough to check its arguments.
  EXPECT_EQ(tools_.calls("wg").back(), (std::vector<std::string>{"show", "wg0", "dump"}));
}

TEST_F(TunnelTest, HandshakeRecordAsJson) {
  HandshakeInfo h{true, true, 1700000000, std::string("192.0.2.9:4444"), 10, 20};
  // Keys come out as online, last_handshake, endpoint, rx, tx; the details flag itself is never
  // written.
  EXPECT_EQ(to_json(h).dump(),
            R"({"online":true,"last_handshake":1700000000,"endpoint":"192.0.2.9:4444","rx":10,"tx":20})");
  h.endpoint.reset();
  // A reset endpoint is left out entirely rather than written as null.
  EXPECT_EQ(to_json(h).dump(), R"({"online":true,"last_handshake":1700000000,"rx":10,"tx":20})");
}

// Two failures that look alike are told apart: a file without execute permission is passed over in
// the PATH search, so the tool counts as absent and is_up returns false; an executable file whose
// interpreter does not exist is found but cannot start, which throws TunnelError.
TEST_F(TunnelTest, AToolThatCannotStartIsAnError) {
  tools_.add("wg", "exit 0");
  ::chmod((tools_.dir() / "wg").c_str(), 0644);
  ScopedEnv path("PATH", tools_.dir().string());
  EXPECT_FALSE(is_up("wg0"));  // not executable: not found at all
  tmp_.write("bin/wg", "#!/nonexistent/interpreter\n", 0755);
  // path2 is the later override, so PATH holds only tmp_/bin for the final check.
  ScopedEnv path2("PATH", (tmp_ / "bin").string());
  EXPECT_THROW(is_up("wg0"), TunnelError);
}

// ---- Linux and macOS: wg-quick ------------------------------------------------------------

TEST_F(TunnelTest, UpNeedsTheFileEvenWhenTheInterfaceIsUp) {
  tools_.add("wg", "exit 0");
  tools_.add("wg-quick", "exit 0");
  tools_.add("wireguard.exe", "exit 0");
  // The missing file is reported on all three platforms, including Windows, whose name rule is
  // never reached here.
  for (Platform p : {Platform::Linux, Platform::Windows, Platform::MacOS}) {
    set_platform(p);
    try {
      up(tmp_ / "missing.conf", "missing");
      ADD_FAILURE() << "no error";
    } catch (const TunnelError& e) {
      EXPECT_EQ(std::string(e.what()), "no existe " + (tmp_ / "missing.conf").string());
    }
  }
  // No tool ran at all, so the file check comes before the is_up query.
  EXPECT_TRUE(tools_.calls("wg").empty());
  EXPECT_TRUE(tools_.calls("wg-quick").empty());
}

// wg exits 0, so every platform sees the interface as up and up returns without running wg-quick
// or wireguard.exe.
TEST_F(TunnelTest, UpDoesNothingWhenAlreadyUp) {
  fs::path conf = tmp_.write("wg0.conf", "[Interface]\n");
  tools_.add("wg", "exit 0");
  tools_.add("wg-quick", "exit 0");
  tools_.add("wireguard.exe", "exit 0");
  for (Platform p : {Platform::Linux, Platform::MacOS, Platform::Windows}) {
    set_platform(p);
    up(conf, "wg0");
  }
  EXPECT_TRUE(tools_.calls("wg-quick").empty());
  EXPECT_TRUE(tools_.calls("wireguard.exe").empty());
}

TEST_F(TunnelTest, LinuxUpRunsWgQuickAndReportsItsError) {
  fs::path conf = tmp_.write("wg0.conf", "[Interface]\n");
  // wg exits 1 so the interface reads as down and wg-quick is actually run.
  tools_.add("wg", "exit 1");
  // stdout carries a progress line and stderr an error padded with spaces; the expected message is
  // the tool path and arguments, then the stderr text trimmed, with the stdout line left out.
  tools_.add("wg-quick", "echo '[#] ip link add wg0 type wireguard'; echo '  RTNETLINK answers: Operation not permitted  ' >&2; exit 1");
  try {
    up(conf, "wg0");
    ADD_FAILURE() << "no error";
  } catch (const TunnelError& e) {
    EXPECT_EQ(std::string(e.what()),
              (tools_.dir() / "wg-quick").string() + " up " + conf.string() + ": RTNETLINK answers: Operation not permitted");
  }
  // With nothing on stderr the message falls back to the stdout text.
  tools_.add("wg-quick", "echo 'only stdout'; exit 3");
  try {
    up(conf, "wg0");
    ADD_FAILURE() << "no error";
  } catch (const TunnelError& e) {
    EXPECT_TRUE(ends_with(e.what(), ": only stdout")) << e.what();
  }
  tools_.add("wg-quick", "exit 0");
  EXPECT_NO_THROW(up(conf, "wg0"));
  // wg-quick is given the configuration path, not the interface name.
  EXPECT_EQ(tools_.calls("wg-quick").back(), (std::vector<std::string>{"up", conf.string()}));
}

TEST_F(TunnelTest, AToolThatHangsIsKilledAtTheLimit) {
  fs::path conf = tmp_.write("wg0.conf", "[Interface]\n");
  // The limit applies to each single tool run; the error message shows it in seconds, 300 ms as
  // 0.3 s.
  set_run_timeout(std::chrono::milliseconds(300));
  tools_.add("wg", "exit 1");
  // The script hangs for up and for down alike, so both runs hit the limit.
  tools_.add("wg-quick", "[ \"$1\" = up ] && echo '[#] ip link add wg0 type wireguard'; exec sleep 60");
  auto t = std::chrono::steady_clock::now();
  try {
    up(conf, "wg0");
    ADD_FAILURE() << "no error";
  } catch (const TunnelError& e) {
    EXPECT_EQ(std::string(e.what()), (tools_.dir() / "wg-quick").string() + " up " + conf.string() + ": no termino en 0.3 s");
  }
  EXPECT_NO_THROW(down("wg0", conf));  // down never fails, also when the tool hangs
  // Now wg hangs as well; is_up and handshake take the timeout as down and offline instead of
  // throwing.
  tools_.add("wg", "exec sleep 60");
  EXPECT_FALSE(is_up("wg0"));
  EXPECT_FALSE(handshake("wg0").online);
  // The sleeps last 60 s, so finishing in under 30 s shows each hanging run was cut short at the
  // limit rather than waited out.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count(), 30.0);
}

TEST_F(TunnelTest, UpWithoutWgQuickSaysWhatToInstall) {
  fs::path conf = tmp_.write("wg0.conf", "[Interface]\n");
  only_stand_ins();
  try {
    up(conf, "wg0");
    ADD_FAILURE() << "no error";
  } catch (const TunnelError& e) {
    // The message names the package that provides wg-quick.
    EXPECT_STREQ(e.what(), "wg-quick no está instalado (wireguard-tools).");
  }
}

TEST_F(TunnelTest, DownTargetsTheFileOrTheNameAndNeverFails) {
  // The script fails as wg-quick does for an unknown interface; down must still not throw.
  tools_.add("wg-quick", "echo \"wg-quick: \\`$2' is not a WireGuard interface\" >&2; exit 1");
  EXPECT_NO_THROW(down("wg0", tmp_ / "wg0.conf"));
  EXPECT_NO_THROW(down("wg0"));
  auto calls = tools_.calls("wg-quick");
  ASSERT_EQ(calls.size(), 2u);
  // Given a file, down passes its path; given only a name, it passes the name.
  EXPECT_EQ(calls[0], (std::vector<std::string>{"down", (tmp_ / "wg0.conf").string()}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"down", "wg0"}));
  only_stand_ins();
  // With wg-quick removed and PATH holding only tools_, down also tolerates the tool being absent.
  fs::remove(tools_.dir() / "wg-quick");
  EXPECT_NO_THROW(down("wg0"));
}

TEST_F(TunnelTest, MacToolsSeeTheBrewFoldersFirst) {
  set_platform(Platform::MacOS);
  fs::path conf = tmp_.write("wg0.conf", "[Interface]\n");
  tools_.add("wg", "exit 1");
  // The script records the PATH it was started with, to show what the child process sees.
  tools_.add("wg-quick", "printf '%s' \"$PATH\" > '" + (tmp_ / "path").string() + "'");
  up(conf, "wg0");
  // On macOS three folders are put ahead of the inherited PATH, in this order.
  EXPECT_TRUE(starts_with(slurp(tmp_ / "path"), "/opt/homebrew/bin:/usr/local/bin:/opt/local/bin:" + tools_.dir().string()))
      << slurp(tmp_ / "path");
}

// ---- macOS: utun names and per-peer routes ------------------------------------------------

TEST_F(TunnelTest, RealInterfaceReadsTheUtunNameOnMacOnly) {
  // On macOS the real interface name is read from "<name>.name" in this directory.
  set_name_dir(tmp_.path());
  tmp_.write("wg0.name", "utun7\n");
  tmp_.write("blank.name", " \n");
  // A directory with that name exists but cannot be read as a file.
  fs::create_directory(tmp_ / "odd.name");  // exists but cannot be read as a file
  log::Capture capture;

  // The platform is Linux here, as set in TearDown.
  EXPECT_EQ(real_interface("wg0"), "wg0");  // Linux: the name itself
  set_platform(Platform::Windows);
  EXPECT_EQ(real_interface("wg0"), "wg0");
  set_platform(Platform::MacOS);
  EXPECT_EQ(real_interface("wg0"), "utun7");
  EXPECT_EQ(real_interface("none"), "none");
  // A file holding only whitespace falls back to the given name, like a missing file, and logs no
  // warning.
  EXPECT_EQ(real_interface("blank"), "blank");
  EXPECT_FALSE(capture.contains("no se pudo leer"));
  EXPECT_EQ(real_interface("odd"), "odd");
  // Only the unreadable file logs a warning, with its path, the system error and what cannot be
  // done without administrator rights.
  EXPECT_TRUE(capture.contains(log::Level::Warning,
                               "no se pudo leer " + (tmp_ / "odd.name").string() +
                                   " (Is a directory): sin privilegios de administrador no se puede hablar con el "
                                   "tunel, y los clientes nuevos no entran hasta reiniciar el servidor"))
      << capture.text();
}

TEST_F(TunnelTest, MacWgQuestionsUseTheUtunName) {
  set_platform(Platform::MacOS);
  set_name_dir(tmp_.path());
  // No trailing newline here, unlike the other name files, and the utun name is still used.
  tmp_.write("wg0.name", "utun3");
  tools_.add("wg", "exit 0");
  EXPECT_TRUE(is_up("wg0"));
  handshake("wg0");
  auto calls = tools_.calls("wg");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"show", "utun3"}));
  // Both wg questions go to the utun name, not to wg0.
  EXPECT_EQ(calls[1], (std::vector<std::string>{"show", "utun3", "dump"}));
}

TEST_F(TunnelTest, MacRoutesPerItemWithFamilyAndQuietRepeats) {
  set_platform(Platform::MacOS);
  set_name_dir(tmp_.path());
  tmp_.write("wg0.name", "utun3\n");
  // First add succeeds; afterwards the kernel already has it. Deleting a missing route says so.
  const std::string state = (tmp_ / "routes").string();
  // On add the script fails with "File exists" when the destination is already in the state file,
  // and otherwise records it and succeeds; any other command fails with "not in table".
  tools_.add("route",
             "if [ \"$3\" = add ]; then if grep -qxF \"$5\" '" + state + "' 2>/dev/null; then "
             "echo 'add net '$5': gateway utun3: File exists' >&2; exit 1; fi; echo \"$5\" >> '" + state + "'; "
             "echo \"add net $5: gateway utun3\"; exit 0; fi\n"
             "echo \"route: writing to routing socket: not in table\" >&2; exit 1");
  log::Capture capture;
  // The list is split on commas, trimmed, and its empty items skipped, so four items give two
  // route calls; the IPv6 prefix gets -inet6.
  add_routes("wg0", "10.8.0.2/32, fd00::2/128,, ");
  auto calls = tools_.calls("route");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"-q", "-n", "add", "-inet", "10.8.0.2/32", "-interface", "utun3"}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"-q", "-n", "add", "-inet6", "fd00::2/128", "-interface", "utun3"}));
  EXPECT_TRUE(capture.contains(log::Level::Info, "ruta add: 10.8.0.2/32 por utun3"));

  // The second add of the same prefix fails with "File exists", and that is logged at Debug as
  // already in place, with route's message.
  add_routes("wg0", "10.8.0.2/32");
  EXPECT_TRUE(capture.contains(log::Level::Debug, "ruta add: 10.8.0.2/32 ya estaba como tocaba (add net 10.8.0.2/32: gateway utun3: File exists)"))
      << capture.text();
  // Deleting an absent route fails with "not in table", which is likewise logged at Debug.
  del_routes("wg0", "10.8.0.9/32");
  EXPECT_TRUE(capture.contains(log::Level::Debug, "ruta delete: 10.8.0.9/32 ya estaba como tocaba"));
  // Neither expected failure produced a warning.
  for (const auto& e : capture.entries()) EXPECT_NE(e.level, log::Level::Warning) << e.message;

  // Any other failure of route is a warning carrying route's stderr text.
  tools_.add("route", "echo 'route: writing to routing socket: Network is unreachable' >&2; exit 1");
  add_routes("wg0", "10.8.0.3/32");
  EXPECT_TRUE(capture.contains(log::Level::Warning,
                               "no se pudo add la ruta de 10.8.0.3/32 por utun3: route: writing to routing socket: "
                               "Network is unreachable"));
}

// Linux and Windows never call route, and on macOS an empty list makes no call either.
TEST_F(TunnelTest, RoutesAreMacOnly) {
  tools_.add("route", "exit 0");
  for (Platform p : {Platform::Linux, Platform::Windows}) {
    set_platform(p);
    add_routes("wg0", "10.8.0.2/32");
    del_routes("wg0", "10.8.0.2/32");
  }
  set_platform(Platform::MacOS);
  add_routes("wg0", "");
  EXPECT_TRUE(tools_.calls("route").empty());
}

// ---- Windows: tunnel services -------------------------------------------------------------

class WindowsTunnelTest : public TunnelTest {
 protected:
  void SetUp() override {
    set_platform(Platform::Windows);
    conf_ = tmp_.write("wg-server.conf", "[Interface]\n");
    // The service "exists" while this file does; `wg show` sees the interface while it exists.
    installed_ = (tmp_ / "installed").string();
    // wg reports the interface as up exactly while the installed file exists, tying `wg show` to
    // the service state.
    tools_.add("wg", "[ -e '" + installed_ + "' ] && exit 0; exit 1");
  }
  // `sc query` answers that the service exists `linger` more times after it was uninstalled.
  void add_sc(int linger) {
    // Counts sc calls across runs, since each run is a fresh shell.
    const std::string count = (tmp_ / "sc-count").string();
    // n is the count before this call. Worked with linger 2 after uninstall: calls one and two see
    // n = 0 and 1 and answer that the service exists, call three sees n = 2 and answers 1060.
    tools_.add("sc", "echo sc >> '" + order_.string() + "'\n"
               "n=$(cat '" + count + "' 2>/dev/null || echo 0); echo $((n+1)) > '" + count + "'\n"
               "if [ -e '" + installed_ + "' ] || [ \"$n\" -lt " + std::to_string(linger) + " ]; then "
               "echo 'SERVICE_NAME: '$2; echo '        STATE              : 1  STOPPED'; exit 0; fi\n"
               "echo '[SC] EnumQueryServicesStatus:OpenService FAILED 1060:'; echo; "
               "echo 'The specified service does not exist as an installed service.'; exit 1060");
  }
  fs::path conf_;
  std::string installed_;
};

// The configuration file must be named after the interface, and this is checked before
// wireguard.exe runs.
TEST_F(WindowsTunnelTest, TheFileMustBeNamedAfterTheInterface) {
  fs::path other = tmp_.write("server.conf", "[Interface]\n");
  tools_.add("wireguard.exe", "exit 0");
  try {
    up(other, "wg-server");
    ADD_FAILURE() << "no error";
  } catch (const TunnelError& e) {
    EXPECT_STREQ(e.what(), "el fichero debe llamarse wg-server.conf");
  }
  EXPECT_TRUE(tools_.calls("wireguard.exe").empty());
}

TEST_F(WindowsTunnelTest, UpWithoutWireGuardForWindows) {
  only_stand_ins();
  try {
    up(conf_, "wg-server");
    ADD_FAILURE() << "no error";
  } catch (const TunnelError& e) {
    EXPECT_STREQ(e.what(), "WireGuard for Windows no está instalado.");
  }
}

TEST_F(WindowsTunnelTest, UpInstallsTheServiceAndWaitsForTheInterface) {
  // The service comes up a second after the installer returns.
  tools_.add("wireguard.exe", "(sleep 1; touch '" + installed_ + "') >/dev/null 2>&1 &");
  auto start = std::chrono::steady_clock::now();
  up(conf_, "wg-server");
  // The 900 ms bound allows for timer slack around the one-second delay.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_TRUE(is_up("wg-server"));
  EXPECT_EQ(tools_.calls("wireguard.exe"), (std::vector<std::vector<std::string>>{{"/installtunnelservice", conf_.string()}}));
  // Three or more wg calls: the first is_up check followed by repeated polls.
  EXPECT_GE(tools_.calls("wg").size(), 3u);  // polled
}

TEST_F(WindowsTunnelTest, UpReportsAFailedInstallation) {
  tools_.add("wireguard.exe", "echo 'Error: Access is denied.' >&2; exit 1");
  try {
    up(conf_, "wg-server");
    ADD_FAILURE() << "no error";
  } catch (const TunnelError& e) {
    EXPECT_EQ(std::string(e.what()), (tools_.dir() / "wireguard.exe").string() + " /installtunnelservice " +
                                         conf_.string() + ": Error: Access is denied.");
  }
}

TEST_F(WindowsTunnelTest, UpGivesUpAfterFifteenSeconds) {
  tools_.add("wireguard.exe", "exit 0");  // installed, but the interface never appears
  auto start = std::chrono::steady_clock::now();
  try {
    up(conf_, "wg-server");
    ADD_FAILURE() << "no error";
  } catch (const TunnelError& e) {
    // The installer succeeded, but the interface never appeared within the wait.
    EXPECT_STREQ(e.what(), "se agotó la espera de que wg-server levante");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

TEST_F(WindowsTunnelTest, DownWaitsUntilScAnswers1060) {
  tmp_.write("installed", "");
  tools_.add("wireguard.exe", "rm -f '" + installed_ + "'");
  // Linger 2 gives the three sc queries traced in add_sc: exists, exists, 1060.
  add_sc(2);
  log::Capture capture;
  down("wg-server");
  EXPECT_EQ(tools_.calls("wireguard.exe"), (std::vector<std::vector<std::string>>{{"/uninstalltunnelservice", "wg-server"}}));
  auto sc = tools_.calls("sc");
  ASSERT_EQ(sc.size(), 3u);  // exists, exists (marked for deletion), 1060
  // Every query names the service WireGuardTunnel$ followed by the interface name.
  for (const auto& call : sc) EXPECT_EQ(call, (std::vector<std::string>{"query", "WireGuardTunnel$wg-server"}));
  EXPECT_FALSE(capture.contains(log::Level::Warning, "se agotó"));
}

TEST_F(WindowsTunnelTest, RestartInstallsOnlyOnceTheOldServiceIsGone) {
  tmp_.write("installed", "");
  tools_.add("wireguard.exe",
             "echo \"wireguard $1\" >> '" + order_.string() + "'\n"
             "if [ \"$1\" = /uninstalltunnelservice ]; then rm -f '" + installed_ + "'; else touch '" + installed_ + "'; fi");
  tools_.add("wg", "[ -e '" + installed_ + "' ] && exit 0; exit 1");
  // With linger 3, queries see n = 0, 1 and 2 as existing and n = 3 as gone, so four sc calls come
  // before install; installing earlier would collide with the service still being deleted.
  add_sc(3);
  restart(conf_, "wg-server");
  EXPECT_EQ(names_called_in_order(),
            (std::vector<std::string>{"wireguard /uninstalltunnelservice", "sc", "sc", "sc", "sc",
                                      "wireguard /installtunnelservice"}));
}

TEST_F(WindowsTunnelTest, DownWithoutWireGuardDoesNothing) {
  only_stand_ins();
  add_sc(0);
  EXPECT_NO_THROW(down("wg-server"));
  // Without wireguard.exe on PATH, down returns without ever querying sc.
  EXPECT_TRUE(tools_.calls("sc").empty());
}

// ---- Waiting -------------------------------------------------------------------------------

TEST_F(TunnelTest, WaitForKeepsTryingAConditionThatThrowsUntilTheDeadline) {
  int evaluations = 0;
  auto throwing = [&]() -> bool {
    ++evaluations;
    throw std::runtime_error("not yet");
  };
  log::Capture capture;
  auto start = std::chrono::steady_clock::now();
  // An exception from the condition counts as not yet. With the last argument true, the deadline
  // logs a warning and returns; without it, a TunnelError is thrown.
  EXPECT_NO_THROW(_wait_for(throwing, 1.2, "algo", true));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1200));
  // The condition was tried repeatedly up to the deadline, not once.
  EXPECT_GE(evaluations, 3);
  EXPECT_TRUE(capture.contains(log::Level::Warning, "se agotó la espera de algo; se continúa"));

  try {
    _wait_for(throwing, 0.6, "lo otro");
    ADD_FAILURE() << "no error";
  } catch (const TunnelError& e) {
    EXPECT_STREQ(e.what(), "se agotó la espera de lo otro");
  }
}

TEST_F(TunnelTest, WaitForReturnsAsSoonAsTheConditionHolds) {
  int evaluations = 0;
  auto start = std::chrono::steady_clock::now();
  // The second evaluation is true, so it returns right then, long before the 10 s limit.
  _wait_for([&] { return ++evaluations == 2; }, 10, "algo");
  EXPECT_EQ(evaluations, 2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace zelto::wireguard::tunnel
