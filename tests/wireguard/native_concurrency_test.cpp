// Several threads of one instance and a second process change the same server at once;
// afterwards the server file, the client files and the registry must agree.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "common/process.h"
#include "native_fixture.h"
#include "wireguard/native.h"

namespace zelto::wireguard {
namespace {

using namespace zelto::wireguard::testing;
using zelto::testing::ScopedEnv;
using zelto::testing::slurp;
using zelto::testing::StandInTools;
using zelto::testing::TempDir;

// A running interface that knows every peer of the server file (less those taken out with
// `wg set ... remove`), each with a fresh handshake: every status read has something to write
// into the registry, at the same time as the writers.
std::string running_wg(const fs::path& server, const fs::path& state) {
  // Keeps its state in files under S. `show <if> dump` prints an interface line, then one row per
  // PublicKey in the server file, dated now, leaving out keys in the removed list. touch makes
  // sure that list exists before grep reads it. `set <if> peer <key> remove` appends the key ($4)
  // to the list. genkey and pubkey go to /usr/bin/wg so the keys are real.
  return R"SH(
S=')SH" + state.string() + R"SH('
case "$1" in
  genkey|pubkey) exec /usr/bin/wg "$@" ;;
  show)
    if [ "$3" = dump ]; then
      printf 'c2VydmVy\tcHVi\t51820\toff\n'
      touch "$S/removed"
      awk -F' = ' -v t="$(date +%s)" '/^PublicKey/{print $2"\t(none)\t(none)\t(none)\t"t"\t0\t0\toff"}' ')SH" +
         server.string() + R"SH(' | grep -v -F -f "$S/removed"
    fi
    exit 0 ;;
  set)
    [ "$5" = remove ] && echo "$4" >> "$S/removed"
    exit 0 ;;
  *) exit 0 ;;
esac
)SH";
}

// Three threads each add 12 clients and remove the even-indexed one just before after adding each
// odd one. Meanwhile a second process adds 20 and a reader polls the status. Afterwards the listed
// names, registry keys, client files and server peers must all be the same set.
TEST(NativeConcurrency, ThreadsAndASecondProcessLoseNothing) {
  if (!fs::exists("/usr/bin/wg")) GTEST_SKIP() << "wireguard-tools not installed";
  ServerFolder folder;
  folder.write_server();
  TempDir state;
  StandInTools tools;
  tools.add("wg", running_wg(folder.server, state.path()));
  NativeBackend backend(folder.settings());

  constexpr int kThreads = 3, kPerThread = 12, kOther = 20;
  // Set only after every writer thread and the second process have finished, so the reader keeps
  // polling the whole time they run.
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  RunResult other;
  std::thread other_process([&] {
    other = run_process({NATIVE_ADD_HELPER, folder.server.string(), folder.clients.string(), "proc", std::to_string(kOther)});
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      try {
        for (int i = 0; i < kPerThread; ++i) {
          backend.add_client("t" + std::to_string(t) + "-" + std::to_string(i));
          if (i % 2 == 1) backend.remove_client("t" + std::to_string(t) + "-" + std::to_string(i - 1));
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        ++failures;
      }
    });
  }
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done) {
      backend.list_clients();
      // Counts only polls that saw at least one row, showing that the status reads overlapped the
      // writers.
      if (!backend.connected_clients().rows.empty()) ++reads;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // leave the writers some room
    }
  });
  for (auto& w : workers) w.join();
  other_process.join();
  done = true;
  reader.join();
  ASSERT_EQ(failures, 0);
  EXPECT_GT(reads, 0) << "the status reads never saw the running interface";
  ASSERT_EQ(other.code, 0) << other.err;

  std::set<std::string> expected;
  for (int i = 0; i < kOther; ++i) expected.insert("proc" + std::to_string(i));
  // Survivors are the odd indices 1, 3, …, 11, six per thread, so 18 thread names plus 20 from the
  // helper make 38.
  for (int t = 0; t < kThreads; ++t)
    for (int i = 1; i < kPerThread; i += 2) expected.insert("t" + std::to_string(t) + "-" + std::to_string(i));

  auto listed = backend.list_clients();
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), expected);
  EXPECT_EQ(listed.size(), expected.size()) << "a name twice";

  auto registry = nlohmann::json::parse(slurp(folder.clients / "clients.json"));
  std::set<std::string> registered;
  for (auto it = registry.begin(); it != registry.end(); ++it) registered.insert(it.key());
  EXPECT_EQ(registered, expected);

  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(folder.clients))
    if (e.path().extension() == ".conf") files.insert(e.path().stem().string());
  EXPECT_EQ(files, expected);

  std::set<std::string> addresses;
  WGConfig server = parse(slurp(folder.server));
  // Each server peer's AllowedIPs must be unique and equal to its registry address plus /32, and
  // its client file must still pair with it.
  for (const auto& peer : server.peers) {
    std::string allowed = peer.get("AllowedIPs", "");
    EXPECT_TRUE(addresses.insert(allowed).second) << "address given twice: " << allowed;
    EXPECT_EQ(registry[*peer.name]["address"].get<std::string>() + "/32", allowed);
    EXPECT_TRUE(backend.conf_hace_pareja(*peer.name)) << *peer.name;
  }
}

}  // namespace
}  // namespace zelto::wireguard
