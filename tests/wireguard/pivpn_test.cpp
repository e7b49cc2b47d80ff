// PiVPN backend against stand-in `sudo` and `pivpn` on a temporary PATH.
#include "wireguard/pivpn.h"

#include <chrono>
#include <ctime>
#include <functional>

#include "common/text.h"
#include "support/bed.h"

namespace zelto::wireguard {
namespace {

using zelto::testing::ScopedEnv;
using zelto::testing::slurp;
using zelto::testing::StandInTools;
using zelto::testing::TempDir;

// Gets today's local date moved by `days`, as YYYY-MM-DD. It sets the day field out of range and
// lets mktime carry it into the right month and year. For example, day 25 plus 30 in a 31-day
// month becomes day 24 of the next month. The hour is set to noon and tm_isdst to -1 so that a
// daylight-saving shift cannot move the result across midnight.
std::string date_in(int days) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  tm.tm_mday += days;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  // The return value is ignored; the call is made only because it normalizes `tm` in place.
  std::mktime(&tm);
  // Ten characters plus the terminator fit in 16 bytes.
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

class PiVPNTest : public ::testing::Test {
 protected:
  PiVPNTest() {
    YAML::Node data;
    data["wireguard"]["backend"] = "pivpn";
    data["wireguard"]["interface"] = "wg0";
    data["wireguard"]["configs_dir"] = (tmp_ / "orangepi" / "configs").string();
    settings_ = Settings(data);
    fs::create_directories(tmp_ / "orangepi" / "configs");
    // sudo runs what it is given, as the real one does for an allowed user.
    tools_.add("sudo", "exec \"$@\"");
    // The default pivpn succeeds silently. Tests replace it by calling add again with the same
    // name, and the later script is the one that runs.
    tools_.add("pivpn", "exit 0");
  }
  fs::path home() const { return tmp_ / "orangepi"; }

  TempDir tmp_;
  StandInTools tools_;
  Settings settings_;
};

TEST_F(PiVPNTest, AddClientWritesTheHandOffFilesBeforeRunningPivpn) {
  // The stand-in keeps what it found in the hand-off files when it ran.
  const std::string seen = (tmp_ / "seen").string();
  tools_.add("pivpn", "cat '" + (home() / "name").string() + "' '" + (home() / "days").string() + "' > '" + seen + "'");
  PiVPNBackend backend(settings_);
  EXPECT_EQ(backend.name(), "pivpn");
  EXPECT_EQ(backend.home(), home());

  ClientRecord r = backend.add_client("movil", 30);
  EXPECT_EQ(slurp(seen), "movil\n30\n");
  // There is exactly one sudo call and it does not carry the client name. The name reaches pivpn
  // only through the hand-off files.
  EXPECT_EQ(tools_.calls("sudo"), (std::vector<std::vector<std::string>>{{"pivpn", "wg", "add"}}));
  EXPECT_EQ(r.name, "movil");
  EXPECT_EQ(r.created, date_in(0));
  EXPECT_EQ(r.expires, date_in(30));
  EXPECT_EQ(r.conf_path, home() / "configs" / "movil.conf");
  EXPECT_EQ(r.public_key, "");
  EXPECT_EQ(r.address, "");
  EXPECT_TRUE(r.extra.empty());

  // With zero days the expiry date equals the creation date, and the days file is rewritten as
  // "0\n".
  r = backend.add_client("tablet", 0);
  EXPECT_EQ(r.expires, r.created);
  EXPECT_EQ(slurp(home() / "days"), "0\n");
}

TEST_F(PiVPNTest, NamesThatCouldSteerAPathOrACommandAreRefused) {
  PiVPNBackend backend(settings_);
  // The rejected names cover path traversal, a slash, an empty name, a space, option-like leading
  // dashes, a shell separator and a 65-character name.
  for (const std::string& name : std::vector<std::string>{"../../etc/x", "a/b", "", "a b", "-r", "--help", "movil;reboot", std::string(65, 'a')}) {
    SCOPED_TRACE(name);
    const std::string message = "Nombre de cliente no valido: '" + name + "'";
    // Each lambda captures `name` by reference and is rebuilt on every pass of the outer loop.
    for (auto op : std::vector<std::function<void()>>{[&] { backend.add_client(name, 30); },
                                                     [&] { backend.remove_client(name); },
                                                     [&] { backend.client_conf_path(name); }}) {
      try {
        op();
        ADD_FAILURE() << "accepted";
      } catch (const WireGuardError& e) {
        EXPECT_EQ(e.what(), message);
      }
    }
  }
  // No hand-off file exists and no sudo call was made, so validation happens before anything is
  // written or run.
  EXPECT_FALSE(fs::exists(home() / "name"));
  EXPECT_TRUE(tools_.calls("sudo").empty());
}

// The error text is "sudo pivpn wg add fallo (status): " followed by stderr, kept byte for byte
// with its spaces. stdout is used only when stderr is empty.
TEST_F(PiVPNTest, AFailingCommandCarriesItsStatusAndOutput) {
  struct Case {
    std::string script, message;
  };
  for (const Case& c : std::vector<Case>{
           {"echo ' stdout ignored'; echo '  ::: no space left  ' >&2; exit 2",
            "sudo pivpn wg add fallo (2):   ::: no space left  \n"},
           {"echo '::: only stdout'; exit 5", "sudo pivpn wg add fallo (5): ::: only stdout\n"},
       }) {
    tools_.add("pivpn", c.script);
    PiVPNBackend backend(settings_);
    try {
      backend.add_client("movil", 30);
      ADD_FAILURE() << "no error";
    } catch (const WireGuardError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_EQ(slurp(home() / "name"), "movil\n");  // nothing is undone
  }
}

TEST_F(PiVPNTest, ACommandThatHangsIsKilledAtTheLimit) {
  // exec makes sleep the process itself, so the timeout has to stop the sleep and not just a
  // shell. The 60-second sleeps far exceed the 30-second bound checked at the end.
  tools_.add("pivpn", "echo '::: Generating keys'; exec sleep 60");
  tools_.add("wg", "exec sleep 60");
  PiVPNBackend backend(settings_);
  EXPECT_EQ(backend.run_timeout, PiVPNBackend::RUN_TIMEOUT);
  // run_timeout is a public field; 300 ms shows up in the message as "0.3 s" with status 124.
  backend.run_timeout = std::chrono::milliseconds(300);
  auto t = std::chrono::steady_clock::now();
  for (auto action : std::vector<std::function<void()>>{[&] { backend.add_client("movil", 30); },
                                                        [&] { backend.remove_client("movil"); }}) {
    try {
      action();
      ADD_FAILURE() << "no error";
    } catch (const WireGuardError& e) {
      EXPECT_TRUE(ends_with(e.what(), " fallo (124): no termino en 0.3 s")) << e.what();
    }
  }
  // Partial output, as for any status; a `wg show` without an answer is an error, not "stopped".
  EXPECT_EQ(backend.connected_clients().raw_text, "::: Generating keys\n");
  EXPECT_THROW(backend.is_running(), WireGuardError);
  // Finishing well under 60 seconds proves that each hung command was killed rather than waited
  // on.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count(), 30.0);
}

TEST_F(PiVPNTest, RemoveClientHandsTheNameToPivpn) {
  // The arguments to pivpn are wg -r -y and the name, so the name is $4. Only "movil" succeeds.
  tools_.add("pivpn", "[ \"$4\" = movil ] && exit 0; echo \"::: $4 does not exist\"; exit 1");
  PiVPNBackend backend(settings_);
  EXPECT_TRUE(backend.remove_client("movil"));
  EXPECT_EQ(tools_.calls("sudo").back(), (std::vector<std::string>{"pivpn", "wg", "-r", "-y", "movil"}));
  try {
    backend.remove_client("ghost");
    ADD_FAILURE() << "no error";
  } catch (const WireGuardError& e) {
    // stderr is empty, so the stdout line from pivpn becomes the message.
    EXPECT_STREQ(e.what(), "sudo pivpn wg -r -y ghost fallo (1): ::: ghost does not exist\n");
  }
}

// configs_dir lies under a regular file, so home is that file and the name hand-off file cannot be
// created.
TEST_F(PiVPNTest, AHandOffFileThatCannotBeWrittenStopsBeforeTheCommand) {
  tmp_.write("blocked", "a file where a folder should be");
  YAML::Node data;
  data["wireguard"]["backend"] = "pivpn";
  data["wireguard"]["configs_dir"] = (tmp_ / "blocked" / "configs").string();
  PiVPNBackend backend{Settings(data)};
  EXPECT_ANY_THROW(backend.add_client("movil", 30));
  EXPECT_TRUE(tools_.calls("sudo").empty());
}

TEST_F(PiVPNTest, ListClientsGivesTheSortedConfBaseNames) {
  PiVPNBackend backend(settings_);
  // Only visible names ending exactly in ".conf" count. The hidden file, the .txt file and the
  // .bak file are skipped.
  for (const char* f : {"a.conf", "c.conf", "b.conf", "notes.txt", ".hidden.conf", "b.conf.bak"})
    tmp_.write(std::string("orangepi/configs/") + f, "");
  EXPECT_EQ(backend.list_clients(), (std::vector<std::string>{"a", "b", "c"}));
  fs::remove_all(home() / "configs");
  // A missing configs folder gives an empty list instead of an error.
  EXPECT_TRUE(backend.list_clients().empty());
}

TEST_F(PiVPNTest, ConnectedClientsIsTheRawTextWhateverTheStatus) {
  PiVPNBackend backend(settings_);
  // The default pivpn prints nothing, which gives empty text and no rows.
  ConnectedClients c = backend.connected_clients();
  EXPECT_EQ(c.raw_text, "");
  EXPECT_TRUE(c.rows.empty());
  const std::string table = "::: Connected Clients List :::\nName  Remote IP  Virtual IP\nmovil 192.0.2.7:5555 10.6.0.2\n";
  // printf '%s' prints the table literally, so its newlines and colons are not treated as a
  // format.
  tools_.add("pivpn", "printf '%s' '" + table + "'; exit 1");
  c = backend.connected_clients();
  EXPECT_EQ(c.raw_text, table);
  EXPECT_EQ(tools_.calls("sudo").back(), (std::vector<std::string>{"pivpn", "wg", "-c"}));
}

TEST_F(PiVPNTest, IsRunningAsksWgWithoutSudo) {
  tools_.add("wg", "[ \"$2\" = wg0 ]");
  PiVPNBackend backend(settings_);
  EXPECT_TRUE(backend.is_running());
  tools_.add("wg", "exit 1");
  EXPECT_FALSE(backend.is_running());
  EXPECT_EQ(tools_.calls("wg").front(), (std::vector<std::string>{"show", "wg0"}));
  EXPECT_TRUE(tools_.calls("sudo").empty());
}

TEST_F(PiVPNTest, AMissingSudoReachesTheCaller) {
  fs::remove(tools_.dir() / "sudo");
  ScopedEnv path("PATH", tools_.dir().string());
  PiVPNBackend backend(settings_);
  EXPECT_THROW(backend.connected_clients(), WireGuardError);
  EXPECT_THROW(backend.remove_client("movil"), WireGuardError);
  EXPECT_THROW(backend.is_running(), WireGuardError);
}

TEST_F(PiVPNTest, HomeIsTheParentOfTheClientsFolderWithOrWithoutASlash) {
  YAML::Node data;
  data["wireguard"]["backend"] = "pivpn";
  data["wireguard"]["configs_dir"] = (tmp_ / "orangepi" / "configs").string() + "/";
  EXPECT_EQ(PiVPNBackend(Settings(data)).home(), home());
  // Without configs_dir, home falls back to /home/orangepi.
  EXPECT_EQ(PiVPNBackend(Settings(YAML::Load("wireguard: {backend: pivpn}"))).home(), "/home/orangepi");
}

TEST_F(PiVPNTest, NoFurtherKnowledge) {
  PiVPNBackend backend(settings_);
  EXPECT_EQ(backend.asegurar_rutas(), 0);
  EXPECT_TRUE(backend.conf_hace_pareja("movil"));
  EXPECT_EQ(backend.interface(), "wg0");
  EXPECT_FALSE(backend.server_conf().has_value());
}

}  // namespace
}  // namespace zelto::wireguard
