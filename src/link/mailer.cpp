/*
 * Sends a WireGuard client configuration by e-mail through libcurl's SMTP support.
 * send_client_conf picks Spanish or English texts and checks every value that comes from an order
 * before it builds anything. It then reads the SMTP settings from a YAML map, builds a
 * multipart/alternative body with plain text and HTML plus a base64 attachment, and sends it. Bad
 * input or settings throw MailError, while a failed transfer is logged and returns false.
 */
#include "link/mailer.h"

#include "common/curl_lib.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <memory>

#include "common/atomic_file.h"
#include "common/http.h"
#include "common/log.h"
#include "common/text.h"
#include "core/config.h"

namespace zelto {
namespace {

// send_client_conf replaces the brace placeholders, escaping the markup of the values it inserts
// into the HTML first.
const MailTexts kSpanish{
    "Nuevo cliente VPN \"{client}\"",
    "Configuracion del cliente VPN \"{client}\"",
    "<p>Hola {user},</p><p>Adjuntamos la configuracion WireGuard del cliente <b>{client}</b> de tu servidor "
    "<b>{vpn_name}</b>.</p><p>Importala en la app de WireGuard para conectarte.</p><p>Zelto</p>",
};

const MailTexts kEnglish{
    "New VPN client \"{client}\"",
    "VPN client configuration \"{client}\"",
    "<p>Hi {user},</p><p>Attached is the WireGuard configuration for client <b>{client}</b> of your server "
    "<b>{vpn_name}</b>.</p><p>Import it in the WireGuard app to connect.</p><p>Zelto</p>",
};

// A key that is absent, null, or a list or map gives nullopt. A scalar is returned untrimmed.
std::optional<std::string> text_at(const YAML::Node& map, const char* key) {
  YAML::Node v = map[key];
  if (!v || v.IsNull() || !v.IsScalar()) return std::nullopt;
  return v.Scalar();
}

bool flag_at(const YAML::Node& map, const char* key, bool fallback) {
  YAML::Node v = map[key];
  // Only a missing key takes the fallback; a key present with an empty value still goes through
  // yaml_truthy.
  if (!v) return fallback;
  return yaml_truthy(v);
}

// This catches CR and LF, which would start a new header line. Bytes of 0x80 and above pass.
bool has_control(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

bool is_ascii(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// A bare address, local@domain, with nothing that could close the address or start another one.
bool valid_address(const std::string& a) {
  auto at = a.find('@');
  // The address needs exactly one "@", neither first nor last: "a@b" passes, while "@b", "a@" and
  // "a@b@c" fail.
  if (at == std::string::npos || at == 0 || at + 1 >= a.size() || a.find('@', at + 1) != std::string::npos)
    return false;
  if (a.size() > 254) return false;
  static const std::string local_extra = "!#$%&'*+/=?^_`{|}~.-";
  for (std::size_t i = 0; i < at; ++i) {
    unsigned char c = a[i];
    // The local part may hold letters, digits and the listed symbols only, so no blanks, quotes,
    // angle brackets, commas or controls.
    if (!std::isalnum(c) && local_extra.find(char(c)) == std::string::npos) return false;
  }
  std::string domain = a.substr(at + 1);
  // Each dot-separated label must be 1 to 63 letters, digits or hyphens and must not start or end
  // with a hyphen, so "a@b..c" fails on the empty label.
  for (const auto& label : split(domain, '.')) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (unsigned char c : label)
      if (!std::isalnum(c) && c != '-') return false;
  }
  return true;
}

void check_header_text(const std::string& what, const std::string& value) {
  if (has_control(value)) throw MailError("texto no valido para el correo (" + what + "): salto de linea o control");
}

// The sender comes from the settings and may be a login name rather than an address; it only
// must not break out of its header or of the envelope's <...>.
bool valid_sender(const std::string& s) {
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == ',' || c == ';' || c == '"') return false;
  return true;
}

void check_address(const std::string& what, const std::string& value, bool (*valid)(const std::string&)) {
  if (!valid(value)) {
    // The value itself may carry line breaks: it goes to the log only without them.
    std::string shown;
    // Only line breaks are replaced, so the rest of the rejected value stays readable in the
    // message.
    for (char c : value) shown += (c == '\r' || c == '\n') ? ' ' : c;
    throw MailError("direccion de correo no valida (" + what + "): '" + shown + "'");
  }
}


// RFC 2047 encoded words for a subject that is not plain ASCII; each word holds whole UTF-8
// characters and stays within the 75-character limit.
std::string encode_subject(const std::string& subject) {
  if (is_ascii(subject)) return subject;
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < subject.size()) {
    // A chunk of 45 bytes base64-encodes to 60 characters. With the 10-character prefix and the
    // 2-character suffix, each word is 72 characters, within the limit of 75.
    std::size_t end = std::min(subject.size(), i + 45);
    while (end < subject.size() && end > i && (static_cast<unsigned char>(subject[end]) & 0xC0) == 0x80) --end;
    // If every byte back to `i` is a continuation byte, the cut stays at 45 bytes so the loop
    // still advances.
    if (end == i) end = std::min(subject.size(), i + 45);
    words.push_back("=?UTF-8?B?" + base64_encode(subject.substr(i, end - i)) + "?=");
    i = end;
  }
  // CRLF followed by a space folds the encoded words onto continuation lines of the Subject
  // header.
  return join(words, "\r\n ");
}

std::string rfc5322_date() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // The time is in UTC, so the offset is always +0000. gmtime_r fills the caller's struct instead
  // of a shared static one.
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

int port_of(const YAML::Node& smtp) {
  auto text = text_at(smtp, "port");
  // A missing or blank port gives MAIL_DEFAULT_PORT. Anything else must be an integer from 1 to
  // 65535, so "0" or "70000" throws.
  if (!text || trim(*text).empty()) return MAIL_DEFAULT_PORT;
  auto n = parse_int(trim(*text));
  if (!n || *n < 1 || *n > 65535) throw MailError("puerto SMTP no valido: '" + *text + "'");
  return int(*n);
}

std::string server_url(const std::string& host, int port, bool implicit_tls) {
  // Blanks, controls and the characters that end or redirect the host part of a URL are refused.
  for (char c : host)
    if (std::isspace(static_cast<unsigned char>(c)) || c == '/' || c == '@' || c == '?' || c == '#' || c < 0x20)
      throw MailError("servidor SMTP no valido: '" + host + "'");
  std::string h = host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
  // use_ssl selects smtps, with TLS from the first byte. Otherwise plain smtp is used, and
  // CURLOPT_USE_SSL below decides on STARTTLS.
  return std::string(implicit_tls ? "smtps://" : "smtp://") + h + ":" + std::to_string(port);
}

using curl::Slist;

void append(Slist& list, const std::string& line) {
  // slist_append returns the list's head, the same node when the list was not empty. The list is
  // released before reset takes the head back, so reset does not free what it keeps. On failure,
  // the old list stays owned by `list`.
  curl_slist* next = curl::api().slist_append(list.get(), line.c_str());
  if (!next) throw MailError("sin memoria para el correo");
  list.release();
  list.reset(next);
}

}  // namespace

const MailTexts& mail_texts(const std::string& lang) {
  // A language starting with "es" in any case picks Spanish, so "ES-mx" does too. Anything else,
  // empty included, picks English.
  return starts_with(to_lower(lang), "es") ? kSpanish : kEnglish;
}

bool send_client_conf(const YAML::Node& smtp, const std::string& to, const std::string& client,
                      const std::string& vpn_name, const std::string& user, const std::filesystem::path& conf_path,
                      const std::string& lang, const std::string& kind, const std::optional<std::string>& subject) {
  const MailTexts& texts = mail_texts(lang);
  // A non-empty explicit subject wins. Otherwise kind "cert" picks subject_cert and any other kind
  // picks subject_new.
  std::string subject_text = subject && !subject->empty()
                                 ? *subject
                                 : replace_all(kind == "cert" ? texts.subject_cert : texts.subject_new, "{client}", client);
  std::string sender = text_at(smtp, "from").value_or("");
  // The sender is "from", else "user". It may stay empty, which leaves out the From header and
  // sends "<>" as the envelope sender.
  if (sender.empty()) sender = text_at(smtp, "user").value_or("");

  // Everything from an order is checked before anything leaves the machine.
  check_address("destinatario", to, valid_address);
  if (!sender.empty()) check_address("remitente", sender, valid_sender);
  // The client name goes into the subject and into the attachment's filename.
  check_header_text("cliente", client);
  check_header_text("asunto", subject_text);

  std::string html = replace_all(texts.html, "{user}", escape_markup(user));
  html = replace_all(std::move(html), "{client}", escape_markup(client));
  html = replace_all(std::move(html), "{vpn_name}", escape_markup(vpn_name));
  // The attachment is read in full before any connection is made, so a missing file throws first.
  std::string attachment = read_file(conf_path);

  std::string host = text_at(smtp, "host").value_or("");
  int port = port_of(smtp);
  bool use_ssl = flag_at(smtp, "use_ssl", false);
  // Defaults: no implicit TLS, STARTTLS on, certificate checks on.
  bool use_tls = flag_at(smtp, "use_tls", true);
  bool verify = flag_at(smtp, "verify_ssl", true);
  std::string login = text_at(smtp, "user").value_or("");
  std::string password = text_at(smtp, "password").value_or("");
  std::string url = server_url(host, port, use_ssl);

  // Declared before the handle so that the handle, which may still send QUIT, goes first.
  Slist headers, recipients;
  curl::Mime message;
  const curl::Api& cu = curl::api();
  curl::Easy handle(cu.easy_init());
  if (!handle) throw MailError("no se pudo crear el cliente de correo");
  CURL* c = handle.get();

  append(headers, "Date: " + rfc5322_date());
  if (!sender.empty()) append(headers, "From: " + sender);
  append(headers, "To: " + to);
  append(headers, "Subject: " + encode_subject(subject_text));
  append(recipients, "<" + to + ">");

  // `message` owns the top MIME tree. `alternative` is owned by it once it is attached as subparts
  // below.
  message.reset(cu.mime_init(c));
  curl_mime* alternative = cu.mime_init(c);
  curl_mimepart* part = cu.mime_addpart(alternative);
  cu.mime_data(part, MAIL_PLAIN_TEXT, CURL_ZERO_TERMINATED);
  cu.mime_type(part, "text/plain");
  part = cu.mime_addpart(alternative);
  cu.mime_data(part, html.data(), html.size());
  // A charset is declared only when the HTML has non-ASCII bytes.
  cu.mime_type(part, is_ascii(html) ? "text/html" : "text/html; charset=utf-8");
  cu.mime_encoder(part, "quoted-printable");
  part = cu.mime_addpart(message.get());
  cu.mime_subparts(part, alternative);  // the message owns it from here
  cu.mime_type(part, "multipart/alternative");
  part = cu.mime_addpart(message.get());
  cu.mime_data(part, attachment.data(), attachment.size());
  cu.mime_filename(part, (client + ".conf").c_str());
  cu.mime_type(part, "application/octet-stream");
  cu.mime_encoder(part, "base64");

  // libcurl writes its failure text here; when it stays empty, the code's strerror text is logged
  // instead.
  char errbuf[CURL_ERROR_SIZE] = {0};
  cu.easy_setopt(c, CURLOPT_URL, url.c_str());
  cu.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // No signals are used for timeouts, which matters because sends run on worker threads.
  cu.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // No proxy is used for any host.
  cu.easy_setopt(c, CURLOPT_NOPROXY, "*");
  cu.easy_setopt(c, CURLOPT_CONNECTTIMEOUT, MAIL_TIMEOUT_SECONDS);
  cu.easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, MAIL_TIMEOUT_SECONDS);
  // The transfer is aborted if it moves less than 1 byte per second for MAIL_TIMEOUT_SECONDS.
  cu.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  cu.easy_setopt(c, CURLOPT_LOW_SPEED_TIME, MAIL_TIMEOUT_SECONDS);
  // STARTTLS is required when use_tls is set without use_ssl. smtps already encrypts, and with
  // neither set the session stays plain.
  cu.easy_setopt(c, CURLOPT_USE_SSL, (!use_ssl && use_tls) ? long(CURLUSESSL_ALL) : long(CURLUSESSL_NONE));
  cu.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
  // The value 2 makes libcurl check that the certificate matches the host name.
  cu.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
  use_system_trust_store(c);
  if (!login.empty()) {
    cu.easy_setopt(c, CURLOPT_USERNAME, login.c_str());
    cu.easy_setopt(c, CURLOPT_PASSWORD, password.c_str());
  }
  std::string mail_from = "<" + sender + ">";
  cu.easy_setopt(c, CURLOPT_MAIL_FROM, mail_from.c_str());
  cu.easy_setopt(c, CURLOPT_MAIL_RCPT, recipients.get());
  // For SMTP, libcurl sends these entries as the message's headers.
  cu.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  cu.easy_setopt(c, CURLOPT_MIMEPOST, message.get());

  CURLcode rc = cu.easy_perform(c);
  // Only a failed transfer returns false; invalid input or settings have already thrown MailError.
  if (rc != CURLE_OK) {
    log::error("No se pudo enviar el correo a {}: {}", to, errbuf[0] ? errbuf : cu.easy_strerror(rc));
    return false;
  }
  return true;
}

}  // namespace zelto
