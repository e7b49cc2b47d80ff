#pragma once
// Real servers on loopback for the order, post and mail tests: a certificate authority made with
// openssl, the form-post endpoints and a mail server (Python scripts beside this file), and a
// native WireGuard backend on temporary files with a stand-in `wg`.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../wireguard/native_fixture.h"
#include "common/process.h"
#include "common/text.h"
#include "link/notify.h"
#include "support/bed.h"
#include "wireguard/native.h"

namespace zelto::link_testing {

namespace fs = std::filesystem;
using zelto::testing::BackgroundProcess;
using zelto::testing::slurp;
using zelto::testing::TempDir;
using zelto::testing::wait_until;

inline const std::string kPython = "/usr/bin/python3";
inline const fs::path kHere = fs::path(ZELTO_SOURCE_DIR) / "tests/link";

// A CA and a certificate for 127.0.0.1 signed by it.
struct TestCa {
  TempDir dir;
  fs::path ca = dir / "ca.pem";
  fs::path cert = dir / "server.pem";
  fs::path key = dir / "server.key";

  TestCa() {
    auto run = [&](const std::vector<std::string>& argv) {
      RunResult r = run_process(argv);
      if (!r.ok()) throw std::runtime_error("openssl: " + r.err);
    };
    std::string d = dir.path().string();
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", d + "/ca.key", "-out", ca.string(),
         "-days", "2", "-subj", "/CN=Zelto Test CA"});
    run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key.string(), "-out", d + "/server.csr",
         "-subj", "/CN=127.0.0.1"});
    dir.write("ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    run({"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", ca.string(), "-CAkey", d + "/ca.key",
         "-CAcreateserial", "-out", cert.string(), "-days", "2", "-extfile", d + "/ext"});
  }
};

// One of the Python servers beside this file; it writes its port to <dir>/port when ready.
class ScriptServer {
 public:
  // With `ns`, it runs inside that network namespace (and listens on its loopback).
  ScriptServer(const std::string& script, std::vector<std::string> args, const zelto::testing::NetNs* ns = nullptr) {
    std::vector<std::string> argv{kPython, (kHere / script).string(), "--dir", dir.path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    process = std::make_unique<BackgroundProcess>(argv, ns);
    if (!wait_until([&] { return fs::exists(dir / "port") || !process->alive(); }, 15) || !fs::exists(dir / "port"))
      throw std::runtime_error(script + " did not start: " + process->log());
    port = std::stoi(slurp(dir / "port"));
  }
  std::string log() const { return process->log(); }

  TempDir dir;
  int port = 0;
  std::unique_ptr<BackgroundProcess> process;
};

// The backend's form-post endpoints.
class FormBackend : public ScriptServer {
 public:
  explicit FormBackend(const TestCa* tls = nullptr, const zelto::testing::NetNs* ns = nullptr)
      : ScriptServer("form_fixture.py",
                     tls ? std::vector<std::string>{"--cert", tls->cert.string(), "--key", tls->key.string()}
                         : std::vector<std::string>{},
                     ns) {}
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  void answer(const std::string& path, int status, const std::string& body) {
    answers[path] = {{"status", status}, {"body", body}};
    dir.write("answers.json", answers.dump());
  }
  // Forgets the recorded posts and the chosen answers.
  void reset() {
    answers = nlohmann::json::object();
    fs::remove(dir / "answers.json");
    fs::remove(dir / "posts.jsonl");
  }
  std::vector<nlohmann::json> posts() const {
    std::vector<nlohmann::json> out;
    if (!fs::exists(dir / "posts.jsonl")) return out;
    for (const auto& line : split_lines(slurp(dir / "posts.jsonl")))
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  nlohmann::json answers = nlohmann::json::object();
};

// One plain form backend for the whole test program (starting Python takes a second or two
// here), emptied for each caller.
inline FormBackend& fresh_form_backend() {
  static FormBackend shared;
  shared.reset();
  return shared;
}

// A mail server: "plain", "starttls" or "tls"; AUTH accepts agente / secreto.
class MailServer : public ScriptServer {
 public:
  MailServer(const std::string& mode, const TestCa& ca)
      : ScriptServer("smtp_fixture.py",
                     {"--mode", mode, "--cert", ca.cert.string(), "--key", ca.key.string()}) {}
  std::vector<nlohmann::json> mails() const {
    std::vector<nlohmann::json> out;
    for (int i = 1; fs::exists(dir / ("mail-" + std::to_string(i) + ".json")); ++i)
      out.push_back(nlohmann::json::parse(slurp(dir / ("mail-" + std::to_string(i) + ".json"))));
    return out;
  }
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    if (fs::exists(dir / "commands.log"))
      for (const auto& l : split_lines(slurp(dir / "commands.log")))
        if (!l.empty()) out.push_back(l);
    return out;
  }
};

// A stand-in `wg`: a running interface while <state>/up exists, with its peers in <state>/peers.
inline const char* kStandInWg = R"SH(
S="$FAKE_WG_STATE"
case "$1" in
  genkey|pubkey|genpsk) exec /usr/bin/wg "$@" ;;
  show)
    [ -e "$S/up" ] || { echo "Unable to access interface: No such device" >&2; exit 1; }
    if [ "$3" = dump ]; then printf 'c2VydmVy\tcHVi\t51820\toff\n'; cat "$S/peers" 2>/dev/null; fi
    exit 0 ;;
  set)
    if [ "$5" = remove ]; then
      grep -v "^$4	" "$S/peers" > "$S/peers.new"; mv "$S/peers.new" "$S/peers"; exit 0
    fi
    printf '%s\t%s\t(none)\t%s\t0\t0\t0\toff\n' "$4" "$(cat "$6")" "$8" >> "$S/peers" ;;
  syncconf) exit 0 ;;
  *) exit 1 ;;
esac
)SH";

// A server file in a data folder, a native backend on it, a stand-in `wg`, and a context whose
// backend URL points at `backend_url`.
struct OrderBed {
  TempDir data;
  TempDir state;
  zelto::testing::ScopedEnv state_env{"FAKE_WG_STATE", state.path().string()};
  zelto::testing::StandInTools tools;
  YAML::Node yaml;
  std::unique_ptr<NotifyContext> ctx;

  explicit OrderBed(const std::string& backend_url) {
    tools.add("wg", kStandInWg);
    tools.add("route", "exit 0");
    data.write("wg0.conf", wireguard::testing::server_text(), 0600);
    yaml["data_dir"] = data.path().string();
    yaml["upnp_conf"] = (data / "UPNP_conf.yaml").string();
    yaml["backend"]["url"] = backend_url;
    yaml["wireguard"]["backend"] = "native";
    yaml["wireguard"]["interface"] = "wg0";
    yaml["wireguard"]["server_conf"] = (data / "wg0.conf").string();
    yaml["wireguard"]["configs_dir"] = (data / "clients").string();
    yaml["wireguard"]["endpoint_host"] = "vpn.example.test";
    yaml["network"]["public_ip_services"].push_back("http://127.0.0.1:9/");
    server_up(true);
    rebuild();
  }
  // A new context after a change of `yaml`.
  void rebuild() {
    ctx = std::make_unique<NotifyContext>();
    ctx->settings = Settings(YAML::Clone(yaml));
    ctx->device_token = "device-token-1";
    ctx->email = "owner@example.test";
    ctx->ws_token = "ws";
    ctx->backend = std::make_shared<wireguard::NativeBackend>(ctx->settings);
  }
  void server_up(bool up) {
    if (up) state.write("up", "");
    else fs::remove(state / "up");
  }
  fs::path conf(const std::string& name) const { return data / "clients" / (name + ".conf"); }
  std::string server_file() const { return slurp(data / "wg0.conf"); }
};

// Field pairs of a recorded post, as [[name, value], ...].
inline nlohmann::json pairs(std::initializer_list<std::pair<std::string, std::string>> list) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [k, v] : list) out.push_back({k, v});
  return out;
}

}  // namespace zelto::link_testing
