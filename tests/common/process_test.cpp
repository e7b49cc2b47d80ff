/*
 * Exercises run_process: how it captures a child's output, error text and exit status, feeds the
 * child input, searches PATH, applies a time-out, and what the child inherits. Each test starts
 * real programs such as sh, bash, printf, cat, ls, grep and ps, then checks the RunResult fields
 * started, code, out, err and timed_out, along with ok(). Some tests put the caller's signal state
 * or descriptors in a given shape while spawning, then restore it afterwards.
 */
#include "common/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "common/text.h"
#include "support/bed.h"

using namespace zelto;
using zelto::testing::StandInTools;
using zelto::testing::TempDir;

TEST(RunProcess, CapturesOutputErrorStatusAndInput) {
  // The shell reads one line from the given input, writes to both streams and exits with 3, so
  // ok() is false even though the program started.
  auto r = run_process({"sh", "-c", "read line; echo \"got:$line\"; echo oops >&2; exit 3"}, {.input = "key\n"});
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, "got:key\n");
  EXPECT_EQ(r.err, "oops\n");
  EXPECT_FALSE(r.ok());
}

TEST(RunProcess, ArgumentsAreNeverInterpretedByAShell) {
  // printf gets each element as its own argument, so the spaces, $(id) and ; reach it literally.
  auto r = run_process({"printf", "%s|", "a b", "$(id)", "; rm -rf /"});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out, "a b|$(id)|; rm -rf /|");
}

TEST(RunProcess, AProgramThatCannotStartCountsAsCodeOne) {
  auto r = run_process({"zelto-no-such-program", "x"});
  EXPECT_FALSE(r.started);
  // A missing program yields started false, code 1 and an error text that names it.
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("zelto-no-such-program"), std::string::npos);

  TempDir dir;
  auto not_exec = dir.write("script", "#!/bin/sh\necho hi\n", 0644);
  // A file without execute permission does not start either.
  EXPECT_FALSE(run_process({not_exec.string()}).started);
}

TEST(RunProcess, PathFrontIsSearchedFirstAndPassedOn) {
  TempDir front;
  front.write("wg", "#!/bin/sh\necho front-wg; echo \"$PATH\" >&2\n", 0755);
  auto r = run_process({"wg", "show"}, {.path_front = {front.path().string()}});
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.out, "front-wg\n");
  // rfind(prefix, 0) == 0 is a starts-with test: the PATH the child prints to its error stream
  // must begin with the front folder.
  EXPECT_EQ(r.err.rfind(front.path().string() + ":", 0), 0u);
}

TEST(RunProcess, TimeoutKillsTheWholeProcessGroup) {
  auto t = std::chrono::steady_clock::now();
  // The shell leaves a background sleep in the same group. Only killing the whole group lets the
  // call return near 300 ms instead of 30 s, and code 124 marks the time-out.
  auto r = run_process({"sh", "-c", "sleep 30 & sleep 30"}, {.timeout = std::chrono::milliseconds(300)});
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.code, 124);
  EXPECT_LT(took, 5.0);
}

TEST(RunProcess, LargeOutputAndInputDoNotDeadlock) {
  // 1 MiB in each direction is more than pipe buffers hold, so the input must be written while the
  // output is being read.
  std::string big(1 << 20, 'x');
  auto r = run_process({"cat"}, {.input = big});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.out.size(), big.size());
}

TEST(RunProcess, ExtraEnvironment) {
  auto r = run_process({"sh", "-c", "printf %s \"$ZELTO_X\""}, {.env = {{"ZELTO_X", "v1"}}});
  EXPECT_EQ(r.out, "v1");
}

TEST(RunProcess, AChildThatDoesNotReadItsInputNeverSignalsTheCaller) {
  // The child closes its input and lives on, so the writes meet a pipe without a reader.
  std::string big(1 << 20, 'k');
  // One child closes its input and keeps running; the other exits without reading. In both cases
  // the exit code must still come through.
  const std::pair<const char*, int> cases[] = {{"exec 0<&-; sleep 0.2; exit 3", 3}, {"exit 4", 4}};
  for (const auto& [script, code] : cases) {
    auto r = run_process({"sh", "-c", script}, {.input = big});
    EXPECT_TRUE(r.started) << script;
    EXPECT_EQ(r.code, code) << script;
  }
  // Nothing is left pending on this thread for a later unblock to deliver.
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  // A SIGPIPE raised by writing into the closed pipe must not remain pending on this thread.
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(RunProcess, TheChildGetsOnlyTheThreeStandardDescriptors) {
  TempDir dir;
  auto file = dir.write("held-open", "x");
  int plain = ::open(file.c_str(), O_RDONLY);  // deliberately without O_CLOEXEC
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(plain, 0);
  ASSERT_GE(sock, 0);
  // Both descriptors opened above stay open in the caller while ls runs.
  auto r = run_process({"ls", "-l", "/proc/self/fd"});
  ::close(plain);
  ::close(sock);
  ASSERT_TRUE(r.ok()) << r.err;
  // Lines "... <fd> -> <target>"; ls itself holds the folder it lists, nothing else may show.
  int listed = 0;
  for (const auto& line : zelto::split(r.out, '\n')) {
    auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    ++listed;
    // The descriptor number is the last space-separated word before " -> ".
    int fd = std::stoi(line.substr(line.rfind(' ', arrow - 1) + 1));
    // A descriptor above 2 passes only if it points under /proc, as ls's handle on the folder it
    // lists does.
    EXPECT_TRUE(fd <= 2 || line.find("/proc/", arrow) != std::string::npos) << "leaked: " << line;
  }
  EXPECT_GE(listed, 3) << r.out;
  EXPECT_EQ(r.out.find("held-open"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("socket:"), std::string::npos) << r.out;
}

// The agent ignores SIGPIPE and blocks signals on its worker threads; a child must not inherit
// either, or `wg-quick` could not be stopped and its pipes would misbehave. It also leads a
// process group of its own, so that a time-out reaches its children.
TEST(RunProcess, TheChildStartsWithCleanSignalsInItsOwnGroup) {
  struct sigaction ignore {}, old_pipe {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, &old_mask);
  // SIGPIPE is ignored and SIGTERM is blocked in the caller only around these two runs. grep then
  // reports the child's own blocked and ignored masks.
  auto r = run_process({"grep", "-E", "^(SigBlk|SigIgn):", "/proc/self/status"});
  // The shell prints its pid and its process group id; equal values mean it leads its own group.
  auto group = run_process({"sh", "-c", "echo $$ $(ps -o pgid= -p $$)"});
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);

  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_NE(r.out.find("SigBlk:\t0000000000000000"), std::string::npos) << r.out;
  // "SigIgn:\t" is 8 characters long and is followed by the 16 hex digits of the mask.
  auto ignored = r.out.substr(r.out.find("SigIgn:\t") + 8, 16);
  // Bit SIGPIPE-1 of the ignored mask must be clear.
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & (1ULL << (SIGPIPE - 1)), 0u) << r.out;
  auto ids = zelto::split(zelto::trim(group.out), ' ');
  ASSERT_EQ(ids.size(), 2u) << group.out;
  EXPECT_EQ(ids[0], ids[1]) << "the child leads its own process group";
}

TEST(RunProcess, AGrandchildHoldingTheOutputDoesNotHoldTheResult) {
  auto t = std::chrono::steady_clock::now();
  // The background sleep keeps the inherited output open after bash exits. The result must still
  // come at bash's exit, well before both the 2 s limit and the 6 s sleep.
  auto r = run_process({"bash", "-c", "sleep 6 & echo started; exit 0"}, {.timeout = std::chrono::seconds(2)});
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  EXPECT_TRUE(r.ok()) << "code " << r.code << (r.timed_out ? " (timed out)" : "");
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "started\n");  // what came before the exit is kept
  EXPECT_LT(took, 4.0);

  // Without a limit too, and the output written just before the exit is read.
  t = std::chrono::steady_clock::now();
  r = run_process({"bash", "-c", "sleep 6 & printf '%s' \"$(seq 1 20000)\"; exit 5"});
  took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  EXPECT_EQ(r.code, 5);
  // seq 1 20000 prints 88894 digits plus 19999 newlines between the numbers, since $(...) drops
  // the last newline, giving 108893 bytes.
  EXPECT_EQ(r.out.size(), 108893u);
  EXPECT_LT(took, 4.0);
}

TEST(RunProcess, AChildThatClosesItsOutputStillRunsIntoTheLimit) {
  // With both outputs closed, end of file arrives at once even though the child is still sleeping.
  // The time-out must still end it.
  auto r = run_process({"sh", "-c", "exec >&- 2>&-; sleep 30"}, {.timeout = std::chrono::milliseconds(300)});
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.code, 124);
}
