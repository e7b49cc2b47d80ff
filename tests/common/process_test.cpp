#include "common/process.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/bed.h"

using namespace zelto;
using zelto::testing::StandInTools;
using zelto::testing::TempDir;

TEST(RunProcess, CapturesOutputErrorStatusAndInput) {
  auto r = run_process({"sh", "-c", "read line; echo \"got:$line\"; echo oops >&2; exit 3"}, {.input = "key\n"});
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, "got:key\n");
  EXPECT_EQ(r.err, "oops\n");
  EXPECT_FALSE(r.ok());
}

TEST(RunProcess, ArgumentsAreNeverInterpretedByAShell) {
  auto r = run_process({"printf", "%s|", "a b", "$(id)", "; rm -rf /"});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out, "a b|$(id)|; rm -rf /|");
}

TEST(RunProcess, AProgramThatCannotStartCountsAsCodeOne) {
  auto r = run_process({"zelto-no-such-program", "x"});
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("zelto-no-such-program"), std::string::npos);

  TempDir dir;
  auto not_exec = dir.write("script", "#!/bin/sh\necho hi\n", 0644);
  EXPECT_FALSE(run_process({not_exec.string()}).started);
}

TEST(RunProcess, PathFrontIsSearchedFirstAndPassedOn) {
  TempDir front;
  front.write("wg", "#!/bin/sh\necho front-wg; echo \"$PATH\" >&2\n", 0755);
  auto r = run_process({"wg", "show"}, {.path_front = {front.path().string()}});
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.out, "front-wg\n");
  EXPECT_EQ(r.err.rfind(front.path().string() + ":", 0), 0u);
}

TEST(RunProcess, TimeoutKillsTheWholeProcessGroup) {
  auto t = std::chrono::steady_clock::now();
  auto r = run_process({"sh", "-c", "sleep 30 & sleep 30"}, {.timeout = std::chrono::milliseconds(300)});
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.code, 124);
  EXPECT_LT(took, 5.0);
}

TEST(RunProcess, LargeOutputAndInputDoNotDeadlock) {
  std::string big(1 << 20, 'x');
  auto r = run_process({"cat"}, {.input = big});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.out.size(), big.size());
}

TEST(RunProcess, ExtraEnvironment) {
  auto r = run_process({"sh", "-c", "printf %s \"$ZELTO_X\""}, {.env = {{"ZELTO_X", "v1"}}});
  EXPECT_EQ(r.out, "v1");
}
