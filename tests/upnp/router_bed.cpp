/*
 * Implements the test fixtures: RouterBed makes four network namespaces and drives upnp-bed.sh
 * with their names, a work directory and the secure-mode flag passed in the environment. FakeIgd
 * and HttpFixture start Python helper scripts as background processes, inside a namespace when one
 * is given. Each helper writes its listening port to a .port file, which the constructor waits for
 * before it returns. What the scripts record is read back from their files, one line per call or
 * request.
 */
#include "upnp/router_bed.h"

#include "common/text.h"

namespace zelto::testing {
namespace {

// The helper scripts' directory, built from the source-tree macro, with a trailing slash so script
// names can be appended directly.
const std::string kScripts = std::string(ZELTO_SOURCE_DIR) + "/tests/upnp/";

// The system interpreter: a version manager's shim on PATH costs seconds per start.
std::string python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// Waits up to 10 s for the port file or the death of the process. The wait's result is ignored:
// the parse below decides, and a missing or unparsable port throws with the process log.
int wait_for_port_file(const fs::path& file, const BackgroundProcess& p) {
  wait_until([&] { return fs::exists(file) || !p.alive(); }, 10);
  auto port = parse_int(trim(slurp(file)));
  if (!port) throw std::runtime_error("fixture did not start: " + p.log());
  return int(*port);
}

}  // namespace

// The namespaces are created first because the script receives their names through the
// environment. A failed "up" throws from the constructor.
RouterBed::RouterBed(bool secure_mode) : secure_mode_(secure_mode) {
  router_ = std::make_unique<NetNs>("rtr");
  lan_ = std::make_unique<NetNs>("lan");
  lan2_ = std::make_unique<NetNs>("lanb");
  wan_ = std::make_unique<NetNs>("wan");
  auto r = script({"up"});
  if (!r.ok()) throw std::runtime_error("upnp-bed.sh up failed: " + r.err + r.out);
}

// The result of "down" is not checked.
RouterBed::~RouterBed() { script({"down"}); }

RunResult RouterBed::script(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"bash", kScripts + "upnp-bed.sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions o;
  o.env = {{"NS_ROUTER", router_->name()}, {"NS_LAN", lan_->name()},   {"NS_LAN2", lan2_->name()},
           {"NS_WAN", wan_->name()},       {"BED_DIR", dir_.path()}, {"SECURE_MODE", secure_mode_ ? "yes" : "no"}};
  o.timeout = std::chrono::seconds(60);
  return run_process(argv, o);
}

// An ASSERT failure inside a void helper ends only this helper, not the calling test.
void RouterBed::stop_daemon() { ASSERT_TRUE(script({"stop"}).ok()); }
void RouterBed::start_daemon() {
  auto r = script({"start"});
  ASSERT_TRUE(r.ok()) << r.err;
}
void RouterBed::set_wan_ip(const std::string& address) { ASSERT_TRUE(script({"wanip", address}).ok()); }

std::string RouterBed::mappings_seen_from(const NetNs& ns) const {
  auto r = ns.exec({"upnpc", "-u", kRootUrl, "-l"});
  std::string out;
  for (const auto& line : split_lines(r.out)) {
    auto words = split_ws(line);
    if (words.size() >= 3 && (words[1] == "UDP" || words[1] == "TCP")) out += words[1] + " " + words[2] + "\n";
  }
  return out;
}

void RouterBed::map_from(const NetNs& ns, const std::string& client, int port, const std::string& proto) const {
  // Maps the same external and internal port for `client`, described as "other". A successful
  // upnpc says "is redirected to internal".
  auto r = ns.exec({"upnpc", "-u", kRootUrl, "-e", "other", "-a", client, std::to_string(port), std::to_string(port), proto});
  ASSERT_NE(r.out.find("is redirected to internal"), std::string::npos) << r.out << r.err;
}

FakeIgd::FakeIgd(nlohmann::json plan, const NetNs* ns) {
  // The plan's bind address, or loopback when it has none, becomes the host in root_url.
  host_ = plan.value("bind", std::string("127.0.0.1"));
  dir_.write("plan.json", plan.dump());
  process_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{python(), kScripts + "fake_igd.py", (dir_ / "plan.json").string(), (dir_ / "calls").string()},
      ns);
  port_ = wait_for_port_file(dir_ / "calls.port", *process_);
}

std::string FakeIgd::root_url() const { return "http://" + host_ + ":" + std::to_string(port_) + "/rootDesc.xml"; }

std::vector<nlohmann::json> FakeIgd::calls() const {
  // One JSON object per line of the calls file; blank lines, after trimming, are skipped.
  std::vector<nlohmann::json> out;
  for (const auto& line : split_lines(slurp(dir_ / "calls")))
    if (!trim(line).empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

int FakeIgd::description_fetches() const {
  // One line per description fetch in calls.desc, or 0 when the file does not exist yet.
  return fs::exists(dir_ / "calls.desc") ? int(split_lines(slurp(dir_ / "calls.desc")).size()) : 0;
}

HttpFixture::HttpFixture(const std::string& answer, const std::string& bind, const NetNs* ns, int status) {
  process_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{python(), kScripts + "http_fixture.py", answer, bind, (dir_ / "requests").string(),
                               std::to_string(status)},
      ns);
  port_ = wait_for_port_file(dir_ / "requests.port", *process_);
}

std::vector<std::string> HttpFixture::requests() const {
  std::vector<std::string> out;
  // Unlike calls, lines are not trimmed here; only lines that are fully empty are skipped.
  for (const auto& line : split_lines(slurp(dir_ / "requests")))
    if (!line.empty()) out.push_back(line);
  return out;
}

}  // namespace zelto::testing
