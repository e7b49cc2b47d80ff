// The status and command channels against the stand-in backend: what goes out, when the
// diagnosis is refreshed, the snapshot, the counting of 4003 rejections, reconnection, bad
// frames and TLS.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "channel_fixture.h"
#include "common/log.h"
#include "link/command_loop.h"
#include "link/status_loop.h"
#include "link/token.h"

namespace zelto {
namespace {

using namespace zelto::testing;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Collects the member names in order; ordered_json keeps insertion order, so the tests can check
// the order in which a message or snapshot was built.
std::vector<std::string> keys_of(const ojson& o) {
  std::vector<std::string> k;
  for (const auto& item : o.items()) k.push_back(item.key());
  return k;
}

// A builder that records its diagnosis flag and answers a small message at once.
struct RecordingBuilder {
  // Guards `flags`, because the builder runs on the loop's pool threads while the test thread
  // reads through seen().
  std::mutex mu;
  std::vector<bool> flags;
  double delay = 0;  // seconds before answering (lets a close that arrived be noticed first)
  // The returned StatusBuilder captures `this`, so the RecordingBuilder must outlive the
  // LoopRunner that calls it. "n" is the list size after the push, so the first call answers n =
  // 1, the second n = 2, and so on.
  StatusBuilder fn() {
    return [this](NotifyContext&, bool diagnose) {
      if (delay > 0) std::this_thread::sleep_for(std::chrono::duration<double>(delay));
      std::lock_guard l(mu);
      flags.push_back(diagnose);
      return ojson{{"type", "connected_users_update"}, {"n", flags.size()}};
    };
  }
  // Returns a copy taken under the lock, so the caller can inspect it while the loop keeps
  // appending.
  std::vector<bool> seen() {
    std::lock_guard l(mu);
    return flags;
  }
};

struct Channels : ::testing::Test {
  TempDir dir;
  StandinBackend backend{StandinBackend::Options{.shared_key = std::string("clave compartida")}};
  Settings settings = channel_settings(backend.url(), dir.path());
};

// With both WireGuard queries throwing, the message still carries all thirteen members in a fixed
// order. It falls back to an empty user list, an empty ports map and a null public IP, and it logs
// one warning per failure. A failed running check still reports server_running as true.
TEST_F(Channels, StatusMessageMembersAndFallbacks) {
  auto ctx = fast_context(settings);
  auto& wg = static_cast<FakeWireGuard&>(*ctx->backend);
  wg.fail_listing = true;
  wg.fail_running = true;
  log::Capture logs;
  ojson m = build_status_message(*ctx, true);
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"type", "system", "connected_users", "ports_status", "upnp",
                                                  "public_ip", "local_ip", "link", "device_type", "device_id",
                                                  "agent_version", "server_running", "relay_traffic"}));
  EXPECT_EQ(m["type"], "connected_users_update");
  EXPECT_EQ(m["connected_users"], ojson::array());
  EXPECT_EQ(m["ports_status"], ojson::object());
  EXPECT_TRUE(m["public_ip"].is_null());
  EXPECT_EQ(m["device_id"], "dev-1");
  EXPECT_EQ(m["agent_version"], "3.0.2");
  EXPECT_EQ(m["server_running"], true);
  EXPECT_EQ(m["relay_traffic"], ojson::object());
  EXPECT_TRUE(logs.contains(log::Level::Warning, "connected_clients: wg no responde"));
  EXPECT_TRUE(logs.contains(log::Level::Warning, "no se pudo saber si el servidor esta en marcha: estado desconocido"));

  // The ports file's names and flags; the stored diagnosis reused without a refresh.
  dir.write("UPNP_conf.yaml", "- {Name: VPN, Active: true, Port: 51820}\n- {Name: SSH, Active: false, Port: 22}\n");
  // Second pass: the listing now works, and a diagnosis stored under "upnp" in the state must come
  // back unchanged when build_status_message is asked not to refresh.
  wg.fail_listing = false;
  wg.rows = {{.name = "movil", .connected = true}};
  ctx->state.set("upnp", ojson{{"classification", "stored"}});
  m = build_status_message(*ctx, false);
  EXPECT_EQ(m["ports_status"], (ojson{{"VPN", true}, {"SSH", false}}));
  EXPECT_EQ(m["upnp"]["classification"], "stored");
  EXPECT_EQ(m["connected_users"][0]["Name"], "movil");
}

TEST_F(Channels, StatusLoopSendsRefreshesAndReconnects) {
  std::string plain = plain_token("device-token", "owner@example.org");
  std::string token = encrypt_text(plain, "clave compartida");
  auto ctx = fast_context(settings, token);
  RecordingBuilder builder;
  LoopRunner loop;
  loop.spawn([&](auto& pool) { return status_loop(*ctx, pool, builder.fn()); });
  // With status_interval at 0.05 s, eight builder calls take well under a second; the 20 s limit
  // only guards against a hung loop.
  ASSERT_TRUE(wait_until([&] { return builder.seen().size() >= 8; }, 20));
  EXPECT_TRUE(ctx->state.flag("status_connected"));
  // Close code 1000 is an ordinary close. The loop reconnects after reconnect_delay (0.1 s here)
  // and must not count the close as a rejection.
  backend.close("status", 1000);
  ASSERT_TRUE(wait_until([&] { return backend.connections("status").size() >= 2 && builder.seen().size() >= 12; }, 20));
  loop.stop();

  auto flags = builder.seen();
  // Messages 1 and 7 of a connection refresh the diagnosis, and so does the first after reconnecting.
  std::vector<bool> first(flags.begin(), flags.begin() + 8);
  // Within one connection, calls 1 and 7 (indices 0 and 6) asked for a refresh and the rest did
  // not.
  EXPECT_EQ(first, (std::vector<bool>{true, false, false, false, false, false, true, false}));
  auto conns = backend.connections("status");
  auto second_frames = conns[1]["frames"];
  ASSERT_FALSE(second_frames.empty());
  // Frames carry the builder's call number: the first after reconnecting asked for a refresh.
  int n = json::parse(second_frames[0].get<std::string>())["n"].get<int>();
  // The builder numbers its calls from 1, so call n's flag sits at index n - 1. For example, if
  // the second connection's first frame says n = 9, flags[8] must be true.
  EXPECT_TRUE(flags.at(std::size_t(n - 1))) << "first message after reconnecting";
  EXPECT_EQ(ctx->state.get("rechazos_4003"), ojson(0));
  EXPECT_TRUE(ctx->state.contains("last_status"));

  // The token reached the backend percent-encoded and deciphers to the exact plain text.
  EXPECT_EQ(conns[0]["plain_token"], plain);
  // The raw query must carry no literal '+' or '/', must end with device_id=dev-1, and must
  // contain %3D for the token's base64 padding.
  std::string raw = conns[0]["raw_query"];
  EXPECT_EQ(raw.find('+'), std::string::npos);
  EXPECT_EQ(raw.find('/'), std::string::npos);
  EXPECT_EQ(raw.find("device_id=dev-1"), raw.size() - std::string("device_id=dev-1").size());
  EXPECT_NE(raw.find("%3D"), std::string::npos);  // base64 padding

  // The snapshot of the last message.
  auto snapshot = ojson::parse(slurp(dir / "estado.json"));
  // The snapshot in estado.json holds a fixed set of members in this order.
  EXPECT_EQ(keys_of(snapshot), (std::vector<std::string>{"ts", "status_connected", "commands_connected",
                                                         "server_running", "public_ip", "local_ip", "link", "upnp",
                                                         "relay"}));
  // The timestamp is in seconds since the epoch; 30 s of slack absorbs the test's own run time.
  EXPECT_NEAR(snapshot["ts"].get<double>(), double(std::time(nullptr)), 30);
  EXPECT_EQ(snapshot["status_connected"], true);
  // No temporary file may remain next to the snapshot once the writes are done.
  EXPECT_FALSE(fs::exists(dir / "estado.json.tmp"));
  EXPECT_TRUE(loop.failure.empty()) << loop.failure;
}

// query() percent-encodes the token's reserved characters: "a+b/c=" becomes a%2Bb%2Fc%3D. The same
// string must then reach the backend unchanged as the raw query.
TEST_F(Channels, PercentEncodedQuery) {
  auto ctx = fast_context(settings, "a+b/c=");
  EXPECT_EQ(ctx->query(), "token=a%2Bb%2Fc%3D&device_id=dev-1");
  RecordingBuilder builder;
  LoopRunner loop;
  loop.spawn([&](auto& pool) { return status_loop(*ctx, pool, builder.fn()); });
  ASSERT_TRUE(wait_until([&] { return !backend.connections("status").empty(); }, 10));
  loop.stop();
  EXPECT_EQ(backend.connections("status")[0]["raw_query"], "token=a%2Bb%2Fc%3D&device_id=dev-1");
}

// The loop rewrites estado.json every 0.05 s while this test reads it in a tight loop for 2 s. The
// 200000-byte pad makes any torn or partial write show up as bad JSON or a short pad.
TEST_F(Channels, SnapshotIsNeverSeenHalfWritten) {
  auto ctx = fast_context(settings);
  ctx->relay_status = [] { return ojson{{"mode", "direct"}}; };
  // Big enough that a partial write would show.
  StatusBuilder big = [](NotifyContext&, bool) {
    return ojson{{"server_running", true}, {"link", {{"pad", std::string(200000, 'x')}}}};
  };
  LoopRunner loop;
  loop.spawn([&](auto& pool) { return status_loop(*ctx, pool, big); });
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "estado.json"); }, 10));
  int reads = 0, bad = 0;
  double last_ts = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline) {
    // Calling parse with allow_exceptions = false returns a discarded value instead of throwing,
    // so a broken read is counted rather than aborting the test.
    auto parsed = json::parse(slurp(dir / "estado.json"), nullptr, false);
    ++reads;
    if (parsed.is_discarded() || parsed["link"]["pad"].get<std::string>().size() != 200000) ++bad;
    else last_ts = std::max(last_ts, parsed["ts"].get<double>());
  }
  loop.stop();
  EXPECT_EQ(bad, 0) << "of " << reads;
  // The "relay" member of the snapshot comes from ctx->relay_status, not from the builder's
  // message.
  EXPECT_EQ(ojson::parse(slurp(dir / "estado.json"))["relay"], (ojson{{"mode", "direct"}}));
}

// guardar_estado must not create a missing data folder. Failing to write there costs only a Debug
// line that names the target path.
TEST_F(Channels, MissingDataFolderCostsOnlyADebugLine) {
  Settings elsewhere = channel_settings(backend.url(), dir / "missing");
  auto ctx = fast_context(elsewhere);
  log::Capture logs;
  guardar_estado(*ctx, ojson{{"server_running", true}});
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_TRUE(logs.contains(log::Level::Debug, "no se pudo guardar el estado en " + (dir / "missing" / "estado.json").string()));
}

// Sequences of closes against the rejection counting.
TEST_F(Channels, RejectionCounting) {
  // `plans` is applied one plan per connection, in order. `unlinked` is how many times the
  // on_unlinked hook must run.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, json>> plans;  // channel, plan
    bool with_commands;
    int unlinked;
  };
  // Two 4003 closes in a row retire the machine. A message delivered between them resets the
  // count. One 4003 on each channel adds up to two. Codes 1000, 1011 and 4001 count nothing.
  std::vector<Case> cases = {
      {"two 4003 on the status channel", {{"status", {{"close", 4003}}}, {"status", {{"close", 4003}}}}, false, 1},
      {"a message between two 4003",
       {{"status", {{"close", 4003}}}, {"status", {{"close", 4003}, {"after_frames", 1}}}}, false, 0},
      {"one 4003 per channel", {{"status", {{"close", 4003}}}, {"commands", {{"close", 4003}}}}, true, 1},
      {"other codes count nothing",
       {{"status", {{"close", 1000}}}, {"status", {{"close", 1011}}}, {"status", {{"close", 4001}}}}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandinBackend b;
    for (const auto& [channel, plan] : c.plans) b.plan(channel, plan);
    // With the status channel's plans used up, every later connection stays open.
    std::size_t status_plans = 0;
    // Counts the status channel's plans. Waiting for one more status connection than there are
    // plans means every planned close has been played.
    for (const auto& p : c.plans) status_plans += p.first == "status";
    auto ctx = fast_context(channel_settings(b.url(), dir.path()));
    std::atomic<int> unlinked = 0;
    ctx->on_unlinked = [&] { ++unlinked; };
    RecordingBuilder builder;
    // The 0.3 s delay lets a close that the backend sends on connect arrive before the first
    // message goes out. Without it, a message could slip in and reset the count in the plain
    // two-4003 case.
    builder.delay = 0.3;  // a close sent on connection is seen before the first message goes out
    log::Capture logs;
    LoopRunner loop;
    loop.spawn([&](auto& pool) { return status_loop(*ctx, pool, builder.fn()); });
    if (c.with_commands)
      loop.spawn([&](auto& pool) {
        return command_loop(*ctx, pool, [](NotifyContext&, const json&) { return std::string("OK"); });
      });
    ASSERT_TRUE(wait_until([&] { return b.connections("status").size() > status_plans; }, 20));
    if (c.with_commands) {
      ASSERT_TRUE(wait_until([&] { return b.connections("commands").size() >= 1; }, 10));
    }
    // Waits for the hook only in the cases that expect it; the other cases pass at once.
    ASSERT_TRUE(wait_until([&] { return c.unlinked == 0 || unlinked > 0; }, 10));
    loop.stop();
    EXPECT_EQ(unlinked, c.unlinked);
    EXPECT_EQ(ctx->state.flag("retirado"), c.unlinked > 0);
    // The retired wait is retired_delay (1.5 s) and the normal wait is reconnect_delay (0.1 s),
    // both taken from fast_context's timings.
    EXPECT_EQ(espera_reconexion(*ctx), c.unlinked > 0 ? 1.5 : 0.1);
    if (c.unlinked) {
      EXPECT_TRUE(logs.contains(log::Level::Warning, "Zelto dice que este equipo ya no es el servidor de la cuenta (2/2)"));
      EXPECT_TRUE(logs.contains(log::Level::Warning, "Este equipo ya no sirve la cuenta: se retira."));
    }
  }
}

// Five 4003 closes raise the counter to 5 but run the hook only once.
TEST_F(Channels, RetiredMachineCallsTheHookOnceAndWaitsLonger) {
  auto ctx = fast_context(settings);
  int unlinked = 0;
  ctx->on_unlinked = [&] { ++unlinked; };
  for (int i = 0; i < 5; ++i) anotar_cierre(*ctx, 4003);
  EXPECT_EQ(unlinked, 1);
  EXPECT_EQ(ctx->state.get("rechazos_4003"), ojson(5));
  // With default timings, a retired machine waits 300 s and a fresh one waits 5 s.
  ctx->timings = {};
  EXPECT_EQ(espera_reconexion(*ctx), 300);
  auto fresh = fast_context(settings);
  fresh->timings = {};
  EXPECT_EQ(espera_reconexion(*fresh), 5);
  // A failing hook is logged, never raised.
  auto failing = fast_context(settings);
  failing->on_unlinked = [] { throw std::runtime_error("no se pudo"); };
  log::Capture logs;
  // A close with no code sits between the two 4003 closes, yet the hook still runs and throws. Its
  // error must come out as a warning, not as an exception from anotar_cierre.
  anotar_cierre(*failing, 4003);
  anotar_cierre(*failing, std::nullopt);
  anotar_cierre(*failing, 4003);
  EXPECT_TRUE(logs.contains(log::Level::Warning, "al retirarse: no se pudo"));
}

// The backend stops answering pings, so the status channel closes after ping_timeout (0.6 s). The
// commands channel is refused with HTTP 403. Neither case counts as a 4003 rejection, and the ws
// token must never appear in the logs.
TEST_F(Channels, UnansweredPingClosesAndRefusalIsAnError) {
  auto ctx = fast_context(settings);
  backend.configure({{"answer_pings", false}});
  backend.plan("commands", {{"refuse", 403}});
  log::Capture logs;
  RecordingBuilder builder;
  LoopRunner loop;
  loop.spawn([&](auto& pool) { return status_loop(*ctx, pool, builder.fn()); });
  loop.spawn([&](auto& pool) {
    return command_loop(*ctx, pool, [](NotifyContext&, const json&) { return std::string("OK"); });
  });
  ASSERT_TRUE(wait_until([&] { return logs.contains(log::Level::Warning, "[estado] conexion cerrada: sin respuesta al ping"); }, 20));
  ASSERT_TRUE(wait_until([&] { return logs.contains(log::Level::Warning, "[ordenes] error: el servidor rechazo la conexion WebSocket (HTTP 403)"); }, 20));
  ASSERT_TRUE(wait_until([&] { return backend.connections("status").size() >= 2; }, 20));
  loop.stop();
  EXPECT_EQ(ctx->state.get("rechazos_4003").value_or(0), 0);
  EXPECT_EQ(logs.text().find(ctx->ws_token), std::string::npos);
}

// After a backend restart, both loops must reconnect, with exactly one open connection per channel
// and both connected flags set again.
TEST_F(Channels, BothChannelsComeBackAfterABackendRestart) {
  auto ctx = fast_context(settings);
  RecordingBuilder builder;
  LoopRunner loop;
  loop.spawn([&](auto& pool) { return status_loop(*ctx, pool, builder.fn()); });
  loop.spawn([&](auto& pool) {
    return command_loop(*ctx, pool, [](NotifyContext&, const json&) { return std::string("OK"); });
  });
  ASSERT_TRUE(wait_until([&] { return ctx->state.flag("status_connected") && ctx->state.flag("commands_connected"); }, 10));
  backend.restart();
  ASSERT_TRUE(wait_until([&] { return backend.open_connections("status") == 1 && backend.open_connections("commands") == 1; }, 15));
  EXPECT_TRUE(wait_until([&] { return ctx->state.flag("status_connected") && ctx->state.flag("commands_connected"); }, 5));
  loop.stop();
}

TEST_F(Channels, CommandChannelFrames) {
  auto ctx = fast_context(settings);
  std::mutex mu;
  std::vector<json> orders;
  std::atomic<bool> in_order = false, overlap = false;
  // `in_order.exchange` flags any call that starts while another is still running, so `overlap`
  // shows whether orders ran concurrently.
  OrderHandler handler = [&](NotifyContext&, const json& order) {
    if (in_order.exchange(true)) overlap = true;
    if (order.value("mode", "") == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    {
      std::lock_guard l(mu);
      orders.push_back(order);
    }
    in_order = false;
    return std::string("OK");
  };
  auto seen = [&] {
    std::lock_guard l(mu);
    return orders;
  };
  log::Capture logs;
  LoopRunner loop;
  loop.spawn([&](auto& pool) { return command_loop(*ctx, pool, handler); });
  ASSERT_TRUE(wait_until([&] { return ctx->state.flag("commands_connected"); }, 10));
  ASSERT_TRUE(wait_until([&] { return !backend.connections("commands").at(0)["frames"].empty(); }, 10));
  // The first frame on a new commands connection is the "agent ready" text.
  EXPECT_EQ(backend.connections("commands")[0]["frames"][0], R"({"type": "text", "content": "agent ready"})");

  // The logged text is cut to 200 characters: "hola 'mundo'\n" is 13 characters, plus 187 'z's. It
  // is shown in double quotes because it contains a single quote.
  backend.send_frame("hola 'mundo'\n" + std::string(300, 'z'));
  // An object without an order shape, an array and a ping message all arrive before the orders.
  // None of them reaches the handler, which is why the first order seen is "slow".
  backend.send_frame(R"({"message": "add"})");
  backend.send_frame(R"([1, 2])");
  backend.send_frame(R"({"type": "ping"})");
  // A slow order: pings (every 0.2 s, 0.6 s to answer) keep the connection open meanwhile,
  // and the next order waits for it.
  backend.send_order({{"mode", "slow"}});
  // The handler sleeps 1.5 s on "slow". The reboot order must wait for it, and the single commands
  // connection must survive meanwhile.
  backend.send_order({{"mode", "reboot"}, {"name", "x"}});
  ASSERT_TRUE(wait_until([&] { return seen().size() >= 2; }, 15));
  auto got = seen();
  EXPECT_EQ(got[0]["mode"], "slow");
  EXPECT_EQ(got[1]["mode"], "reboot");
  EXPECT_FALSE(overlap);
  EXPECT_EQ(backend.connections("commands").size(), 1u);
  EXPECT_TRUE(logs.contains(log::Level::Warning,
                            "[ordenes] mensaje no JSON: \"hola 'mundo'\\n" + std::string(187, 'z') + "\""));
  EXPECT_EQ(logs.text().find("zzz'"), std::string::npos);

  // A frame over the limit closes the connection; the loop reconnects and carries on.
  backend.send_big_frame(2 * 1024 * 1024);
  ASSERT_TRUE(wait_until([&] { return backend.connections("commands").size() >= 2 && ctx->state.flag("commands_connected"); }, 15));
  backend.send_order({{"mode", "after"}});
  ASSERT_TRUE(wait_until([&] { return seen().size() >= 3; }, 10));
  loop.stop();
  EXPECT_EQ(seen().size(), 3u);
  EXPECT_TRUE(logs.contains(log::Level::Warning, "[ordenes] conexion cerrada: mensaje mayor de"));
  EXPECT_TRUE(loop.failure.empty()) << loop.failure;
}

// Uses single quotes unless the text has a ' and no ", in which case it uses double quotes. With
// both, it escapes \'. Backslash, tab, CR, LF and other control bytes are escaped. The encoded ñ
// stays as it is, but U+0085 is written as \x85.
TEST(QuotedLiteral, LikeTheLogShowsIt) {
  EXPECT_EQ(quoted_literal("abc"), "'abc'");
  EXPECT_EQ(quoted_literal("it's"), "\"it's\"");
  EXPECT_EQ(quoted_literal("a'b\"c"), "'a\\'b\"c'");
  EXPECT_EQ(quoted_literal("a\\b\tc\r\n\x01"), "'a\\\\b\\tc\\r\\n\\x01'");
  EXPECT_EQ(quoted_literal("ma\xc3\xb1" "ana\xc2\x85"), "'ma\xc3\xb1" "ana\\x85'");
}

TEST_F(Channels, TlsVerification) {
  TempDir certs;
  TestCa ca(certs.path());
  StandinBackend tls_backend({.cert = ca.cert, .key = ca.key});
  struct Case {
    bool verify;
    bool trust;
    bool connects;
  };
  // Verify with a trusted CA connects. Verify without trust fails with "certificate verify
  // failed". No verification connects anyway.
  for (auto c : {Case{true, true, true}, Case{true, false, false}, Case{false, false, true}}) {
    SCOPED_TRACE(std::to_string(c.verify) + std::to_string(c.trust));
    std::optional<ScopedEnv> trust;
    if (c.trust) trust.emplace("SSL_CERT_FILE", ca.ca.string());
    auto ctx = fast_context(channel_settings(tls_backend.url("localhost"), dir.path(), c.verify));
    EXPECT_EQ(ws_connect_kwargs(ctx->settings).tls, c.verify ? ws::TlsMode::Verify : ws::TlsMode::NoVerify);
    log::Capture logs;
    RecordingBuilder builder;
    LoopRunner loop;
    loop.spawn([&](auto& pool) { return status_loop(*ctx, pool, builder.fn()); });
    if (c.connects)
      EXPECT_TRUE(wait_until([&] { return !builder.seen().empty(); }, 10));
    else
      EXPECT_TRUE(wait_until([&] { return logs.contains(log::Level::Warning, "certificate verify failed"); }, 10));
    loop.stop();
    if (c.connects) {
      EXPECT_TRUE(logs.contains(log::Level::Info, "[estado] conectado a localhost:"));
    }
  }
  // The fixture's plain http URL yields TlsMode::None, whatever verify_ssl says.
  EXPECT_EQ(ws_connect_kwargs(settings).tls, ws::TlsMode::None);
}

}  // namespace
}  // namespace zelto
