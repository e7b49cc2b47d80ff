// Creation and deletion of the headless server file in a temporary root.
#include "wireguard/servidor_linux.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "common/platform.h"
#include "common/text.h"
#include "support/bed.h"
#include "wireguard/native.h"

namespace zelto::wireguard {
namespace {

using zelto::testing::slurp;
using zelto::testing::StandInTools;
using zelto::testing::TempDir;

// Builds the settings for one case. server_conf is left out when it is empty so that the backend's
// default applies. The interface defaults to wg0.
Settings make_settings(const std::string& backend, const std::string& server_conf, const fs::path& data_dir,
                       const std::string& interface = "wg0") {
  YAML::Node data;
  data["data_dir"] = data_dir.string();
  data["wireguard"]["backend"] = backend;
  data["wireguard"]["interface"] = interface;
  if (!server_conf.empty()) data["wireguard"]["server_conf"] = server_conf;
  return Settings(data);
}

class ServidorLinuxTest : public ::testing::Test {
 protected:
  // set_platform changes a global, so it is restored after every test; NothingOutsideNativeLinux
  // switches it to other systems.
  void TearDown() override { set_platform(Platform::Linux); }
  fs::path conf() const { return tmp_ / "etc" / "wireguard" / "wg0.conf"; }
  fs::path note() const { return tmp_ / "data" / NOTA_CREADO; }
  // A native backend whose server file is inside the temporary root.
  Settings native() const { return make_settings("native", conf().string(), tmp_ / "data"); }
  TempDir tmp_;
};

TEST(ServidorContent, DefaultNetwork) {
  // %i is wg-quick's interface placeholder. PostDown deletes (-D) exactly the rules that PostUp
  // appends (-A).
  EXPECT_EQ(contenido_servidor("KEY=", 51820),
            "[Interface]\n"
            "PrivateKey = KEY=\n"
            "Address = 10.8.0.1/24\n"
            "ListenPort = 51820\n"
            "PostUp = sysctl -q -w net.ipv4.ip_forward=1; iptables -t nat -A POSTROUTING -s 10.8.0.0/24 ! -d "
            "10.8.0.0/24 -j MASQUERADE; iptables -A FORWARD -i %i -j ACCEPT; iptables -A FORWARD -o %i -j ACCEPT\n"
            "PostDown = iptables -t nat -D POSTROUTING -s 10.8.0.0/24 ! -d 10.8.0.0/24 -j MASQUERADE; iptables -D "
            "FORWARD -i %i -j ACCEPT; iptables -D FORWARD -o %i -j ACCEPT\n");
}

TEST(ServidorContent, OtherNetworkIsMaskedToItsPrefix) {
  std::string text = contenido_servidor("K", 4000, "172.20.5.9/16");
  EXPECT_NE(text.find("Address = 172.20.5.9/16\n"), std::string::npos);
  EXPECT_NE(text.find("-A POSTROUTING -s 172.20.0.0/16 ! -d 172.20.0.0/16 -j MASQUERADE"), std::string::npos);
  EXPECT_NE(text.find("-D POSTROUTING -s 172.20.0.0/16 ! -d 172.20.0.0/16 -j MASQUERADE"), std::string::npos);
  EXPECT_ANY_THROW(contenido_servidor("K", 1, "not-a-network"));
}

TEST_F(ServidorLinuxTest, FreshCreationWritesAPrivateFileAndTheNote) {
  ::mode_t old = ::umask(0);  // the mode must come from the creation itself, not from the umask
  // A umask of 0 cannot narrow the mode, so the 0600 checked below must come from the file
  // creation itself.
  auto lines = crear_servidor_si_falta(native(), 51820);
  ::umask(old);
  EXPECT_EQ(lines, (std::vector<std::string>{"Servidor WireGuard creado en " + conf().string() +
                                             " (red 10.8.0.0/24, puerto 51820/udp)."}));
  struct stat st {};
  ASSERT_EQ(::stat(conf().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto file = split_lines(slurp(conf()));
  ASSERT_GE(file.size(), 6u);
  EXPECT_EQ(file[3], "ListenPort = 51820");
  ASSERT_TRUE(starts_with(file[1], "PrivateKey = "));
  // 13 is the length of "PrivateKey = ". A WireGuard key is 32 bytes in base64, which is 44
  // characters.
  const std::string key = file[1].substr(13);
  EXPECT_EQ(key.size(), 44u);
  EXPECT_EQ(slurp(conf()), contenido_servidor(key, 51820));
  EXPECT_EQ(slurp(note()), conf().string());  // no line feed
  ASSERT_EQ(::stat(conf().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // the folder we made for the key
}

TEST_F(ServidorLinuxTest, AnExistingServerIsLeftAlone) {
  fs::create_directories(conf().parent_path());
  // A hand-made file with mode 0640 must stay byte for byte. Without a note, a later deletion will
  // not touch it either.
  tmp_.write("etc/wireguard/wg0.conf", "[Interface]\n# tuned by hand\n", 0640);
  auto lines = crear_servidor_si_falta(native(), 51820);
  EXPECT_EQ(lines, (std::vector<std::string>{"Servidor WireGuard: se usa el que ya hay en " + conf().string() + "."}));
  EXPECT_EQ(slurp(conf()), "[Interface]\n# tuned by hand\n");
  EXPECT_FALSE(fs::exists(note()));
}

TEST_F(ServidorLinuxTest, CreationIsExclusive) {
  // The file appears while the key is being made (another setup racing us): it must not be overwritten.
  StandInTools tools;
  tools.add("wg", "mkdir -p '" + conf().parent_path().string() + "'; printf 'theirs' > '" + conf().string() +
                      "'; echo 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='");
  // Creation fails with system_error instead of replacing the file that appeared meanwhile, and no
  // note claims that file.
  EXPECT_THROW(crear_servidor_si_falta(native(), 51820), std::system_error);
  EXPECT_EQ(slurp(conf()), "theirs");
  EXPECT_FALSE(fs::exists(note()));
}

TEST_F(ServidorLinuxTest, AFailedKeyWritesNothing) {
  StandInTools tools;
  // Key generation fails, so nothing may exist afterward: not the file, the note, the wireguard
  // folder or the data folder.
  tools.add("wg", "echo 'wg: out of entropy' >&2; exit 1");
  EXPECT_ANY_THROW(crear_servidor_si_falta(native(), 51820));
  EXPECT_FALSE(fs::exists(conf()));
  EXPECT_FALSE(fs::exists(note()));
  EXPECT_FALSE(fs::exists(conf().parent_path())) << "the key comes before any folder";
  EXPECT_FALSE(fs::exists(tmp_ / "data"));
}

// A crash while the server file is being written (here: the file size limit kills the process
// at its first bytes) must not leave a server file that a later run would take for ours.
TEST_F(ServidorLinuxTest, ACrashWhileWritingLeavesNoServerFile) {
  // The crash happens in a forked child, so the signal does not kill the test process.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Core dumps are turned off so the killed child leaves no core file.
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    // Writes past 40 bytes raise SIGXFSZ, and the server text is longer than that. The default
    // action of that signal ends the child.
    rlimit small{40, 40};
    ::setrlimit(RLIMIT_FSIZE, &small);
    try {
      crear_servidor_si_falta(native(), 51820);
    } catch (...) {
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Only death by SIGXFSZ proves that the write was cut off; a normal exit would mean the crash
  // never happened.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "status " << status;
  EXPECT_FALSE(fs::exists(conf()));

  // The next run creates the file whole and leaves nothing of the crashed one behind.
  auto lines = crear_servidor_si_falta(native(), 51820);
  EXPECT_TRUE(starts_with(lines.at(0), "Servidor WireGuard creado en "));
  auto file = split_lines(slurp(conf()));
  ASSERT_GE(file.size(), 2u);
  EXPECT_EQ(slurp(conf()), contenido_servidor(file[1].substr(13), 51820));
  // The folder holds the server file and nothing else, so no partial file from the crashed run
  // remains.
  for (const auto& e : fs::directory_iterator(conf().parent_path()))
    EXPECT_EQ(e.path(), conf()) << "left behind: " << e.path();
}

TEST_F(ServidorLinuxTest, AnUnwritableDataFolderOnlyLosesTheNote) {
  tmp_.write("blocked", "a file where the data folder should be");
  // The data folder sits under a regular file, so the note cannot be written.
  auto settings = make_settings("native", conf().string(), tmp_ / "blocked" / "data");
  auto lines = crear_servidor_si_falta(settings, 51821);
  // The server is still created, and the lost note adds no second line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(starts_with(lines[0], "Servidor WireGuard creado en "));
  EXPECT_TRUE(fs::exists(conf()));
}

TEST_F(ServidorLinuxTest, NothingOutsideNativeLinux) {
  struct Case {
    Platform platform;
    std::string backend;
  };
  // Each case is either a native backend on a system other than Linux, or Linux with a backend
  // other than native.
  for (const Case& c : {Case{Platform::Windows, "native"}, Case{Platform::MacOS, "native"}, Case{Platform::Linux, "pivpn"}}) {
    set_platform(c.platform);
    auto settings = make_settings(c.backend, conf().string(), tmp_ / "data");
    EXPECT_FALSE(es_linux_nativo(settings));
    // Nothing is created and no unit is given, even for the standard /etc/wireguard path.
    EXPECT_TRUE(crear_servidor_si_falta(settings, 51820).empty());
    EXPECT_EQ(unidad_tunel(make_settings(c.backend, "/etc/wireguard/wg0.conf", tmp_ / "data")), std::nullopt);
  }
  EXPECT_FALSE(fs::exists(conf()));
  EXPECT_FALSE(fs::exists(tmp_ / "data"));
}

TEST_F(ServidorLinuxTest, TheUnitExistsOnlyForEtcWireguardInterfaceConf) {
  struct Case {
    std::string interface, server_conf;
    std::optional<std::string> unit;
  };
  for (const Case& c : std::vector<Case>{
           {"wg0", "", "wg-quick@wg0"},  // the default path
           {"wg1", "/etc/wireguard/wg1.conf", "wg-quick@wg1"},
           {"wg0", "/srv/wg/wg0.conf", std::nullopt},
           {"wg0", "/etc/wireguard/server.conf", std::nullopt},
           {"wg0", "/etc/wireguard/../wireguard/wg0.conf", std::nullopt},  // as written, not resolved
           {"wg0", "/etc/wireguard/sub/wg0.conf", std::nullopt},
       }) {
    SCOPED_TRACE(c.server_conf);
    EXPECT_EQ(unidad_tunel(make_settings("native", c.server_conf, tmp_ / "data", c.interface)), c.unit);
  }
}

TEST_F(ServidorLinuxTest, CreatedOutsideEtcWireguardHasNoUnit) {
  // A server file created elsewhere is real, but it still gets no unit.
  auto settings = make_settings("native", (tmp_ / "srv" / "wg" / "wg0.conf").string(), tmp_ / "data");
  crear_servidor_si_falta(settings, 51820);
  EXPECT_TRUE(fs::exists(tmp_ / "srv" / "wg" / "wg0.conf"));
  EXPECT_EQ(unidad_tunel(settings), std::nullopt);
}

TEST_F(ServidorLinuxTest, DeletedOnlyWhenTheNoteNamesIt) {
  crear_servidor_si_falta(native(), 51820);
  struct Case {
    std::optional<std::string> note;  // absent: no note
    bool deleted;
  };
  // The file is deleted only when the note, with surrounding spaces and newlines trimmed, equals
  // the server path. The last case deletes it, and the earlier cases must leave it in place.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, false},
           {"/etc/wireguard/wg0.conf", false},
           {conf().string() + ".old", false},
           {"  " + conf().string() + "\n", true},
       }) {
    SCOPED_TRACE(c.note.value_or("(no note)"));
    // The note is cleared before each case so that an earlier case cannot leak into the next.
    fs::remove(note());
    if (c.note) tmp_.write("data/" + NOTA_CREADO, *c.note);
    { NativeBackend(native()).lock_files(); }  // the backend leaves its lock file beside the server
    EXPECT_EQ(borrar_servidor_si_es_nuestro(native()), c.deleted);
    EXPECT_EQ(fs::exists(conf()), !c.deleted);
    // The lock file beside the server, the server path plus ".lock", is kept or removed together
    // with the server file.
    EXPECT_EQ(fs::exists(conf().string() + ".lock"), !c.deleted) << "the lock goes with the file it guards";
  }
  // The note stays, the file is gone: nothing more to delete.
  EXPECT_FALSE(borrar_servidor_si_es_nuestro(native()));
}

}  // namespace
}  // namespace zelto::wireguard
