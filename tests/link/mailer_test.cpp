// The client mail against a real SMTP server on loopback (plain, STARTTLS, implicit TLS, AUTH).
#include "link/mailer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/log.h"
#include "link_fixtures.h"

namespace zelto {
namespace {

using namespace zelto::link_testing;
using zelto::testing::ScopedEnv;
using json = nlohmann::json;

// Expected HTML body for recipient "Ana", client "movil" and server "casa" in Spanish. It is
// compared byte for byte with the decoded text/html part, so any wording change in the mailer's
// templates must be copied here.
const std::string kSpanishHtml =
    "<p>Hola Ana,</p><p>Adjuntamos la configuracion WireGuard del cliente <b>movil</b> de tu servidor "
    "<b>casa</b>.</p><p>Importala en la app de WireGuard para conectarte.</p><p>Zelto</p>";
// English counterpart. LanguageKindAndSubject shows that "fr" and "en" both get this body, because
// every language not starting with "es" falls back to English.
const std::string kEnglishHtml =
    "<p>Hi Ana,</p><p>Attached is the WireGuard configuration for client <b>movil</b> of your server "
    "<b>casa</b>.</p><p>Import it in the WireGuard app to connect.</p><p>Zelto</p>";

// Takes one entry of the structure list that MailServer reports and base64-decodes its
// "payload_b64" member. The result is dereferenced without a check, so the payload must decode.
std::string decoded(const json& part) { return *base64_decode(part["payload_b64"].get<std::string>()); }

// Linear search for a whole-string match. "AUTH" counts only when the recorded command equals
// exactly that text.
bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// One row of TransportsTable. `mode` chooses how the MailServer fixture listens, and the three
// flags are the expectations checked against what that server recorded.
struct MailCase {
  std::string mode;   // of the server
  std::string smtp;   // YAML of the settings' smtp mapping (host and port added)
  bool starttls;      // STARTTLS expected on the wire
  bool tls;           // the message travelled encrypted
  bool auth;          // AUTH expected
};

// Each test gets its own test CA, temporary directory and client file, so nothing carries over
// between tests.
class MailTest : public ::testing::Test {
 protected:
  // A small client configuration to attach. Tests that need other bytes write their own file and
  // reassign `conf`.
  void SetUp() override { conf = files.write("movil.conf", "[Interface]\nPrivateKey = abc=\nAddress = 10.8.0.2/24\n"); }
  YAML::Node smtp_for(const MailServer& server, const std::string& extra = "") {
    YAML::Node node = YAML::Load(extra.empty() ? "{}" : extra);
    node["host"] = "127.0.0.1";
    node["port"] = server.port;
    return node;
  }

  // `ca` must be declared before `trust`, because members are built in declaration order and
  // `trust` reads `ca.ca`. With SSL_CERT_FILE pointing at this CA, the mailer accepts the
  // MailServer certificate.
  TestCa ca;
  ScopedEnv trust{"SSL_CERT_FILE", ca.ca.string()};
  TempDir files;
  fs::path conf;
};

TEST_F(MailTest, TransportsTable) {
  // With neither `use_tls: false` nor `use_ssl`, the mailer upgrades with STARTTLS. `use_ssl`
  // means TLS from the first byte, so no STARTTLS command is sent. The plain row with `from` and
  // no user shows that AUTH is skipped when there are no credentials.
  const MailCase cases[] = {
      {"starttls", "{user: agente, password: secreto, from: zelto@example.test}", true, true, true},
      {"tls", "{use_ssl: true, user: agente, password: secreto}", false, true, true},
      {"plain", "{use_tls: false, from: zelto@example.test}", false, false, false},
      {"plain", "{use_tls: false, user: agente, password: secreto}", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.smtp);
    // A fresh server per row, so the command and mail lists hold only this row's session.
    MailServer server(c.mode, ca);
    log::Capture logs;
    ASSERT_TRUE(send_client_conf(smtp_for(server, c.smtp), "ana@example.test", "movil", "casa", "Ana", conf));
    auto mails = server.mails();
    ASSERT_EQ(mails.size(), 1u);
    const json& m = mails[0];
    auto cmds = server.commands();
    EXPECT_EQ(has(cmds, "STARTTLS"), c.starttls);
    EXPECT_EQ(has(cmds, "AUTH"), c.auth);
    // The session must close with QUIT, whatever the transport.
    EXPECT_EQ(cmds.back(), "QUIT");
    // "tls" is what the server saw. It is true both after STARTTLS and with implicit TLS.
    EXPECT_EQ(m["tls"], c.tls);
    EXPECT_EQ(m["authenticated"], c.auth);
    EXPECT_EQ(m["rcpt_tos"], json::array({"ana@example.test"}));
    EXPECT_EQ(m["to"], "ana@example.test");
    // The sender is `from`, or the login name without one.
    std::string sender = c.smtp.find("from:") != std::string::npos ? "zelto@example.test" : "agente";
    // The envelope sender (MAIL FROM) and the From header must agree. Without `from`, both fall
    // back to the login "agente".
    EXPECT_EQ(m["mail_from"], sender);
    EXPECT_EQ(m["from"], sender);
    // The password must not appear in any log line, in any transport.
    EXPECT_EQ(logs.text().find("secreto"), std::string::npos);
  }
}

TEST_F(MailTest, MessageStructureTextsAndAttachmentBytes) {
  using namespace std::string_literals;
  // The bytes hold non-ASCII text, a NUL, 0xFF and the CRLF "." CRLF sequence that ends SMTP data,
  // so the attachment must survive intact. The `s` suffix keeps the embedded NUL, which a plain C
  // string would cut off.
  std::string bytes = "[Interface]\nPrivateKey = k\xc3\xb1=\n\x00\x01\xff\r\n.\r\n"s;
  conf = files.write("bin.conf", bytes);
  MailServer server("starttls", ca);
  ASSERT_TRUE(send_client_conf(smtp_for(server, "{user: agente, password: secreto}"), "ana@example.test", "movil",
                               "casa", "Ana", conf));
  const json m = server.mails().at(0);
  // With no language, kind or subject given, the mail is the Spanish "new client" one.
  EXPECT_EQ(m["subject"], "Nuevo cliente VPN \"movil\"");
  const json& s = m["structure"];
  // The server flattens the MIME tree in pre-order: mixed root, alternative, plain text, HTML,
  // attachment. Other tests index [3] for the HTML part and [4] for the attachment on the strength
  // of this order.
  ASSERT_EQ(s.size(), 5u) << s.dump();
  EXPECT_EQ(s[0]["content_type"], "multipart/mixed");
  EXPECT_EQ(s[0]["children"], 2);
  EXPECT_EQ(s[1]["content_type"], "multipart/alternative");
  EXPECT_EQ(s[1]["children"], 2);
  EXPECT_EQ(s[2]["content_type"], "text/plain");
  // The plain-text part is a fixed sentence that carries none of the names.
  EXPECT_EQ(decoded(s[2]), "Adjunto: configuracion WireGuard.");
  EXPECT_EQ(s[3]["content_type"], "text/html");
  EXPECT_EQ(decoded(s[3]), kSpanishHtml);
  EXPECT_EQ(s[4]["content_type"], "application/octet-stream");
  EXPECT_EQ(s[4]["filename"], "movil.conf");
  EXPECT_EQ(s[4]["disposition"], "attachment");
  EXPECT_EQ(decoded(s[4]), bytes);
}

TEST_F(MailTest, LanguageKindAndSubject) {
  struct Case {
    std::string lang, kind;
    std::optional<std::string> subject;
    std::string want_subject, want_html;
  };
  // Language matching is case-insensitive on the "es" prefix ("ES-es"), and anything else falls
  // back to English. The kind selects the "new" or "cert" subject. An empty subject behaves like
  // none. A custom subject is used verbatim, with nothing appended, including non-ASCII text that
  // must read back identically.
  const Case cases[] = {
      {"ES-es", "new", std::nullopt, "Nuevo cliente VPN \"movil\"", kSpanishHtml},
      {"es", "cert", std::nullopt, "Configuracion del cliente VPN \"movil\"", kSpanishHtml},
      {"fr", "new", std::nullopt, "New VPN client \"movil\"", kEnglishHtml},
      {"en", "cert", std::nullopt, "VPN client configuration \"movil\"", kEnglishHtml},
      {"es", "new", std::string(""), "Nuevo cliente VPN \"movil\"", kSpanishHtml},
      {"es", "new", std::string("Tu acceso \"movil\""), "Tu acceso \"movil\"", kSpanishHtml},
      // Not ASCII: sent as encoded words, read back as the same text.
      {"es", "new", std::string("Tu conexi\xc3\xb3n VPN \xe2\x9c\x93 \"movil\" con un asunto largo que pasa de una palabra"),
       "Tu conexi\xc3\xb3n VPN \xe2\x9c\x93 \"movil\" con un asunto largo que pasa de una palabra", kSpanishHtml},
  };
  // One server serves every row, so mails pile up. `n` is the running total expected after each
  // send.
  MailServer server("plain", ca);
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang + " " + c.kind + " " + c.want_subject);
    ASSERT_TRUE(send_client_conf(smtp_for(server, "{use_tls: false, from: z@example.test}"), "ana@example.test",
                                 "movil", "casa", "Ana", conf, c.lang, c.kind, c.subject));
    auto mails = server.mails();
    ASSERT_EQ(mails.size(), ++n);
    EXPECT_EQ(mails.back()["subject"], c.want_subject);
    // A custom subject never changes the body language; that still follows `lang`.
    EXPECT_EQ(decoded(mails.back()["structure"][3]), c.want_html);
  }
}

TEST_F(MailTest, UserTextIsEscapedInTheHtml) {
  MailServer server("plain", ca);
  // The server name carries CR LF plus a fake header, and the recipient name carries HTML
  // metacharacters. Neither field becomes a header, so the send is accepted.
  ASSERT_TRUE(send_client_conf(smtp_for(server, "{use_tls: false, from: z@example.test}"), "ana@example.test", "movil",
                               "<b>casa</b>\r\nBcc: x@evil.test", "<script>&", conf));
  const json m = server.mails().at(0);
  std::string html = decoded(m["structure"][3]);
  EXPECT_NE(html.find("Hola &lt;script&gt;&amp;,"), std::string::npos) << html;
  EXPECT_NE(html.find("<b>&lt;b&gt;casa&lt;/b&gt;\r\nBcc: x@evil.test</b>"), std::string::npos) << html;
  EXPECT_EQ(m["rcpt_tos"], json::array({"ana@example.test"}));
  // No Bcc header and no extra recipient came out of the server-name text.
  for (const auto& h : m["header_names"]) EXPECT_NE(h, "Bcc");
}

TEST_F(MailTest, TextsThatCouldAddHeaderLinesAreRefusedBeforeConnecting) {
  MailServer server("plain", ca);
  YAML::Node smtp = smtp_for(server, "{use_tls: false, from: z@example.test}");
  struct Case {
    std::string to, client;
    std::optional<std::string> subject;
  };
  // Rows put CR or LF in the subject, client name or recipient. The recipient must be one bare
  // address: a list, a display-name form, a missing local part or domain, a double "@" or a space
  // is refused.
  const Case cases[] = {
      {"ana@example.test", "movil", std::string("Hola\r\nBcc: x@evil.test")},
      {"ana@example.test", "movil", std::string("Hola\nX: y")},
      {"ana@example.test", "mo\r\nBcc: x@evil.test", std::nullopt},
      {"ana@example.test\r\nBcc: x@evil.test", "movil", std::nullopt},
      {"ana@example.test, x@evil.test", "movil", std::nullopt},
      {"Ana <ana@example.test>", "movil", std::nullopt},
      {"ana", "movil", std::nullopt},
      {"@example.test", "movil", std::nullopt},
      {"ana@", "movil", std::nullopt},
      {"ana@@example.test", "movil", std::nullopt},
      {"ana@exa mple.test", "movil", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to + " / " + c.client);
    // Each row must throw MailError rather than return false.
    EXPECT_THROW(send_client_conf(smtp, c.to, c.client, "casa", "Ana", conf, "es", "new", c.subject), MailError);
  }
  // The configured sender is checked too: CR LF, a ">" followed by an ESMTP parameter, and a space
  // are all refused.
  for (const char* sender : {"z@example.test\r\nBcc: x@evil.test", "z@example.test> BODY=8BITMIME", "a b"}) {
    SCOPED_TRACE(sender);
    // YAML::Node copies share the same node, so Clone keeps each bad sender out of `smtp`.
    YAML::Node bad = YAML::Clone(smtp);
    bad["from"] = sender;
    EXPECT_THROW(send_client_conf(bad, "ana@example.test", "movil", "casa", "Ana", conf), MailError);
  }
  // Not one command reached the server, so all of these checks run before any connection is
  // opened.
  EXPECT_TRUE(server.commands().empty());
}

TEST_F(MailTest, UntrustedCertificateIsRefused) {
  MailServer server("tls", ca);
  // With SSL_CERT_FILE unset, the test CA is unknown and the certificate check fails. That is
  // reported by returning false, not by throwing.
  ScopedEnv no_trust("SSL_CERT_FILE", std::nullopt);
  log::Capture logs;
  EXPECT_FALSE(send_client_conf(smtp_for(server, "{use_ssl: true, user: agente, password: secreto}"),
                                "ana@example.test", "movil", "casa", "Ana", conf));
  EXPECT_TRUE(server.mails().empty());
  auto entries = logs.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, log::Level::Error);
  // Exactly one error entry, which starts with the failure text naming the recipient.
  // `rfind(prefix, 0) == 0` is a starts-with test.
  EXPECT_EQ(entries[0].message.rfind("No se pudo enviar el correo a ana@example.test: ", 0), 0u) << entries[0].message;
  EXPECT_EQ(logs.text().find("secreto"), std::string::npos);
}

TEST_F(MailTest, StarttlsWithAnUntrustedCertificateSendsNothing) {
  MailServer server("starttls", ca);
  ScopedEnv no_trust("SSL_CERT_FILE", std::nullopt);
  log::Capture logs;
  EXPECT_FALSE(send_client_conf(smtp_for(server, "{user: agente, password: secreto}"), "ana@example.test", "movil",
                                "casa", "Ana", conf));
  // The TLS upgrade failed before login, so credentials never travel over an unverified channel.
  EXPECT_FALSE(has(server.commands(), "AUTH"));
  EXPECT_TRUE(server.mails().empty());
}

TEST_F(MailTest, WrongPasswordIsFalseAndNeverLogged) {
  MailServer server("starttls", ca);
  log::Capture logs;
  // A rejected login gives false and an error log, and the tried password stays out of every log
  // line.
  EXPECT_FALSE(send_client_conf(smtp_for(server, "{user: agente, password: otra-clave-9}"), "ana@example.test",
                                "movil", "casa", "Ana", conf));
  EXPECT_TRUE(server.mails().empty());
  EXPECT_TRUE(logs.contains(log::Level::Error, "No se pudo enviar el correo a ana@example.test: "));
  EXPECT_EQ(logs.text().find("otra-clave-9"), std::string::npos);
}

TEST_F(MailTest, PreparationErrorsReachTheCaller) {
  // A port that is not a number is a preparation error and throws MailError instead of returning
  // false.
  YAML::Node smtp = YAML::Load("{host: 127.0.0.1, port: no-es-un-numero}");
  EXPECT_THROW(send_client_conf(smtp, "ana@example.test", "movil", "casa", "Ana", conf), MailError);
  YAML::Node good = YAML::Load("{host: 127.0.0.1, port: 9}");
  // A missing attachment file also throws; only the fact of throwing is asserted, not the type.
  EXPECT_ANY_THROW(send_client_conf(good, "ana@example.test", "movil", "casa", "Ana", files / "missing.conf"));
}

TEST(MailTexts, LanguageChoice) {
  // The templates keep a "{client}" placeholder. "es_AR", with an underscore region, is also
  // Spanish, and an empty language gives English.
  EXPECT_EQ(std::string(mail_texts("ES-es").subject_new), "Nuevo cliente VPN \"{client}\"");
  EXPECT_EQ(std::string(mail_texts("es_AR").subject_new), "Nuevo cliente VPN \"{client}\"");
  EXPECT_EQ(std::string(mail_texts("fr").subject_new), "New VPN client \"{client}\"");
  EXPECT_EQ(std::string(mail_texts("").subject_new), "New VPN client \"{client}\"");
}

}  // namespace
}  // namespace zelto
