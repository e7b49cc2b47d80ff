/*
 * Turns orders from the backend's command channel into changes to local clients and ports, and
 * reports each one back to the backend. handle_message looks up the order's "mode" in a fixed
 * table and runs the matching cmd_ function. It turns any exception into "ERROR" and appends the
 * mode, name and result to the "commands" history kept in ctx.state. The cmd_ functions first
 * change the local side through ctx.backend, then post to the backend's HTTP endpoints through
 * _post, and send mail only after a successful post. rehacer_clientes rebuilds every local client
 * from the account's list, uploads configurations when the server is running and deletes leftover
 * .conf files.
 */
#include "link/zelto_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <map>
#include <set>

#include "common/atomic_file.h"
#include "common/log.h"
#include "common/text.h"
#include "link/mailer.h"
#include "upnp/upnp.h"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using wireguard::WireGuardError;

// The fields of an add order passed on to the backend, in this order.
const char* const NOTIFY_FIELDS[] = {"client_type", "first_name", "last_name", "email", "password"};

// A value as text the way the backend's own tools print it (None, True, 30).
std::string text_of(const json& v) {
  // Numbers go through dump, so 30 prints as 30 and 2.5 as 2.5; strings come back without quotes.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump();
}

// For log lines: a quoted literal, with line breaks shown as escapes so a value cannot forge lines.
std::string repr(const json* v) {
  // A missing member prints as None. A string "a", line break, "b" prints as 'a\nb' with a literal
  // backslash and n, and an embedded quote becomes \'.
  if (!v) return "None";
  if (!v->is_string()) return text_of(*v);
  std::string out = "'";
  for (char c : v->get<std::string>()) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\\' || c == '\'') out += std::string("\\") + c;
    else out += c;
  }
  return out + "'";
}

// false, null, zero, empty text and empty collections are off; everything else is on.
bool truthy(const json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  // Only emptiness counts for text, so the string "0" is on.
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// Null when the order is not an object or lacks the key; the pointer refers into `order` and is
// valid only as long as `order` is.
const json* member(const json& order, const char* key) {
  if (!order.is_object()) return nullptr;
  auto it = order.find(key);
  return it == order.end() ? nullptr : &*it;
}

// The member as text when it is there and truthy; `fallback` otherwise.
std::string text_or(const json& order, const char* key, const std::string& fallback = "") {
  const json* v = member(order, key);
  return v && truthy(*v) ? text_of(*v) : fallback;
}

// The client's name. The WireGuard backend validates names too; this keeps an order from
// ever naming anything but a single file in the clients folder, whatever backend runs.
std::string client_name(const json& order) {
  // A missing name throws; a name that is not a string is used as text, so 7 becomes "7".
  const json* v = member(order, "name");
  if (!v) throw std::runtime_error("la orden no trae 'name'");
  std::string name = text_of(*v);
  // Rejected: empty, "." or "..", and any name with a slash, a backslash or a control character;
  // the error shows control characters as '?' so the message stays on one line.
  bool bad = name.empty() || name == "." || name == "..";
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) bad = true;
  if (bad) {
    std::string shown;
    for (unsigned char c : name) shown += (c < 0x20 || c == 0x7f) ? '?' : char(c);
    throw WireGuardError("Nombre de cliente no valido: '" + shown + "'");
  }
  return name;
}

// The token of a post: the order's own when it carries one, the device's otherwise.
std::string order_token(const NotifyContext& ctx, const json& order) {
  // Only null falls back to the device token; an empty string token is sent as it is.
  const json* v = member(order, "token");
  return v && !v->is_null() ? text_of(*v) : ctx.device_token;
}

// Days until expiry, 365 when the value is absent, zero, unreadable or outside int. Examples: 30
// gives 30, " 45 " gives 45 after trimming, 2.9 gives 2, 0 and "abc" give 365, and -5 passes
// through as -5.
int days_of(const json& order) {
  constexpr int DEFAULT_DAYS = 365;
  const json* v = member(order, "days_expiration");
  if (!v) return DEFAULT_DAYS;
  long long days = 0;
  if (v->is_number_integer() || v->is_number_unsigned()) {
    // Checked before get<long long>, so an unsigned value beyond INT_MAX is never converted.
    if (v->is_number_unsigned() && v->get<unsigned long long>() > (unsigned long long)INT_MAX) return DEFAULT_DAYS;
    days = v->get<long long>();
  } else if (v->is_number_float()) {
    double d = std::trunc(v->get<double>());
    // Truncated first, so NaN, infinity or 1e300 fall back to the default instead of reaching the
    // cast to long long.
    if (!std::isfinite(d) || std::fabs(d) > INT_MAX) return DEFAULT_DAYS;
    days = (long long)d;
  } else if (v->is_string()) {
    auto n = parse_int(trim(v->get<std::string>()));
    if (!n) return DEFAULT_DAYS;
    days = *n;
  } else {
    return DEFAULT_DAYS;
  }
  if (days == 0 || days < INT_MIN || days > INT_MAX) return DEFAULT_DAYS;
  return int(days);
}

// "pepe" -> "Pepe", "MARIA" -> "Maria" (ASCII letters; others kept as they are).
std::string capitalized(std::string s) {
  // Works byte by byte and leaves every byte of 0x80 or above untouched, so "ÁLVARO" becomes
  // "Álvaro" and the UTF-8 bytes of Á stay intact.
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c < 0x80) s[i] = char(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return s;
}

// A path reported by the backend for this record wins; otherwise the backend's usual path for the
// name is used.
fs::path record_conf(NotifyContext& ctx, const wireguard::ClientRecord& rec, const std::string& name) {
  return rec.conf_path ? *rec.conf_path : ctx.backend->client_conf_path(name);
}

// The subject the backend chose for new-client mail, when it sent one.
std::optional<std::string> order_subject(const json& order, const std::string& name) {
  // Walks index_content.emails.new_client_certificate; any level that is missing or of the wrong
  // type yields none. Example: the text Nuevo cliente and the name pepe give Nuevo cliente "pepe".
  const json* content = member(order, "index_content");
  if (!content || !content->is_object()) return std::nullopt;
  const json* emails = member(*content, "emails");
  if (!emails || !emails->is_object()) return std::nullopt;
  const json* text = member(*emails, "new_client_certificate");
  if (!text || !text->is_string()) return std::nullopt;
  return text->get<std::string>() + " \"" + name + "\"";
}

bool mail_conf(NotifyContext& ctx, const YAML::Node& smtp, const json& order, const std::string& name,
               const fs::path& conf, const std::string& kind, const std::optional<std::string>& subject) {
  // Recipient, VPN name, user and language come from the order, with "es" when LANG is absent or
  // not truthy.
  return send_client_conf(smtp, text_or(order, "email"), name, text_or(order, "vpn_name"),
                          capitalized(text_or(order, "user")), conf, text_or(order, "LANG", "es"), kind, subject);
}

// Only ok() maps to "OK"; every other post outcome is "ERROR".
std::string result_of(const PostResult& r) { return r.ok() ? RESULT_OK : RESULT_ERROR; }

using Handler = std::string (*)(NotifyContext&, const json&);

const std::map<std::string, Handler>& handlers() {
  // A function-local static built once on first use; modes match exactly, so "Add" is unknown.
  static const std::map<std::string, Handler> table{
      {"add", cmd_add},   {"delete", cmd_delete}, {"cert", cmd_cert}, {"port", cmd_port},
      {"url", cmd_url},   {"relay", cmd_relay},   {"plan", cmd_plan},
  };
  return table;
}

// Whether `ancestor` is one of the folders above `p`, as both are written (no links, no "..").
bool written_inside(const fs::path& p, const fs::path& ancestor) {
  // Root and relative parts are kept, while empty parts from a trailing slash and "." parts are
  // dropped, so "/srv/z/" and "/srv/z" compare equal.
  auto parts = [](const fs::path& x) {
    std::vector<std::string> out;
    for (const auto& c : x)
      if (!c.empty() && c != ".") out.push_back(c.string());
    return out;
  };
  auto a = parts(ancestor), b = parts(p);
  // Only a strictly deeper path counts: "/srv/z/clients" is inside "/srv/z", but "/srv/z" is not
  // inside itself, and an absolute path never matches a relative one.
  if (ancestor.is_absolute() != p.is_absolute() || a.size() >= b.size()) return false;
  return std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

std::string handle_message(NotifyContext& ctx, const json& order) {
  // A missing mode, a mode that is not a string or one not in the table is logged and reported as
  // IGNORED, and no history entry is written.
  const json* mode = member(order, "mode");
  Handler handler = nullptr;
  if (mode && mode->is_string()) {
    auto it = handlers().find(mode->get<std::string>());
    if (it != handlers().end()) handler = it->second;
  }
  if (!handler) {
    log::warning("[ordenes] modo desconocido: {}", repr(mode));
    return RESULT_IGNORED;
  }
  std::string mode_text = mode->get<std::string>();
  std::string result;
  // A std::exception from a handler becomes ERROR here and is still recorded in the history below.
  try {
    result = handler(ctx, order);
  } catch (const std::exception& e) {
    log::error("[ordenes] '{}' fallo: {}", mode_text, e.what());
    result = RESULT_ERROR;
  }
  const json* name = member(order, "name");
  nlohmann::ordered_json entry;
  entry["mode"] = mode_text;
  // The name is stored as the order sent it, or null when absent, even when client_name would
  // reject it.
  entry["name"] = name ? nlohmann::ordered_json(*name) : nlohmann::ordered_json(nullptr);
  entry["result"] = result;
  // Keeps only the last HISTORY_SIZE entries: with 50 already stored, the 51st push erases the
  // oldest. A stored value that is not an array is replaced by a fresh list.
  ctx.state.update("commands", [&](std::optional<nlohmann::ordered_json> old) {
    nlohmann::ordered_json list = old && old->is_array() ? std::move(*old) : nlohmann::ordered_json::array();
    list.push_back(entry);
    if (list.size() > HISTORY_SIZE) list.erase(list.begin(), list.begin() + (list.size() - HISTORY_SIZE));
    return list;
  });
  return result;
}

std::string cmd_add(NotifyContext& ctx, const json& order) {
  // The client is created locally before the backend is told; if add_client throws, nothing is
  // posted and the order ends as ERROR.
  std::string name = client_name(order);
  wireguard::ClientRecord rec = ctx.backend->add_client(name, days_of(order));
  log::info("[ordenes] cliente '{}' creado ({})", name, rec.address.empty() ? "pivpn" : rec.address);

  // Fields go out as token, name and comment (empty when the comment is absent or null), then each
  // NOTIFY_FIELDS member that the order carries with a non-null value.
  FormFields fields{{"token", order_token(ctx, order)}, {"name", name}};
  const json* comment = member(order, "comment");
  fields.emplace_back("comment", comment && !comment->is_null() ? text_of(*comment) : "");
  for (const char* key : NOTIFY_FIELDS) {
    const json* v = member(order, key);
    if (v && !v->is_null()) fields.emplace_back(key, text_of(*v));
  }
  PostResult posted = _post(ctx, "add-user-notify/", fields);
  log::info("[ordenes] add-user-notify -> {}", posted.text());

  auto smtp = ctx.settings.smtp();
  // Mail needs a successful post, SMTP settings and a non-empty email; the mail's own outcome does
  // not change the result, which comes from the post alone.
  if (posted.ok() && smtp && !text_or(order, "email").empty())
    mail_conf(ctx, *smtp, order, name, record_conf(ctx, rec, name), "new", order_subject(order, name));
  return result_of(posted);
}

std::string cmd_delete(NotifyContext& ctx, const json& order) {
  std::string name = client_name(order);
  // Removal comes first; if it throws, the backend is not notified.
  ctx.backend->remove_client(name);
  PostResult posted = _post(ctx, "remove-user-notify/", {{"token", order_token(ctx, order)}, {"name", name}});
  log::info("[ordenes] cliente '{}' borrado -> {}", name, posted.text());
  return result_of(posted);
}

std::string cmd_url(NotifyContext& ctx, const json& order) {
  std::string name = client_name(order);
  // While the server is stopped the upload is refused, and the order ends as ERROR.
  if (!sirviendo(ctx))
    throw WireGuardError("El servidor esta parado: no se entrega la configuracion de '" + name +
                         "' hasta que arranque.");
  // This may rebuild the client with new keys when its conf and peer disagree, so the uploaded
  // file matches the peer.
  fs::path conf = conf_al_dia(ctx, name);
  if (!fs::exists(conf)) throw WireGuardError("No existe la configuracion del cliente '" + name + "'.");
  FormFile file{"file", name + ".conf", read_file(conf)};
  const json* vpn = member(order, "vpn_name");
  FormFields fields{{"name", name},
                    {"vpn_name", vpn && !vpn->is_null() ? text_of(*vpn) : ""},
                    {"token", ctx.device_token}};
  PostResult posted = _post(ctx, "get-ovpn-file-notify/", fields, {file});
  log::info("[ordenes] conf de '{}' subida -> {}", name, posted.text());
  return result_of(posted);
}

std::string cmd_cert(NotifyContext& ctx, const json& order) {
  std::string name = client_name(order);
  fs::path conf = conf_al_dia(ctx, name);
  if (!fs::exists(conf)) throw WireGuardError("No existe la configuracion del cliente '" + name + "'.");
  // With SMTP and an email, the result is the mail's; without them, the conf is uploaded as in a
  // url order, which requires the server to be running.
  auto smtp = ctx.settings.smtp();
  if (smtp && !text_or(order, "email").empty())
    return mail_conf(ctx, *smtp, order, name, conf, "cert", std::nullopt) ? RESULT_OK : RESULT_ERROR;
  log::info("[ordenes] sin SMTP: se sube la conf de '{}' al backend", name);
  return cmd_url(ctx, order);
}

std::string cmd_port(NotifyContext& ctx, const json& order) {
  std::string port;
  bool on = false;
  // ssh_active wins over vpn_active, which wins over the port/action pair; with neither flag
  // present, a missing port means VPN, and only an action reading ON (in any case) turns it on.
  if (const json* ssh = member(order, "ssh_active")) {
    port = "SSH";
    on = truthy(*ssh);
  } else if (const json* vpn = member(order, "vpn_active")) {
    port = "VPN";
    on = truthy(*vpn);
  } else {
    const json* p = member(order, "port");
    port = p && !p->is_null() ? text_of(*p) : "VPN";
    const json* action = member(order, "action");
    on = action && !action->is_null() && to_upper(text_of(*action)) == "ON";
  }
  // The name reaches the ports file's lookup and the log; a line break there would forge lines.
  for (unsigned char c : port)
    if (c < 0x20 || c == 0x7f) throw std::runtime_error("nombre de puerto no valido");
  // The action sent is the order's own text when it is truthy; otherwise it is ON or OFF from the
  // state worked out above.
  std::string action = text_or(order, "action", on ? "ON" : "OFF");
  PostResult posted =
      _post(ctx, "on-function-notify/", {{"token", order_token(ctx, order)}, {"action", action}, {"port", port}});
  // The local ports file and the UPnP service are touched only after the backend has accepted the
  // change.
  if (posted.ok()) {
    fs::path file = ctx.settings.upnp_conf();
    if (!set_port_active(file, port, on))
      log::warning("[ordenes] el puerto '{}' no esta en {}", port, file.string());
    if (ctx.upnp_service) ctx.upnp_service->trigger();
  }
  log::info("[ordenes] puerto {} -> {} ({})", port, on ? "ON" : "OFF", posted.text());
  return result_of(posted);
}

std::string cmd_relay(NotifyContext& ctx, const json& order) {
  std::string action = text_or(order, "action", "reconfigure");
  // Without a callback the order is IGNORED; with one, the callback runs on this thread and the
  // order is OK once it returns, while an exception from it ends as ERROR in handle_message.
  if (!ctx.on_relay_change) {
    log::warning("[ordenes] cambio de relay ({}) pero nadie lo atiende", action);
    return RESULT_IGNORED;
  }
  log::info("[ordenes] el backend pide reconfigurar el relay ({})", action);
  ctx.on_relay_change(order);
  return RESULT_OK;
}

std::string cmd_plan(NotifyContext& ctx, const json& order) {
  // Same shape as cmd_relay: IGNORED without a callback, OK once the callback returns.
  if (!ctx.on_plan_change) {
    log::warning("[ordenes] cambio de plan pero nadie lo atiende");
    return RESULT_IGNORED;
  }
  log::info("[ordenes] el backend avisa de un cambio de plan");
  ctx.on_plan_change(order);
  return RESULT_OK;
}

// When the state cannot be read, the server is taken as running, so work goes ahead instead of
// waiting.
bool sirviendo(NotifyContext& ctx) {
  try {
    return ctx.backend->is_running();
  } catch (const std::exception& e) {
    log::warning("no se pudo saber si el servidor esta en marcha: {}", e.what());
    return true;
  }
}

// A conf that does not match its peer is replaced: the client is removed and added again with new
// keys, and the path of the new record is returned.
fs::path conf_al_dia(NotifyContext& ctx, const std::string& name) {
  if (ctx.backend->conf_hace_pareja(name)) return ctx.backend->client_conf_path(name);
  log::warning("[ordenes] la conf de '{}' no hace pareja con su peer: se rehace", name);
  ctx.backend->remove_client(name);
  wireguard::ClientRecord rec = ctx.backend->add_client(name);
  return record_conf(ctx, rec, name);
}

// Every post uses a 15-second timeout and the TLS verification choice from the settings.
PostResult _post(NotifyContext& ctx, const std::string& path, const FormFields& data, const std::vector<FormFile>& files) {
  return send_post_request(ctx.settings.http_url(path), data, files, 15, ctx.settings.verify_ssl());
}

std::vector<std::string> sync_clients(NotifyContext& ctx, const std::optional<std::vector<std::string>>& names,
                                      const std::string& vpn_name) {
  // Does the same as rehacer_clientes.
  return rehacer_clientes(ctx, names, vpn_name);
}

std::vector<std::string> rehacer_clientes(NotifyContext& ctx, const std::optional<std::vector<std::string>>& names,
                                          const std::string& vpn_name) {
  std::vector<std::string> lines;
  // No list at all (nullopt) changes nothing, but an empty list still removes every local client.
  if (!names) return lines;

  std::vector<std::string> local;
  // If the local clients cannot be listed, the result is that single line and nothing is removed.
  try {
    local = ctx.backend->list_clients();
  } catch (const std::exception& e) {
    return {std::string("No se pudieron listar los clientes locales: ") + e.what()};
  }
  // Every local client is removed first, so each account client comes back with fresh keys; a
  // failed removal is reported and the others go on.
  for (const auto& name : local) {
    try {
      ctx.backend->remove_client(name);
    } catch (const std::exception& e) {
      lines.push_back(fmt::format("No se pudo borrar el cliente '{}': {}", name, e.what()));
    }
  }
  if (!local.empty())
    lines.push_back(fmt::format(
        "Borrados los {} cliente(s) que habia en el equipo: se rehacen desde la lista de la cuenta.", local.size()));

  // Asked once, before the loop; when the server is stopped, clients are rebuilt but not uploaded.
  bool up = sirviendo(ctx);
  for (const auto& name : *names) {
    try {
      ctx.backend->add_client(name);
      if (!up) {
        lines.push_back(fmt::format("Cliente '{}' rehecho con claves nuevas.", name));
        continue;
      }
      json order = {{"mode", "url"}, {"name", name}, {"vpn_name", vpn_name}};
      // The line shows cmd_url's own result (OK or ERROR); its exceptions land in the catch below.
      std::string result = cmd_url(ctx, order);
      lines.push_back(fmt::format("Cliente '{}' rehecho con claves nuevas; configuracion subida ({}).", name, result));
    } catch (const std::exception& e) {
      lines.push_back(fmt::format("No se pudo rehacer el cliente '{}': {}", name, e.what()));
    }
  }
  if (!names->empty() && !up)
    lines.push_back("El servidor esta parado: las configuraciones se entregaran cuando arranque.");

  try {
    // Runs after the clients are rebuilt; a failure only adds a line.
    ctx.backend->asegurar_rutas();
  } catch (const std::exception& e) {
    lines.push_back(fmt::format("No se pudieron revisar las rutas: {}", e.what()));
  }

  // Files in the clients folder that belong to no client on the list are deleted last; each
  // failure is reported as a line.
  for (const auto& file : _confs_huerfanas(ctx, *names)) {
    std::string shown = file.filename().string();
    try {
      fs::remove(file);
      lines.push_back(fmt::format("Borrada la configuracion huerfana '{}'.", shown));
    } catch (const std::exception& e) {
      lines.push_back(fmt::format("No se pudo borrar '{}': {}", shown, e.what()));
    }
  }
  return lines;
}

std::vector<fs::path> _confs_huerfanas(NotifyContext& ctx, const std::vector<std::string>& names) {
  // Orphans are .conf files whose name without the extension is not on the list, so "pepe.conf"
  // stays when "pepe" is wanted.
  std::set<std::string> wanted(names.begin(), names.end());
  fs::path clients = ctx.settings.configs_dir();
  fs::path data = ctx.settings.data_dir();
  std::vector<fs::path> out;
  std::error_code ec;
  // Nothing is listed unless the clients folder exists and is written inside the data folder,
  // which keeps deletion inside that folder.
  if (!fs::is_directory(clients, ec) || !written_inside(clients, data)) return out;
  fs::directory_iterator it(clients, ec), end;
  // An error while opening or walking the folder gives an empty list, not a partial one.
  if (ec) return {};
  for (; it != end; it.increment(ec)) {
    if (ec) return {};
    std::string file = it->path().filename().string();
    if (!ends_with(file, ".conf")) continue;
    // A directory whose name ends in .conf is skipped.
    if (it->is_directory(ec)) continue;
    if (wanted.count(file.substr(0, file.size() - 5))) continue;
    out.push_back(it->path());
  }
  // Sorted so that deletions and their report lines come in a stable order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zelto
