// The password prompt and the confirmation on a real terminal: zelto-setup runs on the slave
// side of a pseudo-terminal, as over SSH, and the test types on the master side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

#include "setup_fixture.h"

namespace zelto {
namespace {

using namespace zelto::testing;

class OnTerminal : public SetupProgram {
 protected:
  // Starts zelto-setup on a new pseudo-terminal; no password option and no ZELTO_PASSWORD.
  void start(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {ZELTO_AGENT_EXE, "zelto-setup", "--config", config_path().string(),
                                     "-e", "ana@example.com", "--no-relay"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      unsetenv("ZELTO_PASSWORD");
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    // Held open by the test, so the terminal's settings can be read even after the child ends.
    slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
  }
  ~OnTerminal() override {
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }
  // Reads what the terminal shows for up to `ms` milliseconds; false when nothing more came.
  bool read_some(int ms) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char buf[512];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) return false;
    screen.append(buf, size_t(n));
    return true;
  }
  // Reads until `text` appears (true) or 30 s pass.
  bool wait_for(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (screen.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      read_some(200);
    }
    return true;
  }
  void type(const std::string& text) { ASSERT_EQ(write(master, text.data(), text.size()), ssize_t(text.size())); }
  bool echo_on() const {
    termios t{};
    EXPECT_EQ(tcgetattr(slave, &t), 0);
    return (t.c_lflag & ECHO) != 0;
  }
  // The child's wait status once it has ended (killed after 60 s), with all it showed read.
  int wait_exit() {
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) kill(pid, SIGKILL);
      read_some(100);
    }
    while (read_some(50)) {
    }
    pid = -1;
    return status;
  }

  pid_t pid = -1;
  int master = -1;
  int slave = -1;
  std::string screen;
};

TEST_F(OnTerminal, PasswordIsNotEchoedAndSiConfirms) {
  rest.scenario(nlohmann::json::object());
  start();
  ASSERT_TRUE(wait_for("Contrasena de Zelto: ")) << screen;
  EXPECT_FALSE(echo_on());
  type(GOOD_PASSWORD + "\n");
  ASSERT_TRUE(wait_for("Registrar ESTE equipo como tu servidor Zelto? [s/N]: ")) << screen;
  EXPECT_TRUE(echo_on());
  type("Sí\n");
  int status = wait_exit();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << screen;
  EXPECT_EQ(screen.find(GOOD_PASSWORD), std::string::npos) << screen;
  EXPECT_NE(screen.find("Sesion iniciada como ana@example.com."), std::string::npos) << screen;
  EXPECT_NE(screen.find("Sí"), std::string::npos);  // the answer itself is echoed
  EXPECT_TRUE(fs::exists(agent()));
}

TEST_F(OnTerminal, EmptyAnswerIsNo) {
  rest.scenario(nlohmann::json::object());
  start();
  ASSERT_TRUE(wait_for("Contrasena de Zelto: ")) << screen;
  type(GOOD_PASSWORD + "\n");
  ASSERT_TRUE(wait_for("[s/N]: ")) << screen;
  type("\n");
  int status = wait_exit();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_FALSE(fs::exists(agent()));
}

TEST_F(OnTerminal, EchoComesBackWhenInterrupted) {
  struct Case {
    const char* name;
    int signal;
    bool by_keyboard;  // Ctrl+C typed on the terminal, else the signal sent to the process
  };
  for (const auto& tc : std::vector<Case>{{"Ctrl+C", SIGINT, true}, {"SIGTERM", SIGTERM, false}, {"SIGHUP", SIGHUP, false}}) {
    SCOPED_TRACE(tc.name);
    screen.clear();
    start();
    ASSERT_TRUE(wait_for("Contrasena de Zelto: ")) << screen;
    ASSERT_FALSE(echo_on());
    type("medio");
    if (tc.by_keyboard) type("\x03");
    else kill(pid, tc.signal);
    int status = wait_exit();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == tc.signal) << status;
    EXPECT_TRUE(echo_on());
    EXPECT_EQ(screen.find("medio"), std::string::npos);
    EXPECT_TRUE(rest.requests().empty());
    close(master);
    close(slave);
    master = slave = -1;
  }
}

}  // namespace
}  // namespace zelto
