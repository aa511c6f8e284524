// The control path end to end: the harness app with the real endpoint, the real `tarnwell`
// program, and raw loopback connections.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <regex>
#include <thread>

#include "control_support.hpp"
#include "src/control/cli_control.hpp"

namespace control_test {
namespace {

using base::testing::TempDir;

TEST(ControlEndpoint, HandshakeFileBytesModeAndRemoval) {
  TempDir appdata;
  Harness app(appdata.path());
  ASSERT_TRUE(app.ready);
  const std::string text = read_text(handshake_file(appdata.path()));
  const std::regex form("\\{\n  \"version\": 3,\n  \"socket\": \"127\\.0\\.0\\.1:([0-9]+)\",\n  \"token\": \"([0-9a-f]{64})\",\n  \"pid\": ([0-9]+)\n\\}");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, form)) << text;
  EXPECT_EQ((*app.ready)["socket"], "127.0.0.1:" + m[1].str());
  EXPECT_EQ(std::stoi(m[3].str()), app.pid());

  struct stat file {}, dir {};
  ASSERT_EQ(::stat(handshake_file(appdata.path()).c_str(), &file), 0);
  ASSERT_EQ(::stat(handshake_file(appdata.path()).parent_path().c_str(), &dir), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  // Nothing but the file itself: no temporary file left behind.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(handshake_file(appdata.path()).parent_path())) ++entries;
  EXPECT_EQ(entries, 1);

  // A second run replaces the file with its own socket and token.
  const std::string first_token = m[2].str();
  {
    Harness second(appdata.path());
    ASSERT_TRUE(second.ready);
    auto h = read_handshake(appdata.path());
    EXPECT_NE(h.token, first_token);
    EXPECT_EQ(h.pid, static_cast<std::uint32_t>(second.pid()));
    second.quit();
  }
  // Quitting deletes the file, whoever wrote it.
  EXPECT_FALSE(std::filesystem::exists(handshake_file(appdata.path())));
  app.quit();
}

TEST(ControlEndpoint, WrongTokensAreUnauthorizedAndTakeNoRequestId) {
  TempDir appdata;
  Harness app(appdata.path());
  const auto h = read_handshake(appdata.path());
  const std::string unauthorized =
      "{\"ok\":false,\"error\":{\"code\":\"Unauthorized\",\"message\":\"Token does not match this app instance\"}}\n";
  const std::string wrong[] = {h.token.substr(0, 63) + (h.token.back() == '0' ? "1" : "0"), h.token + "0",
                               h.token.substr(1), ""};
  for (const auto& token : wrong) {
    EXPECT_EQ(raw_exchange(h.socket, request_line(token, "status")), unauthorized) << token;
  }
  // The first request that passes is the run's first forwarded request, and it reaches the
  // focused window with the client named on the command line.
  Outcome run = run_tarnwell({"status", "--client", "bot/1.0"}, appdata.path());
  EXPECT_EQ(run.code, 0) << run.err;
  auto event = app.wait_event("status");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["payload"]["id"], "req-1");
  EXPECT_TRUE(app.lines.size() >= 2 && app.lines[1] == *event);  // no event before it
}

TEST(ControlEndpoint, ForwardedStatusReachesTheFocusedDocumentWindow) {
  TempDir appdata;
  Harness app(appdata.path(), {"--window", "main=answer", "--window", "document-2=answer", "--window",
                               "presentation-audience=answer", "--focused", "document-2"});
  const std::uint64_t before = now_ms();
  Outcome run = run_tarnwell({"status", "--client", "bot/1.0"}, appdata.path());
  ASSERT_EQ(run.code, 0) << run.err;
  auto event = app.wait_event("status");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["window"], "document-2");
  EXPECT_EQ((*event)["event"], "cli-control:request");
  const std::uint64_t expires = (*event)["payload"]["expiresAt"].get<std::uint64_t>();
  EXPECT_GE(expires, before + 15000);
  EXPECT_LE(expires, now_ms() + 15000);
  EXPECT_EQ((*event)["raw"], "{\"id\":\"req-1\",\"op\":\"status\",\"expiresAt\":" + std::to_string(expires) +
                                 ",\"params\":{},\"client\":{\"id\":\"bot\",\"version\":\"1.0\"}}");
  // The window's data is printed as one compact line, members sorted.
  Json printed = Json::parse(run.out);
  EXPECT_EQ(run.out, base::json_compact(printed) + "\n");
  EXPECT_EQ(printed["window"], "document-2");
  EXPECT_EQ(printed["request"], (*event)["payload"]);
  EXPECT_EQ(run.err, "");
}

TEST(ControlEndpoint, SilentWindowTimesOutAfterFifteenSeconds) {
  TempDir appdata;
  Harness app(appdata.path(), {"--window", "main=silent"});
  const auto started = std::chrono::steady_clock::now();
  Outcome run = run_tarnwell({"undo"}, appdata.path());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 15s);
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "{\"error\":{\"code\":\"Timeout\",\"message\":\"The document window did not answer within 15 seconds. The "
            "request may still complete; do not retry an export until you inspect its destination file. Inspect status "
            "or the operation before retrying a write.\"},\"ok\":false}\n");
  // The late answer finds nothing pending.
  app.command("respond main req-1 {\"ok\":true}");
  auto reply = app.last([](const Json& l) { return l["type"] == "reply" && l["command"] == "respond"; });
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["error"], "request req-1 does not belong to this document window");
}

TEST(ControlEndpoint, ReloadFailsTheWaitingRequestAndStatusTurnsNative) {
  TempDir appdata;
  Harness app(appdata.path());
  const auto h = read_handshake(appdata.path());
  // A status answer to remember.
  Outcome first = run_tarnwell({"status"}, appdata.path());
  ASSERT_EQ(first.code, 0) << first.err;
  const Json remembered = Json::parse(first.out);

  // The window reloads while a request waits for it.
  app.command("script main reload");
  std::string failed = raw_exchange(h.socket, request_line(h.token, "open", Json{{"path", "/tmp/report.docx"}}));
  EXPECT_EQ(failed,
            "{\"ok\":false,\"error\":{\"code\":\"RendererUnavailable\",\"message\":\"The document renderer reloaded; "
            "inspect recovery before retrying writes.\",\"details\":{\"commitStatus\":\"unknown\",\"rendererGeneration\":2,"
            "\"requestId\":\"req-2\"}}}\n");

  // Status is now the host's own, marked stale, with what the window said last.
  Outcome stale = run_tarnwell({"status"}, appdata.path());
  ASSERT_EQ(stale.code, 0) << stale.err;
  Json data = Json::parse(stale.out);
  EXPECT_EQ(data["statusSource"], "native-host");
  EXPECT_EQ(data["rendererAvailable"], false);
  EXPECT_EQ(data["rendererGeneration"], 2);
  EXPECT_EQ(data["lastKnownStatus"], remembered);
  EXPECT_TRUE(data["lastKnownAt"].is_number_unsigned());
  EXPECT_EQ(data["reason"], "The document renderer reloaded; inspect recovery before retrying writes.");
  Outcome refused = run_tarnwell({"save"}, appdata.path());
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err,
            "{\"error\":{\"code\":\"RendererUnavailable\",\"details\":{\"commitStatus\":\"notStarted\",\"rendererGeneration\":2},"
            "\"message\":\"The document renderer is unavailable; status is served by the native host with explicitly stale "
            "recovery information.\"},\"ok\":false}\n");

  // The page declares itself ready again; requests are forwarded once more, with fresh ids.
  app.command("script main answer");
  app.command("status main");
  auto status = app.last([](const Json& l) { return l["type"] == "reply" && l["command"] == "status"; });
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["value"], (Json{{"listening", true}, {"socket", h.socket}, {"version", 3}, {"rendererGeneration", 2}}));
  Outcome again = run_tarnwell({"status"}, appdata.path());
  ASSERT_EQ(again.code, 0);
  EXPECT_EQ(Json::parse(again.out)["request"]["id"], "req-3");
}

TEST(ControlEndpoint, ARequestWaitsForAPageThatHasNotDeclaredItself) {
  // While the request waits for "main", its page declares itself, its window closes, or the app
  // quits.
  struct Case {
    std::string then;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {"status main", 0, ""},
      {"close main", 1, "{\"error\":{\"code\":\"Unavailable\",\"message\":\"No document window is open\"},\"ok\":false}\n"},
      {"quit", 1,
       "{\"error\":{\"code\":\"BadRequest\",\"message\":\"could not read the answer: connection closed before a frame "
       "arrived\"},\"ok\":false}\n"},
  };
  for (const auto& c : cases) {
    TempDir appdata;
    Harness app(appdata.path(), {"--undeclared", "main"});
    Outcome run;
    std::thread client([&] { run = run_tarnwell({"status"}, appdata.path()); });
    ASSERT_TRUE(app.wait_for([](const Json& l) { return l["type"] == "focus"; })) << c.then;
    EXPECT_FALSE(app.last([](const Json& l) { return l["type"] == "event"; })) << "nothing forwarded yet";
    app.send(c.then);
    client.join();
    EXPECT_EQ(run.code, c.code) << c.then;
    EXPECT_EQ(run.err, c.err) << c.then;
    if (c.code == 0) {
      EXPECT_EQ(Json::parse(run.out)["request"]["id"], "req-1");
      EXPECT_EQ(Json::parse(run.out)["window"], "main");
    }
  }
}

TEST(ControlEndpoint, RefusalsBusyDeniedAndNoWindow) {
  TempDir appdata;
  Harness app(appdata.path(), {"--window", "main=answer"});
  const auto h = read_handshake(appdata.path());
  app.command("moving main on");
  Outcome busy = run_tarnwell({"status"}, appdata.path());
  EXPECT_EQ(busy.err,
            "{\"error\":{\"code\":\"Busy\",\"message\":\"A document is moving between windows; retry after the move\"},\"ok\":false}\n");
  app.command("moving main off");

  // A relative path would be resolved against the app's folder: refused.
  EXPECT_EQ(raw_exchange(h.socket, request_line(h.token, "open", Json{{"path", "docs/a.docx"}})),
            "{\"ok\":false,\"error\":{\"code\":\"Denied\",\"message\":\"Could not grant access to docs/a.docx: the path is not "
            "absolute\"}}\n");
  // The command line makes it absolute first; the grant comes before the event.
  TempDir work;
  base::SpawnOptions o;
  o.argv = {kTarnwell.string(), "open", "--path", "docs/../a.docx"};
  o.cwd = work.path();
  o.env = clean_env(appdata.path());
  auto opened = base::run_capture(o, std::nullopt, 60s);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status.code, 0) << opened->err;
  const std::string absolute = std::filesystem::canonical(work.path()).string() + "/docs/../a.docx";
  auto grant = app.wait_for([](const Json& l) { return l["type"] == "grant" || l["type"] == "event"; });
  ASSERT_TRUE(grant);
  EXPECT_EQ(*grant, (Json{{"type", "grant"}, {"path", absolute}}));
  auto event = app.wait_event("open");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["payload"]["params"], (Json{{"path", absolute}}));
  EXPECT_EQ((*event)["payload"]["id"], "req-1");  // the refusals took no id

  app.command("close main");
  app.command("open presentation-audience");
  Outcome none = run_tarnwell({"status"}, appdata.path());
  EXPECT_EQ(none.err, "{\"error\":{\"code\":\"Unavailable\",\"message\":\"No document window is open\"},\"ok\":false}\n");
}

TEST(ControlEndpoint, MalformedFramesAreBadRequests) {
  TempDir appdata;
  Harness app(appdata.path());
  const auto h = read_handshake(appdata.path());
  auto bad_request = [](const std::string& answer) {
    auto r = cli_protocol::read_response(answer);
    return r && !r->ok && r->error && r->error->code == "BadRequest" && answer.back() == '\n' &&
           answer.find('\n') == answer.size() - 1;
  };
  const std::string valid = request_line(h.token, "status");
  const std::string cases[] = {
      "not json\n",
      "\n" + valid,
      valid.substr(0, valid.size() - 1) + " {}\n",
      "{\"token\":\"x\",\"token\":\"y\",\"op\":\"status\"}\n",
      "{\"token\":\"x\",\"op\":\"status\",\"client\":{}}\n",
  };
  for (const auto& bytes : cases) EXPECT_TRUE(bad_request(raw_exchange(h.socket, bytes))) << bytes;
  EXPECT_EQ(raw_exchange(h.socket, "", true),
            "{\"ok\":false,\"error\":{\"code\":\"BadRequest\",\"message\":\"connection closed before a frame arrived\"}}\n");

  // A carriage return before the line feed, or no line feed before the end of the stream, is
  // read as a frame; bytes after the line feed are never read, yet the answer arrives whole.
  for (const auto& [bytes, shut] : std::vector<std::pair<std::string, bool>>{
           {valid.substr(0, valid.size() - 1) + "\r\n", false},
           {valid.substr(0, valid.size() - 1), true},
           {valid + std::string(256 * 1024, 'x'), false}}) {
    auto answer = cli_protocol::read_response(raw_exchange(h.socket, bytes, shut));
    ASSERT_TRUE(answer) << bytes.substr(0, 60);
    EXPECT_TRUE(answer->ok);
  }
  // Nothing of this reaches standard error but failed answers to clients that left.
  raw_exchange(h.socket, "", false, true);
  const std::string err = app.quit();
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.rfind("cli-control: could not answer connection (", 0), 0u) << line;
  }
}

TEST(ControlEndpoint, ParallelClientsDoNotWaitForEachOther) {
  TempDir appdata;
  Harness app(appdata.path(), {"--window", "main=silent", "--window", "document-2=answer"});
  const auto h = read_handshake(appdata.path());
  std::thread slow([&] { raw_exchange(h.socket, request_line(h.token, "status", Json{{"target", "tab-main"}})); });
  ASSERT_TRUE(app.wait_event("status"));
  // While the first waits for its silent window, the second is served.
  Outcome quick = run_tarnwell({"undo", "--target", "tab-document-2"}, appdata.path());
  EXPECT_EQ(quick.code, 0) << quick.err;
  EXPECT_EQ(Json::parse(quick.out)["window"], "document-2");
  app.command("respond main req-1 {\"ok\":true,\"data\":null}");
  slow.join();
}

// How many connections wait in the queue of the loopback listener on `port`.
int listener_queue(int port) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues;
    fields >> slot >> address >> remote >> state >> queues;
    // A listening socket's receive queue is the number of connections it has not accepted.
    if (address == local && state == "0A") return std::stoi(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return -1;
}

bool eventually(const std::function<bool()>& holds) {
  for (int i = 0; i < 6000; ++i) {
    if (holds()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Connections are served only a limited number at a time before their token is proven: once
// every place is taken, further connections wait in the listener's queue, a valid request among
// them, and are served as places come free. A proven request gives its place back while it
// waits for its window. (The harness lets a connection take up to the receive timeout for its
// first bytes, so the places stay taken while the test looks.)
TEST(ControlEndpoint, ConnectionsWithoutAProvenTokenAreServedAFewAtATime) {
  TempDir appdata;
  Harness app(appdata.path(), {"--window", "main=silent", "--window", "document-2=answer", "--first-bytes", "600"});
  const auto h = read_handshake(appdata.path());
  const int port = std::stoi(h.socket.substr(h.socket.rfind(':') + 1));
  const int places = static_cast<int>(cli_control::kUnprovenConnectionLimit);

  // Strangers that send the start of a frame and wait take every place; eight more wait.
  std::vector<cli_protocol::Socket> strangers;
  for (int i = 0; i < places + 8; ++i) {
    auto sock = cli_protocol::connect_control_socket(h.socket, 15s);
    ASSERT_TRUE(sock);
    ASSERT_EQ(::send(sock->fd(), "{\"token\":", 9, MSG_NOSIGNAL), 9);
    strangers.push_back(std::move(*sock));
  }
  std::string answer;
  std::thread valid([&] { answer = raw_exchange(h.socket, request_line(h.token, "status", Json{{"target", "tab-document-2"}})); });
  const bool queued = eventually([&] { return listener_queue(port) == 9; });
  // As they leave, the queue is served in order, the valid request last.
  strangers.clear();
  valid.join();
  EXPECT_TRUE(queued) << "waiting: " << listener_queue(port);
  auto status = cli_protocol::read_response(answer);
  ASSERT_TRUE(status) << answer;
  EXPECT_TRUE(status->ok);
  EXPECT_EQ((*status->data)["window"], "document-2");

  // More proven requests than places wait for the silent window at once (an export may wait
  // 300 s); each gets the answer its window gives.
  std::vector<std::string> answers(places + 1);
  std::vector<std::thread> waiting;
  for (auto& a : answers) waiting.emplace_back([&] { a = raw_exchange(h.socket, request_line(h.token, "export")); });
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    auto event = app.wait_event("export");
    if (!event) break;
    ids.push_back((*event)["payload"]["id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), answers.size());
  for (const auto& id : ids) app.command("respond main " + id + " {\"ok\":true,\"data\":\"exported\"}");
  if (ids.size() != answers.size()) app.quit();  // what still waits ends with the app
  for (auto& t : waiting) t.join();
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(answers[i], "{\"ok\":true,\"data\":\"exported\"}\n");
}

// A sender that trickles the bytes of its frame is answered once its time for them has passed
// since it connected (the first bytes' deadline, never more than the receive timeout), as one
// that sends nothing is, while it is still sending.
TEST(ControlEndpoint, AFrameThatTricklesInIsDueWithinTheReceiveTimeout) {
  TempDir appdata;
  Harness app(appdata.path());
  const auto h = read_handshake(appdata.path());
  const std::string timed_out =
      cli_protocol::write_response(cli_protocol::error_response("BadRequest", cli_protocol::io_error_from_errno(EAGAIN).text)) + "\n";
  std::string silent;
  std::thread quiet([&] { silent = raw_exchange(h.socket, "{"); });
  auto sock = cli_protocol::connect_control_socket(h.socket, 15s);
  ASSERT_TRUE(sock);
  ASSERT_TRUE(sock->set_read_timeout(60s));
  // One byte every half second, for far longer than the timeout, until the answer is there.
  std::string answer;
  for (int i = 0; i < 240 && answer.empty(); ++i) {
    if (::send(sock->fd(), i == 0 ? "{" : " ", 1, MSG_NOSIGNAL) != 1) break;
    pollfd p{sock->fd(), POLLIN, 0};
    if (::poll(&p, 1, 500) == 1) {
      char buf[4096];
      for (ssize_t n; (n = ::recv(sock->fd(), buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  quiet.join();
  EXPECT_EQ(answer, timed_out);
  EXPECT_EQ(silent, timed_out);
}

// The endpoint's side of its connections: for each, the client's port and how many bytes the
// endpoint has not read yet.
struct ServedConnection {
  int client_port;
  long unread;
};
std::vector<ServedConnection> served_connections(int port) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  std::vector<ServedConnection> out;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues;
    fields >> slot >> address >> remote >> state >> queues;
    if (address != local || state != "01") continue;
    out.push_back({std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16),
                   std::stol(queues.substr(queues.find(':') + 1), nullptr, 16)});
  }
  return out;
}

int local_port(const cli_protocol::Socket& sock) {
  sockaddr_in a{};
  socklen_t size = sizeof a;
  ::getsockname(sock.fd(), reinterpret_cast<sockaddr*>(&a), &size);
  return ntohs(a.sin_port);
}

bool send_all(const cli_protocol::Socket& sock, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(sock.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string read_to_end(const cli_protocol::Socket& sock) {
  (void)sock.set_read_timeout(120s);
  std::string got;
  char buf[8192];
  for (ssize_t n; (n = ::recv(sock.fd(), buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  return got;
}

// A frame of `size` bytes, line feed included, under a token that is not the app's.
std::string wrong_token_frame(std::size_t size) {
  std::string frame = "{\"token\":\"0\",\"op\":\"status\",\"params\":[";
  while (frame.size() + 3 + 5 <= size) frame += "[],";
  return frame + "[]]}\n";
}

// The same, whose params are one long text: quick to read.
std::string wrong_token_text_frame(std::size_t size) {
  const std::string head = "{\"token\":\"0\",\"op\":\"status\",\"params\":\"";
  return head + std::string(size - head.size() - 3, 'x') + "\"}\n";
}

const std::string kUnauthorized =
    "{\"ok\":false,\"error\":{\"code\":\"Unauthorized\",\"message\":\"Token does not match this app instance\"}}\n";

// Connections of our own that send nothing keep their places only for a moment, not for the
// receive timeout: a request behind more of them than there are places is still answered well
// within its client's deadline.
TEST(ControlEndpoint, SilentConnectionsKeepARequestWaitingOnlyBriefly) {
  TempDir appdata;
  Harness app(appdata.path());
  const auto h = read_handshake(appdata.path());
  const int places = static_cast<int>(cli_control::kUnprovenConnectionLimit);
  std::vector<cli_protocol::Socket> silent;
  for (int i = 0; i < places + 8; ++i) {
    auto sock = cli_protocol::connect_control_socket(h.socket, 15s);
    ASSERT_TRUE(sock);
    silent.push_back(std::move(*sock));
  }
  Outcome run = run_tarnwell({"status"}, appdata.path());
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::string timed_out =
      cli_protocol::write_response(cli_protocol::error_response("BadRequest", cli_protocol::io_error_from_errno(EAGAIN).text)) + "\n";
  for (const auto& sock : silent) EXPECT_EQ(read_to_end(sock), timed_out);
}

// A large frame waits for its turn to be read without a place: while one large frame holds the
// turn, more of them than there are places wait for it, and a small request is served all the
// same.
TEST(ControlEndpoint, LargeFramesWaitForTheirTurnWithoutAPlace) {
  TempDir appdata;
  Harness app(appdata.path());
  const auto h = read_handshake(appdata.path());
  const int port = std::stoi(h.socket.substr(h.socket.rfind(':') + 1));
  const int places = static_cast<int>(cli_control::kUnprovenConnectionLimit);

  // One large frame comes in part, and is read as far as it goes: it has the turn.
  const std::string held_frame = wrong_token_text_frame(256 * 1024);
  auto holder = cli_protocol::connect_control_socket(h.socket, 15s);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(send_all(*holder, std::string_view(held_frame).substr(0, 128 * 1024)));
  const int holder_port = local_port(*holder);
  EXPECT_TRUE(eventually([&] {
    for (const auto& c : served_connections(port)) {
      if (c.client_port == holder_port) return c.unread == 0;
    }
    return false;
  }));

  // More large frames than places: each is read only as far as its first bytes, and waits.
  const std::string frame = wrong_token_text_frame(96 * 1024);
  std::vector<std::string> answers(places + 8);
  std::atomic<int> answered{0};
  std::vector<std::thread> senders;
  for (auto& answer : answers) {
    senders.emplace_back([&] {
      auto sock = cli_protocol::connect_control_socket(h.socket, 15s);
      if (!sock) return;
      send_all(*sock, frame);
      answer = read_to_end(*sock);
      ++answered;
    });
  }
  const bool waiting = eventually([&] {
    int unread = 0;
    for (const auto& c : served_connections(port)) unread += c.unread > 0 ? 1 : 0;
    return unread == places + 8 && listener_queue(port) == 0;
  });
  EXPECT_TRUE(waiting);

  // A small request is answered while they wait.
  Outcome run = run_tarnwell({"status"}, appdata.path());
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(answered.load(), 0);

  // Once the first frame is whole, the others have their turns.
  EXPECT_TRUE(send_all(*holder, std::string_view(held_frame).substr(128 * 1024)));
  EXPECT_EQ(read_to_end(*holder), kUnauthorized);
  for (auto& t : senders) t.join();
  for (const auto& answer : answers) EXPECT_EQ(answer, kUnauthorized);
}

// Another user of the machine floods the endpoint with connections that send nothing and with
// whole large frames: each is closed at once, unread and unanswered, and our own request is
// answered meanwhile.
TEST(ControlEndpoint, AnotherUsersFloodIsClosedUnreadAndKeepsNoOneWaiting) {
  if (auto why = base::testing::cannot_act_as_another_user(); !why.empty()) GTEST_SKIP() << why;
  TempDir appdata;
  Harness app(appdata.path());
  const auto h = read_handshake(appdata.path());
  const int port = std::stoi(h.socket.substr(h.socket.rfind(':') + 1));
  constexpr int kSilent = static_cast<int>(cli_control::kUnprovenConnectionLimit) + 8;
  constexpr int kFrames = 8;
  // Everything the flood needs is made before the fork: the child only makes system calls.
  const std::string frame = wrong_token_frame(1024 * 1024);
  sockaddr_in endpoint{};
  endpoint.sin_family = AF_INET;
  endpoint.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  endpoint.sin_port = htons(static_cast<std::uint16_t>(port));
  int report[2], hold[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) _exit(9);
    ::close(report[0]);
    ::close(hold[1]);
    if (::setgid(base::testing::kOtherUser) != 0 || ::setuid(base::testing::kOtherUser) != 0) _exit(3);
    // Round after round until the test lets go; each connection must end without a byte of
    // answer.
    bool unanswered = true;
    for (bool first = true;; first = false) {
      int fds[kSilent + kFrames];
      for (int i = 0; i < kSilent + kFrames; ++i) {
        fds[i] = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(fds[i], reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) != 0) _exit(4);
        if (i >= kSilent) (void)::send(fds[i], frame.data(), frame.size(), MSG_NOSIGNAL);
      }
      if (first) (void)!::write(report[1], "c", 1);
      for (int i = 0; i < kSilent + kFrames; ++i) {
        pollfd p{fds[i], POLLIN, 0};
        char byte;
        if (::poll(&p, 1, 120'000) != 1 || ::recv(fds[i], &byte, 1, 0) > 0) unanswered = false;
        ::close(fds[i]);
      }
      pollfd let_go{hold[0], POLLIN, 0};
      if (!unanswered || ::poll(&let_go, 1, 0) == 1) break;
    }
    (void)!::write(report[1], unanswered ? "y" : "n", 1);
    _exit(0);
  }
  ::close(report[1]);
  ::close(hold[0]);
  // The flood ends with the test, whatever happens.
  struct Reaper {
    pid_t pid;
    int hold;
    void let_go() {
      if (hold >= 0) ::close(hold);
      hold = -1;
    }
    ~Reaper() {
      let_go();
      int status = 0;
      for (int i = 0; i < 300 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
      if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
      }
    }
  } reaper{child, hold[1]};
  auto next_report = [&]() -> char {
    pollfd p{report[0], POLLIN, 0};
    char c = '?';
    if (::poll(&p, 1, 300'000) != 1 || ::read(report[0], &c, 1) != 1) return '?';
    return c;
  };

  // While the flood goes on, our own requests are answered.
  ASSERT_EQ(next_report(), 'c');
  for (int i = 0; i < 3; ++i) {
    Outcome run = run_tarnwell({"status"}, appdata.path());
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err, "");
  }
  reaper.let_go();
  EXPECT_EQ(next_report(), 'y') << "a connection of the other user was answered";
  ::close(report[0]);
}

// A request that waited in the listener's queue until its client gave up is not carried out,
// however soon the endpoint gets to it then: its deadline ran from when it came, not from when
// it was accepted. A client that has left is not even read; one still there is told it timed
// out.
TEST(ControlEndpoint, ARequestWhoseClientGaveUpInTheQueueIsNotCarriedOut) {
  TempDir appdata;
  Harness app(appdata.path());
  const auto h = read_handshake(appdata.path());
  // The app stands still, as one whose places are all taken does not accept: the requests wait
  // in the listener's queue.
  ASSERT_EQ(::kill(app.pid(), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    void now() {
      if (pid > 0) ::kill(pid, SIGCONT);
      pid = -1;
    }
    ~Resume() { now(); }
  } resume{app.pid()};
  auto still_there = cli_protocol::connect_control_socket(h.socket, 15s);
  ASSERT_TRUE(still_there);
  ASSERT_TRUE(send_all(*still_there, request_line(h.token, "undo")));
  // The command line gives up after its deadline, and leaves.
  Outcome left = run_tarnwell({"undo"}, appdata.path());
  EXPECT_EQ(left.code, 1);
  EXPECT_EQ(left.err,
            "{\"error\":{\"code\":\"Timeout\",\"message\":\"The app did not answer within the operation deadline. The "
            "request may still complete; inspect the destination file before retrying an export, or status before "
            "retrying a write.\"},\"ok\":false}\n");
  resume.now();

  EXPECT_EQ(read_to_end(*still_there),
            "{\"ok\":false,\"error\":{\"code\":\"Timeout\",\"message\":\"The document window did not answer within 15 "
            "seconds. The request may still complete; do not retry an export until you inspect its destination file. "
            "Inspect status or the operation before retrying a write.\"}}\n");
  // Neither reached the window, nor took a request id.
  Outcome after = run_tarnwell({"status"}, appdata.path());
  ASSERT_EQ(after.code, 0) << after.err;
  EXPECT_EQ(Json::parse(after.out)["request"]["id"], "req-1");
  ASSERT_TRUE(app.wait_event("status"));
  EXPECT_FALSE(app.last([](const Json& l) { return l["type"] == "event" && l["payload"]["op"] == "undo"; }));
}

}  // namespace
}  // namespace control_test
