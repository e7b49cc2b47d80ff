/*
 * Checks the logger's two output styles and its in-memory capture. stderr_of forks a child whose
 * error stream is a pipe, so configure() and the four log calls touch only that child, and the
 * parent reads back exactly what was written. The child leaves with _exit, so none of the parent's
 * test state runs a second time.
 */
#include "common/log.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include "support/bed.h"

using namespace zelto;

namespace {
// What a child process writes to its error stream after configuring the logger.
std::string stderr_of(log::Style style, bool debug) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 2);
    log::configure(style, debug);
    log::debug("oculto {}", 1);
    log::info("hola {}", "mundo");
    log::warning("cuidado");
    log::error("fallo: {}", 42);
    ::_exit(0);
  }
  ::close(fds[1]);
  // Reading stops at end of file. That comes once the child exits, because the parent has already
  // closed its own write end.
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return out;
}
}  // namespace

TEST(Log, ServiceLinesCarryDateTimeMillisecondsAndLevel) {
  std::string out = stderr_of(log::Style::Service, false);
  std::regex line(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} (INFO|WARNING|ERROR) .*)");
  std::istringstream in(out);
  std::vector<std::string> got;
  for (std::string l; std::getline(in, l);) {
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    // The prefix "YYYY-MM-DD HH:MM:SS,mmm " is 10+1+8+4+1 = 24 characters, so substr(24) leaves
    // only the level and the message.
    got.push_back(l.substr(24));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"INFO hola mundo", "WARNING cuidado", "ERROR fallo: 42"}));
}

TEST(Log, SetupLinesAreLevelAndMessageAndDebugCanBeShown) {
  // Without debug the DEBUG line is dropped. With debug it is printed first, in call order.
  EXPECT_EQ(stderr_of(log::Style::Setup, false), "INFO hola mundo\nWARNING cuidado\nERROR fallo: 42\n");
  EXPECT_EQ(stderr_of(log::Style::Setup, true), "DEBUG oculto 1\nINFO hola mundo\nWARNING cuidado\nERROR fallo: 42\n");
}

TEST(Log, CaptureSeesEveryLevelWhileItLives) {
  {
    log::Capture cap;
    log::debug("d {}", 1);
    log::warning("w");
    EXPECT_TRUE(cap.contains(log::Level::Debug, "d 1"));
    EXPECT_TRUE(cap.contains(log::Level::Warning, "w"));
    EXPECT_FALSE(cap.contains(log::Level::Error, "w"));
    EXPECT_EQ(cap.text(), "DEBUG d 1\nWARNING w\n");
  }
  // A new capture starts empty, so records from the first capture's lifetime are not carried over.
  log::Capture later;
  EXPECT_TRUE(later.entries().empty());
}
