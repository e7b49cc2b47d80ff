// The connection token: its plain form, the cipher both ways, and where the key comes from.
#include "link/token.h"

#include <gtest/gtest.h>

#include "common/process.h"
#include "support/bed.h"

namespace zelto {
namespace {

using namespace zelto::testing;

TEST(PlainToken, ExactText) {
  struct Case {
    std::string token, email, expected;
  };
  for (const auto& c : std::vector<Case>{
           {"abc", "a@b.c", R"({"device_token": "abc", "email": "a@b.c"})"},
           {"t\"q\\", "x", R"({"device_token": "t\"q\\", "email": "x"})"},
           {"t", "jos\xc3\xa9@ma\xc3\xb1" "ana.es", R"({"device_token": "t", "email": "jos\u00e9@ma\u00f1ana.es"})"},
           {"t", "\xf0\x9f\x98\x80", R"({"device_token": "t", "email": "\ud83d\ude00"})"},
       })
    EXPECT_EQ(plain_token(c.token, c.email), c.expected);
}

TEST(Cipher, RoundTripWithFreshSaltAndNonce) {
  std::string plain = plain_token("device", "owner@example.org");
  std::string a = encrypt_text(plain, "shared key"), b = encrypt_text(plain, "shared key");
  EXPECT_NE(a, b);
  EXPECT_EQ(std::count(a.begin(), a.end(), '*'), 3);
  EXPECT_EQ(decrypt_text(a, "shared key"), plain);
  EXPECT_EQ(decrypt_text(b, "shared key"), plain);
  EXPECT_THROW(decrypt_text(a, "other key"), TokenError);
  EXPECT_THROW(decrypt_text("not*a*token", "shared key"), TokenError);
  std::string tampered = a;
  tampered[0] = tampered[0] == 'A' ? 'B' : 'A';
  EXPECT_THROW(decrypt_text(tampered, "shared key"), TokenError);
}

// The backend's side (Python's cryptography and hashlib) reads what the agent enciphers.
TEST(Cipher, BackendDecryptsToThePlainText) {
  std::string plain = plain_token("dev", "jos\xc3\xa9@example.org");
  std::string token = encrypt_text(plain, "cl\xc3\xa1ve");
  std::string folder = std::string(ZELTO_SOURCE_DIR) + "/tests/support/standin_backend";
  auto r = run_process({"/usr/bin/python3", "-c",
                        "import sys; sys.path.insert(0, sys.argv[1]); import tokens; "
                        "sys.stdout.write(tokens.decrypt(sys.argv[2], sys.argv[3]))",
                        folder, token, "cl\xc3\xa1ve"});
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.out, plain);
}

TEST(ReadKey, MissingBlankAndTrimmed) {
  TempDir dir;
  fs::path missing = dir / "none";
  try {
    read_key(missing);
    FAIL();
  } catch (const TokenError& e) {
    EXPECT_EQ(std::string(e.what()), "No existe la clave compartida en " + missing.string() +
                                          ". Usa un token ya cifrado (ws_token) o crea el fichero.");
  }
  fs::path blank = dir.write("blank", "  \n");
  try {
    read_key(blank);
    FAIL();
  } catch (const TokenError& e) {
    EXPECT_EQ(std::string(e.what()), "La clave compartida en " + blank.string() + " esta vacia.");
  }
  EXPECT_EQ(read_key(dir.write("k1", "secret\n")), "secret");
}

TEST(BuildWsToken, Sources) {
  TempDir dir;
  // A ready-made token wins and nothing is read.
  EXPECT_EQ(build_ws_token("d", "e", std::string("ready"), std::nullopt, dir / "missing"), "ready");
  // An empty one counts as absent.
  fs::path with_newline = dir.write("k1", "secret\n");
  std::string made = build_ws_token("d", "e", std::string(""), std::nullopt, with_newline);
  EXPECT_EQ(decrypt_text(made, "secret"), plain_token("d", "e"));
  // The same key with and without its line end gives tokens that open with the same key.
  std::string bare = build_ws_token("d", "e", std::nullopt, std::nullopt, dir.write("k2", "secret"));
  EXPECT_EQ(decrypt_text(bare, "secret"), plain_token("d", "e"));
  // A key given directly is used and the file is not read.
  EXPECT_EQ(decrypt_text(build_ws_token("d", "e", std::nullopt, std::string("direct"), dir / "missing"), "direct"),
            plain_token("d", "e"));
  try {
    build_ws_token("d", "e");
    FAIL();
  } catch (const TokenError& e) {
    EXPECT_STREQ(e.what(), "Hace falta ws_token, key o key_file.");
  }
  EXPECT_THROW(build_ws_token("d", "e", std::nullopt, std::nullopt, dir / "missing"), TokenError);
}

}  // namespace
}  // namespace zelto
