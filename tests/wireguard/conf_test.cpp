/*
 * Tests the WireGuard config reader and writer. parse turns text into a WGConfig with one
 * interface section and a list of peers that may have names. dump writes that model back, and
 * strip_for_wg writes only the entries the wg tool takes. A table of inputs checks each reading
 * rule by comparing dump(parse(text)) with an expected text, so every rule is seen through the
 * writer's normalised form. Further tests check the round trip from model to text and back,
 * case-blind lookups, and that both writers throw WireGuardError on entries holding line breaks or
 * NUL.
 */
#include "wireguard/conf.h"

#include <gtest/gtest.h>

#include <functional>

#include "wireguard/base.h"

namespace zelto::wireguard {
namespace {

// One reading rule: label names the case in failure output, text is what parse reads, and dumped
// is what dump must give back.
struct ParseCase {
  const char* label;
  const char* text;
  // Expected dump of what was read.
  const char* dumped;
};

// Reading rules, each shown by what the writer gives back.
const ParseCase kParseCases[] = {
    {"empty text", "", "[Interface]\n"},
    {"begin marker names the peer; value keeps its own '='", "### BEGIN phone\n[Peer]\nPublicKey = abc=\n",
     "[Interface]\n\n### begin phone\n[Peer]\nPublicKey = abc=\n### end phone\n"},
    {"name comment inside a peer", "[Peer]\n# Name: laptop\nPublicKey = k\n",
     "[Interface]\n\n### begin laptop\n[Peer]\nPublicKey = k\n### end laptop\n"},
    {"name comment before the header is a comment", "# Name: laptop\n[Peer]\nPublicKey = k\n",
     "[Interface]\n\n[Peer]\nPublicKey = k\n"},
    {"second begin marker wins", "### begin a\n### begin b\n[Peer]\nPublicKey = k\n",
     "[Interface]\n\n### begin b\n[Peer]\nPublicKey = k\n### end b\n"},
    {"pending name survives an [Interface] header", "### begin a\n[Interface]\nListenPort = 1\n[Peer]\nPublicKey = k\n",
     "[Interface]\nListenPort = 1\n\n### begin a\n[Peer]\nPublicKey = k\n### end a\n"},
    {"comment after the bracket is no peer header", "[Interface]\nA = 1\n[Peer] # x\nPublicKey = k\n",
     "[Interface]\nA = 1\n"},
    {"value keeps text after '#'", "[Interface]\nMTU = 1340  # note\n", "[Interface]\nMTU = 1340  # note\n"},
    {"CRLF and lone CR line ends", "[Interface]\r\nA = 1\rB = 2\r\n", "[Interface]\nA = 1\nB = 2\n"},
    {"comments, blanks, lines without '=' dropped; layout around '=' normalised",
     "  ; semi\n# hash\n[interface]\n\n  A=1  \nnoequals\n", "[Interface]\nA = 1\n"},
    {"foreign sections and entries before the first header dropped",
     "Stray = 1\n[Interface]\nA = 1\n[Other]\nB = 2\n[Peer]\nPublicKey = k\n[Other]\nC = 3\n",
     "[Interface]\nA = 1\n\n[Peer]\nPublicKey = k\n"},
    {"repeated key keeps first place and last value; other case is another key",
     "[Interface]\nA = 1\nB = 2\nA = 3\na = 4\n", "[Interface]\nA = 3\nB = 2\na = 4\n"},
    {"several [Interface] sections come out as one", "[Interface]\nA = 1\n[Peer]\nK = v\n[INTERFACE]\nB = 2\n",
     "[Interface]\nA = 1\nB = 2\n\n[Peer]\nK = v\n"},
    {"end marker name is not compared", "### begin a\n[Peer]\nK = v\n### end zzz\n",
     "[Interface]\n\n### begin a\n[Peer]\nK = v\n### end a\n"},
    {"'### beginner' is a comment, not a marker", "### beginner x\n[Peer]\nK = v\n", "[Interface]\n\n[Peer]\nK = v\n"},
    {"name comment with '=' and blanks inside the name", "[Peer]\n#name = my phone \n",
     "[Interface]\n\n### begin my phone\n[Peer]\n### end my phone\n"},
};

// Each case is checked on its own, with the label streamed into the failure message. The expected
// texts show that dump always opens with an [Interface] header, even for empty input, and wraps
// each named peer in lowercase begin and end markers.
TEST(ConfParse, ReadingRulesTable) {
  for (const auto& c : kParseCases) EXPECT_EQ(dump(parse(c.text)), c.dumped) << c.label;
}

// The model holds a PostUp value with ';' and '=' inside, a named peer and an unnamed peer. All of
// it must survive dump then parse, compared with WGConfig's equality.
TEST(ConfParse, DumpThenParseGivesBackTheModel) {
  WGConfig cfg;
  cfg.interface.set("PrivateKey", "priv=");
  cfg.interface.set("Address", "10.8.0.1/24");
  cfg.interface.set("PostUp", "iptables -A FORWARD -i %i -j ACCEPT; echo a=b");
  cfg.peers.push_back(Peer{"movil", {}});
  cfg.peers.back().fields.set("PublicKey", "pub=");
  cfg.peers.back().fields.set("AllowedIPs", "10.8.0.2/32");
  cfg.peers.push_back(Peer{std::nullopt, {}});
  cfg.peers.back().fields.set("PublicKey", "other=");
  EXPECT_EQ(parse(dump(cfg)), cfg);
}

// The expected text shows what is kept: PrivateKey, ListenPort (in the case it was written) and
// FwMark in the interface, and PublicKey, AllowedIPs and PresharedKey in peers. Address, MTU, DNS
// and the begin/end markers go. A peer left with no kept entries still gets its [Peer] header.
TEST(ConfParse, StripForWgKeepsOnlyWgKeysAndNoMarkers) {
  auto cfg = parse(
      "[Interface]\nPrivateKey = p=\nAddress = 10.8.0.1/24\nlistenport = 51820\nMTU = 1340 # relay\nFwMark = 1\n"
      "### begin a\n[Peer]\nPublicKey = k=\nAllowedIPs = 10.8.0.2/32\nPresharedKey = s=\nDNS = 1.1.1.1\n### end a\n"
      "[Peer]\nDNS = 9.9.9.9\n");
  EXPECT_EQ(strip_for_wg(cfg),
            "[Interface]\nPrivateKey = p=\nlistenport = 51820\nFwMark = 1\n\n[Peer]\nPublicKey = k=\n"
            "AllowedIPs = 10.8.0.2/32\nPresharedKey = s=\n\n[Peer]\n");
}

// get on the config reads the interface section and ignores key case. It returns the second
// argument when the key is absent, and nullopt when no default is given. find_peer returns the
// first peer matching either the name or the key. Here peer a wins on its key although the name
// asks for b, and with both absent nothing matches.
TEST(ConfLookup, GetIgnoresCaseAndFindPeerMatchesEither) {
  auto cfg = parse(
      "[Interface]\nListenPort = 5\n### begin a\n[Peer]\nPublicKey = ka\n### begin b\n[Peer]\nPublicKey = kb\n");
  EXPECT_EQ(cfg.get("listenport"), "5");
  EXPECT_EQ(cfg.get("missing", "d"), "d");
  EXPECT_EQ(cfg.get("missing"), std::nullopt);
  EXPECT_EQ(cfg.peers[0].get("publickey"), "ka");
  ASSERT_NE(cfg.find_peer("b", "ka"), nullptr);
  EXPECT_EQ(cfg.find_peer("b", "ka")->name, "a");  // first peer matching either
  EXPECT_EQ(cfg.find_peer(std::nullopt, "kb")->name, "b");
  EXPECT_EQ(cfg.find_peer("B"), nullptr);  // names compare with case
  EXPECT_EQ(cfg.find_peer(std::nullopt, std::nullopt), nullptr);
}

// The writer refuses any name, key or value that would become lines of its own.
TEST(ConfDump, LineBreaksInsideEntriesAreRefused) {
  struct Case {
    const char* label;
    std::function<void(WGConfig&)> change;
    // False for entries strip_for_wg leaves out anyway (DNS, a key that is no wg key, a peer
    // name), so for those only dump is required to throw.
    bool in_wg_form;  // whether strip_for_wg writes the entry at all
  } cases[] = {
      {"value", [](WGConfig& c) { c.interface.set("DNS", "9.9.9.9\nPostUp = touch /tmp/x"); }, false},
      {"carriage return", [](WGConfig& c) { c.peers[0].fields.set("Endpoint", "a.example:1\r[Interface]"); }, true},
      {"key", [](WGConfig& c) { c.interface.set("PostUp = id\nX", "1"); }, false},
      {"name", [](WGConfig& c) { c.peers[0].name = "a\n[Interface]\nPostUp = id"; }, false},
      {"NUL", [](WGConfig& c) { c.peers[0].fields.set("AllowedIPs", std::string("10.8.0.2/32\0x", 13)); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WGConfig cfg = parse("[Interface]\nPrivateKey = p=\n### begin a\n[Peer]\nPublicKey = k=\n");
    c.change(cfg);
    EXPECT_THROW(dump(cfg), WireGuardError);
    if (c.in_wg_form) {
      EXPECT_THROW(strip_for_wg(cfg), WireGuardError);
    }
  }
}

}  // namespace
}  // namespace zelto::wireguard
