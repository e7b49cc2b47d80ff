/*
 * Tests key handling. genkey, genpsk and pubkey give base64 keys either through the external wg
 * tool or in process, and run_wg reports a missing tool and a failing tool with different errors.
 * NoTools empties PATH while it lives, so find_wg fails and the in-process path is taken.
 * StandInTools registers shell bodies under the name wg and records the calls made to them.
 */
#include "wireguard/keys.h"

#include <gtest/gtest.h>

#include "support/bed.h"

namespace zelto::wireguard {
namespace {

using zelto::testing::ScopedEnv;
using zelto::testing::StandInTools;
using zelto::testing::TempDir;

// A 32-byte key in base64 is 44 characters ending in one '=' pad. Only the length and the last
// character are checked.
bool looks_like_key(const std::string& k) { return k.size() == 44 && k.back() == '='; }

// PATH holding nothing: `wg` is absent.
struct NoTools {
  TempDir empty;
  ScopedEnv path{"PATH", empty.path().string()};
};

// The first two public keys are computed by the tool; then PATH is emptied and the same private
// keys are recomputed in process. The third private key is made without the tool, and its public
// key is recomputed after PATH is restored, so both directions are compared.
TEST(Keys, ToolAndInProcessAgreeOnPublicKeys) {
  if (!find_wg()) GTEST_SKIP() << "wireguard-tools not installed";
  std::vector<std::string> privates{genkey(), genkey()};
  std::vector<std::string> with_tool;
  for (const auto& k : privates) with_tool.push_back(pubkey(k));
  NoTools none;
  ASSERT_FALSE(find_wg());
  privates.push_back(genkey());  // made by OpenSSL
  for (const auto& k : privates) EXPECT_TRUE(looks_like_key(k)) << k.size();
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(pubkey(privates[i]), with_tool[i]);
  std::string in_process = pubkey(privates[2]);
  ScopedEnv restore("PATH", "/usr/local/bin:/usr/bin:/bin");
  EXPECT_EQ(pubkey(privates[2]), in_process);
}

TEST(Keys, KnownVectorInProcess) {
  // RFC 7748 section 6.1, Alice's key pair, in base64.
  NoTools none;
  EXPECT_EQ(pubkey("dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo="),
            "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=");
}

TEST(Keys, ToolMissing) {
  NoTools none;
  try {
    run_wg({"show"});
    FAIL() << "no error";
  } catch (const WgToolMissing& e) {
    EXPECT_STREQ(e.what(), "No se encontro la herramienta 'wg' de WireGuard.");
  }
  EXPECT_TRUE(looks_like_key(genkey()));
  EXPECT_THROW(pubkey("not base64"), WireGuardError);
  EXPECT_THROW(pubkey("YWJj"), WireGuardError);  // base64 of 3 bytes
}

TEST(Keys, PresharedKeysAreFreshAndNeverUseTheTool) {
  StandInTools tools;
  tools.add("wg", "exit 3");
  std::string a = genpsk(), b = genpsk();
  EXPECT_TRUE(looks_like_key(a));
  EXPECT_NE(a, b);
  EXPECT_TRUE(tools.calls("wg").empty());
}

TEST(Keys, FailingToolReachesTheCallerWithStatusAndOutput) {
  StandInTools tools;
  tools.add("wg", "echo 'Key is not the correct length or format' >&2; exit 1");
  try {
    pubkey("bad");
    FAIL() << "no error";
  } catch (const WgCommandError& e) {
    EXPECT_EQ(e.code, 1);
    EXPECT_NE(std::string(e.what()).find("Key is not the correct length"), std::string::npos);
    // The error must carry the tool's stderr but not the key passed in. The recorded argv is only
    // "pubkey", so the key never appears on the command line.
    EXPECT_EQ(std::string(e.what()).find("bad"), std::string::npos) << "the key must not be in the message";
  }
  auto calls = tools.calls("wg");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::vector<std::string>{"pubkey"});
  // With check false, run_wg returns the nonzero status instead of throwing.
  auto r = run_wg({"show"}, std::nullopt, /*check=*/false);
  EXPECT_EQ(r.code, 1);
}

}  // namespace
}  // namespace zelto::wireguard
