// The control path against the real tarnwell-app on the headless backend: the driver speaks
// for the page of "main", the real `tarnwell` program and raw connections for the agent.

#include <thread>

#include "control_support.hpp"
#include "tests/host/host_process.hpp"

namespace control_test {
namespace {

using host_test::AppHome;
using host_test::AppProcess;

const char* const kReloaded = "The document renderer reloaded; inspect recovery before retrying writes.";

TEST(ControlWithApp, StatusIsTheHostsOwnUntilThePageDeclaresItself) {
  AppHome home;
  AppProcess app(home, {});
  ASSERT_TRUE(app.wait_ready());
  // The first page load of "main" left its renderer unavailable: the host answers by itself.
  Outcome native = run_tarnwell({"status"}, home.appdata());
  ASSERT_EQ(native.code, 0) << native.err;
  Json data = Json::parse(native.out);
  EXPECT_EQ(data["statusSource"], "native-host");
  EXPECT_EQ(data["rendererAvailable"], false);
  EXPECT_EQ(data["rendererGeneration"], 2);
  EXPECT_EQ(data["reason"], kReloaded);
  app.settle();
  EXPECT_EQ(app.records.end(), std::ranges::find_if(app.records, [](const Json& r) {
              return r.value("event", "") == "cli-control:request";
            })) << "nothing was forwarded";
}

TEST(ControlWithApp, AForwardedRequestReachesMainAndItsAnswerGoesBack) {
  AppHome home;
  AppProcess app(home, {});
  ASSERT_TRUE(app.wait_ready());
  Json declared = app.invoke("main", "cli_control_status");
  ASSERT_EQ(declared["ok"], true) << declared;
  const auto h = read_handshake(home.appdata());
  EXPECT_EQ(declared["value"], (Json{{"listening", true}, {"socket", h.socket}, {"version", 3}, {"rendererGeneration", 2}}));

  Outcome run;
  std::thread client([&] { run = run_tarnwell({"status", "--client", "bot/1.0"}, home.appdata()); });
  auto event = app.event("main", "cli-control:request");
  ASSERT_TRUE(event);
  const Json& payload = (*event)["payload"];
  EXPECT_EQ(payload["id"], "req-1");
  EXPECT_EQ(payload["op"], "status");
  EXPECT_EQ(payload["client"], (Json{{"id", "bot"}, {"version", "1.0"}}));
  Json answered = app.invoke("main", "cli_control_respond",
                             {{"id", "req-1"}, {"response", {{"ok", true}, {"data", {{"window", "main"}, {"tabs", Json::array()}}}}}});
  EXPECT_EQ(answered["value"], nullptr) << answered;
  client.join();
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "{\"tabs\":[],\"window\":\"main\"}\n");
  EXPECT_EQ(app.invoke("main", "cli_control_respond", {{"id", "req-1"}, {"response", {{"ok", true}}}})["error"],
            "request req-1 does not belong to this document window");
}

TEST(ControlWithApp, AReloadFailsTheWaitingRequest) {
  AppHome home;
  AppProcess app(home, {});
  ASSERT_TRUE(app.wait_ready());
  ASSERT_EQ(app.invoke("main", "cli_control_status")["ok"], true);
  const auto h = read_handshake(home.appdata());
  const std::string path = (std::filesystem::canonical(home.dir.path()) / "report.txt").string();
  std::ofstream(path) << "x";

  std::string answer;
  std::thread client([&] { answer = raw_exchange(h.socket, request_line(h.token, "open", Json{{"path", path}})); });
  auto event = app.event("main", "cli-control:request");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["payload"]["params"], (Json{{"path", path}}));
  // The endpoint put the file in the page's scope before it forwarded the request.
  EXPECT_EQ(app.invoke("main", "plugin:fs|exists", {{"path", path}})["value"], true);

  app.send({{"op", "reload"}, {"window", "main"}});
  client.join();
  EXPECT_EQ(answer, std::string("{\"ok\":false,\"error\":{\"code\":\"RendererUnavailable\",\"message\":\"") + kReloaded +
                        "\",\"details\":{\"commitStatus\":\"unknown\",\"rendererGeneration\":3,\"requestId\":\"req-1\"}}}\n");
  Outcome refused = run_tarnwell({"save"}, home.appdata());
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("\"code\":\"RendererUnavailable\""), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("\"rendererGeneration\":3"), std::string::npos) << refused.err;
}

}  // namespace
}  // namespace control_test
