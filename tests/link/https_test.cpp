// Form posts against a real HTTP(S) server on loopback that records what arrives.
#include "link/https.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "link_fixtures.h"

namespace zelto {
namespace {

using namespace zelto::link_testing;
using zelto::testing::ScopedEnv;

// Each test gets the one shared form backend, emptied of earlier posts and answers.
class FormPost : public ::testing::Test {
 protected:
  FormBackend& backend = fresh_form_backend();
};

TEST_F(FormPost, UrlEncodedFieldsInOrderAndNoneLeftOut) {
  log::Capture logs;
  // A field whose value is nullopt is left out, while an empty string is kept. "t k" keeps its
  // space once decoded, and the CRLF stays inside first_name's value.
  PostResult r = send_post_request(backend.url() + "/add-user-notify/",
                                   {{"token", "t k"}, {"name", "movil"}, {"skip", std::nullopt}, {"comment", ""},
                                    // A line break stays inside its value: it cannot start another field.
                                    {"first_name", "Ana\r\nlast_name=x&y=z"}});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.text(), "OK");
  auto posts = backend.posts();
  ASSERT_EQ(posts.size(), 1u);
  // The recorded path has no leading slash.
  EXPECT_EQ(posts[0]["path"], "add-user-notify/");
  EXPECT_EQ(posts[0]["content_type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(posts[0]["fields"], pairs({{"token", "t k"},
                                       {"name", "movil"},
                                       {"comment", ""},
                                       {"first_name", "Ana\r\nlast_name=x&y=z"}}));
  // A successful post logs nothing.
  EXPECT_TRUE(logs.entries().empty());
}

// Giving a file switches the body to multipart. The file's bytes, including a CRLF, a
// boundary-like line and non-UTF-8 bytes, must arrive unchanged, as checked through base64.
TEST_F(FormPost, MultipartFieldsThenFileWithItsBytes) {
  std::string bytes = "[Interface]\nPrivateKey = abc=\n\r\n--boundary\x01\xff";
  PostResult r = send_post_request(backend.url() + "/get-ovpn-file-notify/",
                                   {{"name", "movil"}, {"vpn_name", "casa\r\nX: y"}, {"token", "dev"}},
                                   {{"file", "movil.conf", bytes}});
  EXPECT_TRUE(r.ok());
  auto posts = backend.posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["content_type"], "multipart/form-data");
  EXPECT_EQ(posts[0]["fields"], pairs({{"name", "movil"}, {"vpn_name", "casa\r\nX: y"}, {"token", "dev"}}));
  ASSERT_EQ(posts[0]["files"].size(), 1u);
  EXPECT_EQ(posts[0]["files"][0]["field"], "file");
  EXPECT_EQ(posts[0]["files"][0]["filename"], "movil.conf");
  EXPECT_EQ(base64_decode(posts[0]["files"][0]["content_b64"].get<std::string>()), bytes);
}

TEST_F(FormPost, FileNameWithLineBreakIsRefusedBeforeSending) {
  log::Capture logs;
  // A file name containing CRLF makes the call fail with an error record before anything reaches
  // the server.
  PostResult r = send_post_request(backend.url() + "/x/", {{"name", "a"}}, {{"file", "a\r\nb.conf", "x"}});
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.error);
  EXPECT_TRUE(backend.posts().empty());
}

// Status 200 alone does not make ok() true: the body "OK\n" differs from "OK". text() escapes the
// newline.
TEST_F(FormPost, BodyComesBackUnchanged) {
  backend.answer("add-user-notify/", 200, "OK\n");
  PostResult r = send_post_request(backend.url() + "/add-user-notify/", {{"name", "a"}});
  ASSERT_TRUE(r.body);
  EXPECT_EQ(*r.body, "OK\n");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.text(), "OK\\n");  // a log line stays one line
}

// A 500 answer leaves no body. text() becomes "{'error': 'HTTP 500'}", and one Error line names
// only the URL and status, never the field values.
TEST_F(FormPost, ErrorStatusIsAnErrorRecordAndOneLineWithoutValues) {
  backend.answer("add-user-notify/", 500, "boom");
  log::Capture logs;
  std::string url = backend.url() + "/add-user-notify/";
  PostResult r = send_post_request(url, {{"token", "secret-device-token"}, {"password", "pw-123"}});
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.body);
  EXPECT_EQ(r.text(), "{'error': 'HTTP 500'}");
  auto entries = logs.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, log::Level::Error);
  EXPECT_EQ(entries[0].message, "POST " + url + ": HTTP 500");
  EXPECT_EQ(logs.text().find("secret-device-token"), std::string::npos);
  EXPECT_EQ(logs.text().find("pw-123"), std::string::npos);
}

TEST(FormPostNoServer, UnreachableGivesErrorRecordAndOneLine) {
  log::Capture logs;
  // Loopback port 9 refuses the connection; the 5 s timeout only bounds the wait.
  PostResult r = send_post_request("http://127.0.0.1:9/add-user-notify/", {{"name", "a"}}, {}, 5);
  EXPECT_TRUE(r.error);
  EXPECT_FALSE(r.ok());
  ASSERT_EQ(logs.entries().size(), 1u);
  EXPECT_TRUE(logs.contains(log::Level::Error, "POST http://127.0.0.1:9/add-user-notify/: "));
}

TEST(FormPostTimeout, AServerThatHangsIsAnError) {
  FormBackend backend;
  nlohmann::json answers = {{"slow/", {{"hang", 30}}}};
  // The hang answer is written straight to answers.json, so the server stalls 30 s while the
  // client's 1 s timeout turns it into an error.
  backend.dir.write("answers.json", answers.dump());
  PostResult r = send_post_request(backend.url() + "/slow/", {{"a", "b"}}, {}, 1);
  EXPECT_TRUE(r.error);
}

// The CA is trusted through SSL_CERT_FILE and the post succeeds. With the variable unset,
// verification fails, unless verification is switched off. Only the two successful posts are
// recorded.
TEST(FormPostTls, TrustedCaVerifiesUntrustedFailsUnlessVerificationIsOff) {
  TestCa ca;
  FormBackend backend(&ca);
  std::string url = "https://127.0.0.1:" + std::to_string(backend.port) + "/x/";
  {
    ScopedEnv trust("SSL_CERT_FILE", ca.ca.string());
    EXPECT_TRUE(send_post_request(url, {{"a", "b"}}).ok());
  }
  {
    ScopedEnv trust("SSL_CERT_FILE", std::nullopt);
    log::Capture logs;
    EXPECT_TRUE(send_post_request(url, {{"a", "b"}}).error);
    EXPECT_TRUE(send_post_request(url, {{"a", "b"}}, {}, 15, /*verify=*/false).ok());
  }
  EXPECT_EQ(backend.posts().size(), 2u);
}

}  // namespace
}  // namespace zelto
