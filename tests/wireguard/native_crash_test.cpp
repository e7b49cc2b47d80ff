// A crash placed after each change that add_client and remove_client make (the operation runs in
// a helper process that kills itself there), and a file system that refuses chmod. A retried
// removal always finishes, and no removed client stays admitted on the running interface.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>

#include "common/process.h"
#include "common/text.h"
#include "native_fixture.h"
#include "wireguard/native.h"

namespace zelto::wireguard {
namespace {

using namespace zelto::wireguard::testing;
using zelto::testing::ScopedEnv;
using zelto::testing::slurp;
using zelto::testing::StandInTools;
using zelto::testing::TempDir;

RunResult helper(const ServerFolder& folder, const std::string& op, const std::string& name, int crash_after,
                 bool no_chmod = false) {
  std::vector<std::string> argv{NATIVE_STEP_HELPER, folder.server.string(), folder.clients.string(), op, name,
                                std::to_string(crash_after)};
  if (no_chmod) argv.push_back("no-chmod");
  return run_process(argv);
}

class NativeCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/wg")) GTEST_SKIP() << "wireguard-tools not installed";
    tools.add("wg", kFakeWg);
  }
  // A running server with the bystander "b" and, unless said otherwise, the client "a".
  void fresh(bool with_a = true) {
    fs::remove_all(folder.clients);
    folder.write_server();
    state.write("up", "");
    state.write("peers", "");
    NativeBackend backend(folder.settings());
    if (with_a) a_key = backend.add_client("a").public_key;
    b_key = backend.add_client("b").public_key;
  }
  std::vector<std::string> live_keys() {
    std::vector<std::string> keys;
    for (const auto& line : split_lines(slurp(state / "peers")))
      if (!line.empty()) keys.push_back(line.substr(0, line.find('\t')));
    return keys;
  }
  bool live(const std::string& key) {
    auto keys = live_keys();
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  }
  bool in_server(const std::string& name) { return parse(slurp(folder.server)).find_peer(name) != nullptr; }
  bool registered(const std::string& name) {
    auto path = folder.clients / "clients.json";
    return fs::exists(path) && nlohmann::json::parse(slurp(path)).contains(name);
  }
  bool has_file(const std::string& name) { return fs::exists(folder.client_file(name)); }
  void expect_bystander_intact(NativeBackend& backend) {
    EXPECT_TRUE(in_server("b"));
    EXPECT_TRUE(live(b_key));
    EXPECT_TRUE(registered("b"));
    EXPECT_TRUE(backend.conf_hace_pareja("b"));
  }

  TempDir state;
  ScopedEnv state_env{"FAKE_WG_STATE", state.path().string()};
  StandInTools tools;
  ServerFolder folder;
  std::string a_key, b_key;
};

TEST_F(NativeCrash, RemovalCutShortAnywhereIsFinishedByTheRetry) {
  int crash = 1;
  for (;; ++crash) {
    SCOPED_TRACE("crash after step " + std::to_string(crash));
    fresh();
    ASSERT_TRUE(live(a_key));
    RunResult r = helper(folder, "remove", "a", crash);
    if (r.code == 0) break;
    ASSERT_EQ(r.code, 128 + SIGKILL) << r.err;

    // Admitted live only while the server file still names it.
    if (!in_server("a")) {
      EXPECT_FALSE(live(a_key)) << r.err;
    }
    bool leftovers = in_server("a") || registered("a") || has_file("a") || live(a_key);
    NativeBackend backend(folder.settings());
    EXPECT_EQ(backend.remove_client("a"), leftovers) << r.err;
    EXPECT_FALSE(in_server("a"));
    EXPECT_FALSE(live(a_key));
    EXPECT_FALSE(has_file("a"));
    EXPECT_FALSE(registered("a"));
    expect_bystander_intact(backend);
  }
  EXPECT_GE(crash, 5) << "the removal has four steps to crash after";
}

TEST_F(NativeCrash, AddCutShortAnywhereIsUndoneByARemoval) {
  int crash = 1;
  for (;; ++crash) {
    SCOPED_TRACE("crash after step " + std::to_string(crash));
    fresh(false);
    RunResult r = helper(folder, "add", "a", crash);
    if (r.code == 0) break;
    ASSERT_EQ(r.code, 128 + SIGKILL) << r.err;

    NativeBackend backend(folder.settings());
    EXPECT_EQ(backend.remove_client("a"), in_server("a") || registered("a")) << r.err;
    EXPECT_FALSE(in_server("a"));
    EXPECT_FALSE(has_file("a"));
    EXPECT_FALSE(registered("a"));
    EXPECT_EQ(live_keys(), std::vector<std::string>{b_key}) << "only the bystander is admitted";
    expect_bystander_intact(backend);
    // And the name can be given out again.
    backend.add_client("a");
    EXPECT_TRUE(backend.conf_hace_pareja("a"));
  }
  EXPECT_GE(crash, 5) << "adding has four steps to crash after";
}

// A retry finds no peer but a registry entry without a key: a stray, nothing of ours to finish.
TEST_F(NativeCrash, RetryWithoutARegisteredKeyTouchesNothing) {
  fresh();
  folder.dir.write("clients/stray.conf", "x");
  auto reg = nlohmann::json::parse(slurp(folder.clients / "clients.json"));
  reg["stray"] = {{"address", "10.8.0.9"}};
  // A registered key that another peer of the server file holds is no removal of ours either.
  reg["other"] = {{"public_key", b_key}};
  folder.dir.write("clients/clients.json", reg.dump(2));
  NativeBackend backend(folder.settings());
  EXPECT_FALSE(backend.remove_client("stray"));
  EXPECT_FALSE(backend.remove_client("other"));
  EXPECT_TRUE(has_file("stray"));
  EXPECT_TRUE(registered("stray"));
  EXPECT_TRUE(registered("other"));
  expect_bystander_intact(backend);
}

// A file system that refuses chmod: the files are created with their final mode, so adding and
// removing go on with a warning.
TEST(NativeNoChmod, ClientsAreAddedAndRemovedWithAWarning) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  ServerFolder folder;
  folder.write_server();
  RunResult added = helper(folder, "add", "a", 0, true);
  if (added.code == 3) GTEST_SKIP() << "seccomp filters unavailable: " << added.err;
  ASSERT_EQ(added.code, 0) << added.err;
  EXPECT_NE(added.err.find("no se pudieron ajustar los permisos de "), std::string::npos) << added.err;
  for (const auto& p : {folder.server, folder.client_file("a"), folder.clients / "clients.json"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 077, 0u) << p << " is readable by others";
  }
  RunResult removed = helper(folder, "remove", "a", 0, true);
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_FALSE(fs::exists(folder.client_file("a")));
}

}  // namespace
}  // namespace zelto::wireguard
