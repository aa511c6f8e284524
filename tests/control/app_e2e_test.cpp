// The control path against the real tarnwell-app on the headless backend: the driver speaks
// for the page of "main", the real `tarnwell` program and raw connections for the agent.

#include <algorithm>
#include <thread>

#include "control_support.hpp"
#include "tests/host/host_process.hpp"

namespace control_test {
namespace {

using host_test::AppHome;
using host_test::AppProcess;

// The host sends this text word for word, both as the reason in its own status answer and as the
// message of a request that a reload cut off.
const char* const kReloaded = "The document renderer reloaded; inspect recovery before retrying writes.";

// One thread plays both sides: it sends the request on a raw socket, answers it as the page, then
// reads the reply. A helper that waits for the answer would block before the page could give it.
TEST(ControlWithApp, RequestsWaitForThePageAndStatusIsTheHostsOwnAfterAReload) {
  AppHome home;
  AppProcess app(home, {});
  ASSERT_TRUE(app.wait_ready());
  // The first page load of "main" counted one generation; its page has not declared itself, so
  // a request sent now waits for it and reaches it once it has.
  const auto h = read_handshake(home.appdata());
  auto sock = cli_protocol::connect_control_socket(h.socket, 15s);
  ASSERT_TRUE(sock);
  const std::string line = request_line(h.token, "status");
  ASSERT_EQ(::send(sock->fd(), line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  // This call is the page's declaration, which releases the waiting request. Declaring does not
  // raise the generation; only loads do, so it is 2 here and 3 after the reload below.
  ASSERT_EQ(app.invoke("main", "cli_control_status")["value"]["rendererGeneration"], 2);
  auto event = app.event("main", "cli-control:request");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["payload"]["op"], "status");
  app.invoke("main", "cli_control_respond", {{"id", (*event)["payload"]["id"]}, {"response", {{"ok", true}, {"data", {{"window", "main"}}}}}});
  ASSERT_TRUE(sock->set_read_timeout(60s));
  std::string answer;
  char buf[4096];
  // One recv may return only part of the answer, so this reads until the host closes the
  // connection or the 60 s timeout ends the wait.
  for (ssize_t n; (n = ::recv(sock->fd(), buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(answer, "{\"ok\":true,\"data\":{\"window\":\"main\"}}\n");

  // A reload of the declared page: the host answers by itself, with what the page said last.
  app.send({{"op", "reload"}, {"window", "main"}});
  // The status must come after the new load, or it could still meet the old page and generation 2.
  ASSERT_TRUE(app.wait_loaded("main"));
  Outcome native = run_tarnwell({"status"}, home.appdata());
  ASSERT_EQ(native.code, 0) << native.err;
  Json data = Json::parse(native.out);
  EXPECT_EQ(data["statusSource"], "native-host");
  EXPECT_EQ(data["rendererAvailable"], false);
  EXPECT_EQ(data["rendererGeneration"], 3);
  EXPECT_EQ(data["reason"], kReloaded);
  // What is remembered is the data of the page's last status answer, without the "ok" wrapper.
  EXPECT_EQ(data["lastKnownStatus"], (Json{{"window", "main"}}));
  app.settle();
  // The one event counted is the first request. Records without an "event" member count as empty
  // text.
  EXPECT_EQ(1, std::ranges::count_if(app.records, [](const Json& r) { return r.value("event", "") == "cli-control:request"; }))
      << "nothing was forwarded after the reload";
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
  // The program blocks until its request is answered, so it runs on its own thread while this one
  // plays the page. Its outcome may be read only after the join.
  std::thread client([&] { run = run_tarnwell({"status", "--client", "bot/1.0"}, home.appdata()); });
  auto event = app.event("main", "cli-control:request");
  ASSERT_TRUE(event);
  const Json& payload = (*event)["payload"];
  EXPECT_EQ(payload["id"], "req-1");
  EXPECT_EQ(payload["op"], "status");
  // The command line's "bot/1.0" is split at the slash into id and version.
  EXPECT_EQ(payload["client"], (Json{{"id", "bot"}, {"version", "1.0"}}));
  Json answered = app.invoke("main", "cli_control_respond",
                             {{"id", "req-1"}, {"response", {{"ok", true}, {"data", {{"window", "main"}, {"tabs", Json::array()}}}}}});
  EXPECT_EQ(answered["value"], nullptr) << answered;
  client.join();
  EXPECT_EQ(run.code, 0) << run.err;
  // Only the data is printed, with members sorted: "tabs" comes first although the page gave
  // "window" first.
  EXPECT_EQ(run.out, "{\"tabs\":[],\"window\":\"main\"}\n");
  // An id can be answered once. The first answer settled req-1, so a second finds nothing pending.
  EXPECT_EQ(app.invoke("main", "cli_control_respond", {{"id", "req-1"}, {"response", {{"ok", true}}}})["error"],
            "request req-1 does not belong to this document window");
}

TEST(ControlWithApp, AReloadFailsTheWaitingRequest) {
  AppHome home;
  AppProcess app(home, {});
  ASSERT_TRUE(app.wait_ready());
  ASSERT_EQ(app.invoke("main", "cli_control_status")["ok"], true);
  const auto h = read_handshake(home.appdata());
  // The path is absolute because the endpoint denies relative ones, and the file must exist for
  // the page's check below to return true.
  const std::string path = (std::filesystem::canonical(home.dir.path()) / "report.txt").string();
  std::ofstream(path) << "x";

  std::string answer;
  std::thread client([&] { answer = raw_exchange(h.socket, request_line(h.token, "open", Json{{"path", path}})); });
  auto event = app.event("main", "cli-control:request");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["payload"]["params"], (Json{{"path", path}}));
  // The endpoint put the file in the page's scope before it forwarded the request.
  EXPECT_EQ(app.invoke("main", "plugin:fs|exists", {{"path", path}})["value"], true);

  // The reload comes only after the event has arrived, so the page may already have acted on the
  // request. That is why the failure reports commitStatus "unknown".
  app.send({{"op", "reload"}, {"window", "main"}});
  client.join();
  EXPECT_EQ(answer, std::string("{\"ok\":false,\"error\":{\"code\":\"RendererUnavailable\",\"message\":\"") + kReloaded +
                        "\",\"details\":{\"commitStatus\":\"unknown\",\"rendererGeneration\":3,\"requestId\":\"req-1\"}}}\n");
  // The reloaded page has not declared itself, and unlike status, a save has no answer the host
  // can give alone, so it is refused.
  Outcome refused = run_tarnwell({"save"}, home.appdata());
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("\"code\":\"RendererUnavailable\""), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("\"rendererGeneration\":3"), std::string::npos) << refused.err;
}

}  // namespace
}  // namespace control_test
