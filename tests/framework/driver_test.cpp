// The headless driver, single instance, restart and fatal set-up, as real processes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/test_support.hpp"
#include "base/unique_fd.hpp"

namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::string_literals;

// One running test application with its standard streams.
class Driven {
 public:
  Driven(std::vector<std::string> extra, const std::vector<std::string>& env) : Driven(TEST_APP, std::move(extra), env) {}
  Driven(const std::string& program, std::vector<std::string> extra, const std::vector<std::string>& env) {
    base::SpawnOptions o;
    o.argv = {program};
    o.argv.insert(o.argv.end(), extra.begin(), extra.end());
    o.env = env;
    o.in = base::Stdio::pipe();
    o.out = base::Stdio::pipe();
    o.err = base::Stdio::pipe();
    auto child = base::spawn(o);
    EXPECT_TRUE(child) << child.error().message;
    if (child) child_ = std::move(*child);
  }

  void send(const Json& command) {
    std::string line = base::json_compact(command) + "\n";
    ASSERT_EQ(::write(child_.stdin_fd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  void send_raw(const std::string& line) {
    ASSERT_EQ(::write(child_.stdin_fd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // The next record that matches, skipping others; nullopt at the end of output or timeout.
  std::optional<Json> next(const std::function<bool(const Json&)>& match,
                           std::chrono::seconds timeout = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        auto parsed = base::json_read_strict(line);
        EXPECT_TRUE(parsed) << "not JSON: " << line;
        if (parsed && match(*parsed)) return *parsed;
        continue;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{child_.stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(child_.stdout_fd(), buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  std::optional<Json> next_type(const std::string& type) {
    return next([&](const Json& r) { return r.value("type", "") == type; });
  }
  // Whether the application has `path` open.
  bool has_open(const fs::path& path) const {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(child_.pid()) + "/fd", ec)) {
      if (fs::read_symlink(fd.path(), ec) == path) return true;
    }
    return false;
  }
  // The page has loaded: only from then on does a call come from it, with its origin.
  bool next_page_loaded() {
    return next([](const Json& r) { return r.value("type", "") == "page_load" && r["stage"] == "finished"; }).has_value();
  }

  base::ExitStatus finish() {
    child_.close_stdin();
    auto st = child_.wait_for(std::chrono::seconds(60));
    EXPECT_TRUE(st && *st) << "the application did not end";
    return st && *st ? **st : base::ExitStatus{};
  }

  base::Child child_;

 private:
  std::string buffer_;
};

class Driver : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "runtime");
    fs::permissions(dir / "runtime", fs::perms::owner_all);
    fs::create_directories(dir / "home");
    env = {"XDG_RUNTIME_DIR=" + (dir / "runtime").string(), "HOME=" + (dir / "home").string(),
           "PATH=/usr/bin:/bin"};
    for (std::string& e : base::testing::sanitizer_env()) env.push_back(std::move(e));
  }
  base::testing::TempDir dir;
  std::vector<std::string> env;
};

TEST_F(Driver, SpeaksJsonLines) {
  Driven app({}, env);
  ASSERT_TRUE(app.next_type("ready"));
  ASSERT_TRUE(app.next_page_loaded());
  app.send({{"op", "invoke"}, {"id", 1}, {"window", "main"}, {"command", "echo"}, {"args", {{"k", "v"}}}});
  auto reply = app.next_type("reply");
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (Json{{"type", "reply"}, {"id", 1}, {"ok", true}, {"value", {{"k", "v"}}}}));
  app.send_raw("this is not json\n");
  auto error = app.next_type("error");
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)["message"], "not a JSON value: this is not json");
  app.send({{"op", "windows"}, {"id", "w"}});
  auto windows = app.next_type("windows");
  ASSERT_TRUE(windows);
  EXPECT_EQ((*windows)["windows"][0]["label"], "main");
  EXPECT_EQ((*windows)["windows"][0]["url"], "testapp://localhost/index.html");
  // The end of input ends the application.
  EXPECT_EQ(app.finish().code, 0);
}

TEST_F(Driver, ABodyTravelsRawAfterTheLineThatAnnouncesItsLength) {
  Driven app({}, env);
  ASSERT_TRUE(app.next_type("ready"));
  ASSERT_TRUE(app.next_page_loaded());
  // Line feeds, NUL bytes and bytes that are not UTF-8, and a body larger than one read.
  const std::string small = "line\none\0\xff\n"s;
  std::string large(3 * 65536 + 17, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 % 256);
  for (const std::string& body : {small, large, std::string()}) {
    const std::string id = "b" + std::to_string(body.size());
    std::string frame = base::json_compact(Json{{"op", "invoke"}, {"id", id}, {"window", "main"}, {"command", "bytes"},
                                                {"body_length", body.size()}}) +
                        "\n" + body;
    // The next command follows the body at once, in the same write.
    frame += base::json_compact(Json{{"op", "ping"}, {"id", id}}) + "\n";
    app.send_raw(frame);
    auto reply = app.next([&](const Json& r) { return r.value("type", "") == "reply" && r["id"] == id; });
    ASSERT_TRUE(reply) << body.size();
    EXPECT_EQ((*reply)["bytes"], base::base64_encode(body)) << body.size();
    EXPECT_TRUE(app.next([&](const Json& r) { return r.value("type", "") == "pong" && r["id"] == id; })) << body.size();
  }
  // The Base64 form still serves, and the two forms do not mix; a length that is no byte count
  // is refused without reading a body.
  app.send({{"op", "invoke"}, {"id", "b64"}, {"window", "main"}, {"command", "bytes"}, {"body", base::base64_encode(small)}});
  auto b64 = app.next([](const Json& r) { return r["id"] == "b64"; });
  ASSERT_TRUE(b64);
  EXPECT_EQ((*b64)["bytes"], base::base64_encode(small));
  app.send_raw(R"({"op":"invoke","id":"both","window":"main","command":"bytes","body":"eA==","body_length":1})" "\nx");
  auto both = app.next([](const Json& r) { return r["id"] == "both"; });
  ASSERT_TRUE(both);
  EXPECT_EQ((*both)["message"], "\"body\" and a raw body exclude each other");
  app.send_raw(R"({"op":"invoke","id":"minus","window":"main","command":"bytes","body_length":-1})" "\n");
  auto minus = app.next([](const Json& r) { return r["id"] == "minus"; });
  ASSERT_TRUE(minus);
  EXPECT_EQ((*minus)["message"], "\"body_length\" must be a byte count of at most 1 GiB");
  app.send_raw(R"({"op":"ping","id":"p","body_length":2})" "\nab");
  auto ping = app.next([](const Json& r) { return r["id"] == "p"; });
  ASSERT_TRUE(ping);
  EXPECT_EQ((*ping)["message"], "only \"invoke\" takes a body");
  EXPECT_EQ(app.finish().code, 0);
}

TEST_F(Driver, ExitWithAStatusWhileInputIsOpen) {
  Driven app({}, env);
  ASSERT_TRUE(app.next_type("ready"));
  app.send({{"op", "exit"}, {"code", 4}});
  auto exit = app.next_type("exit");
  ASSERT_TRUE(exit);
  EXPECT_EQ((*exit)["code"], 4);
  auto st = app.child_.wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(st && *st) << "the application did not end";
  EXPECT_EQ((*st)->code, 4);
}

TEST_F(Driver, FatalSetupEndsWithStatus101) {
  base::SpawnOptions o;
  o.argv = {TEST_APP, "--fail-setup"};
  o.env = env;
  auto r = base::run_capture(o, std::string(), std::chrono::seconds(60));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.code, 101);
  EXPECT_EQ(r->err, "Failed to setup app: error encountered during setup hook: no main window entry\n");
}

TEST_F(Driver, ASecondStartHandsOverAndEnds) {
  Driven first({"--single-instance"}, env);
  ASSERT_TRUE(first.next_type("ready"));
  ASSERT_TRUE(first.next_page_loaded());
  fs::create_directories(dir / "elsewhere");
  base::SpawnOptions o;
  o.argv = {TEST_APP, "--single-instance", "doc one.docx", "rel/two.pdf"};
  o.env = env;
  o.cwd = dir / "elsewhere";
  auto second = base::run_capture(o, std::nullopt, std::chrono::seconds(60));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status.code, 0) << second->err;
  EXPECT_EQ(second->out, "") << "the second start must not run an application";
  auto event = first.next([](const Json& r) { return r.value("event", "") == "second-instance"; });
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["payload"]["args"],
            (Json{TEST_APP, "--single-instance", "doc one.docx", "rel/two.pdf"}));
  EXPECT_EQ((*event)["payload"]["cwd"], (dir / "elsewhere").string());

  // Another identifier is another application.
  Driven other({"--single-instance", "--identifier", "org.example.other"}, env);
  EXPECT_TRUE(other.next_type("ready"));
  EXPECT_EQ(other.finish().code, 0);

  EXPECT_EQ(first.finish().code, 0);
  // With the first gone, the next start runs the application itself.
  Driven third({"--single-instance"}, env);
  EXPECT_TRUE(third.next_type("ready"));
  EXPECT_EQ(third.finish().code, 0);
}

// An instance on its way out has closed its socket but still holds its lock: a start in that
// moment waits for the lock and runs the application itself instead of failing its hand-over.
TEST_F(Driver, AStartWhileTheRunningInstanceEndsRunsTheApplication) {
  const fs::path lock = dir / "runtime" / "org.example.framework-test-app.instance.lock";
  base::SpawnOptions o;
  o.argv = {"/usr/bin/flock", lock.string(), "/bin/sh", "-c", "read line"};
  o.in = base::Stdio::pipe();
  auto holder = base::spawn(o);
  ASSERT_TRUE(holder) << holder.error().message;
  // Wait until the lock is held.
  for (;;) {
    base::UniqueFd probe(::open(lock.c_str(), O_RDWR | O_CLOEXEC));
    if (probe && ::flock(probe.get(), LOCK_EX | LOCK_NB) != 0) break;
    ASSERT_FALSE(holder->wait_for(std::chrono::milliseconds(20)).value_or(std::nullopt)) << "flock ended";
  }
  Driven app({"--single-instance"}, env);
  // Once the start has the lock file open it has met the held lock: let the old instance end.
  while (!app.has_open(lock)) {
    ASSERT_FALSE(app.child_.wait_for(std::chrono::milliseconds(20)).value_or(std::nullopt)) << "the start ended";
  }
  holder->close_stdin();
  ASSERT_TRUE(holder->wait_for(std::chrono::seconds(60)).value_or(std::nullopt));
  EXPECT_TRUE(app.next_type("ready")) << "the start did not run the application";
  EXPECT_EQ(app.finish().code, 0);
}

// An instance that is ending (its windows gone, a command still running) takes no hand-over,
// which would go with it: a start in that moment waits for it to end and runs the application.
TEST_F(Driver, AnInstanceOnItsWayOutTakesNoHandOver) {
  Driven first({"--single-instance"}, env);
  ASSERT_TRUE(first.next_type("ready"));
  ASSERT_TRUE(first.next_page_loaded());
  const fs::path release = dir / "release";
  first.send({{"op", "invoke"}, {"id", 1}, {"window", "main"}, {"command", "hold"}, {"args", {{"path", release}}}});
  first.send({{"op", "exit"}, {"code", 0}});
  ASSERT_TRUE(first.next_type("window_destroyed")) << "the exit did not begin";

  Driven second({"--single-instance", "late.docx"}, env);
  const fs::path lock = dir / "runtime" / "org.example.framework-test-app.instance.lock";
  // Until the first instance ends, the second start waits; a hand-over would end it at once.
  while (!second.has_open(lock)) {
    if (second.child_.wait_for(std::chrono::milliseconds(20)).value_or(std::nullopt)) break;
  }
  std::ofstream(release) << "go";
  auto held = first.next_type("reply");
  ASSERT_TRUE(held);
  EXPECT_EQ((*held)["value"], "released");
  EXPECT_FALSE(first.next([](const Json& r) { return r.value("event", "") == "second-instance"; }))
      << "the ending instance took a hand-over";
  EXPECT_TRUE(second.next_type("ready")) << "the second start did not run the application";
  EXPECT_EQ(second.finish().code, 0);
}

// The connections made to the Unix socket bound at `path` that are queued or accepted: the
// server's ends, which the kernel lists under the listening socket's path.
int connections_to(const fs::path& path) {
  std::ifstream table("/proc/net/unix");
  int count = 0;
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, bound;
    if (fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> bound && bound == path.string() &&
        state != "01") {
      ++count;
    }
  }
  return count;
}

// A start that meets the instance as it begins to end is never confirmed, so its documents are
// never lost with it. One whose message comes after the exit began (played here by the test) is
// let go unanswered; one still queued behind it when the socket is shut waits for the lock and
// runs the application with its own command line.
TEST_F(Driver, AHandOverMetByTheExitIsNeverConfirmedAndTheStartRunsTheApplication) {
  Driven first({"--single-instance"}, env);
  ASSERT_TRUE(first.next_type("ready"));
  ASSERT_TRUE(first.next_page_loaded());
  const fs::path release = dir / "release";
  first.send({{"op", "invoke"}, {"id", 1}, {"window", "main"}, {"command", "hold"}, {"args", {{"path", release}}}});

  // The real start is held back by the socket's absence (it retries) until the late start has
  // been taken in: the instance reads one connection at a time, so the real start then stays
  // queued behind it.
  const fs::path socket = dir / "runtime" / "org.example.framework-test-app.instance.sock";
  const fs::path away = dir / "runtime" / "away.sock";
  fs::rename(socket, away);
  Driven second({"--single-instance", "late.docx"}, env);
  const fs::path lock = dir / "runtime" / "org.example.framework-test-app.instance.lock";
  while (!second.has_open(lock)) {
    ASSERT_FALSE(second.child_.wait_for(std::chrono::milliseconds(20)).value_or(std::nullopt)) << "the start ended";
  }
  base::UniqueFd late(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(away.string().size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, away.c_str(), away.string().size() + 1);
  ASSERT_EQ(::connect(late.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  fs::rename(away, socket);
  while (connections_to(socket) < 2) {
    ASSERT_FALSE(second.child_.wait_for(std::chrono::milliseconds(20)).value_or(std::nullopt)) << "the start ended";
  }

  first.send({{"op", "exit"}, {"code", 0}});
  ASSERT_TRUE(first.next_type("window_destroyed")) << "the exit did not begin";
  const std::string message =
      base::json_compact(Json{{"args", {TEST_APP, "--single-instance", "lost.docx"}}, {"cwd", dir.path().string()}});
  ASSERT_EQ(::write(late.get(), message.data(), message.size()), static_cast<ssize_t>(message.size()));
  ::shutdown(late.get(), SHUT_WR);
  std::string answer;
  for (;;) {
    pollfd p{late.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60000), 1) << "the instance neither answered nor let the start go";
    char buf[64];
    const ssize_t n = ::read(late.get(), buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(answer, "") << "an ending instance confirmed a hand-over";

  std::ofstream(release) << "go";
  auto held = first.next_type("reply");
  ASSERT_TRUE(held);
  EXPECT_EQ((*held)["value"], "released");
  EXPECT_FALSE(first.next([](const Json& r) { return r.value("event", "") == "second-instance"; }))
      << "the ending instance took a hand-over";
  EXPECT_EQ(first.finish().code, 0);

  ASSERT_TRUE(second.next_type("ready")) << "the queued start did not run the application";
  ASSERT_TRUE(second.next_page_loaded());
  second.send({{"op", "invoke"}, {"id", 1}, {"window", "main"}, {"command", "args"}});
  auto args = second.next_type("reply");
  ASSERT_TRUE(args);
  EXPECT_EQ((*args)["value"], (Json{TEST_APP, "--single-instance", "late.docx"}));
  EXPECT_EQ(second.finish().code, 0);
}

// A start that the running instance does not confirm in time (its main thread held by a long
// save, say) says so and ends 1; what it wanted opened is then never opened. A start made once
// the instance is free again is confirmed as usual.
TEST_F(Driver, AStartThatGaveUpOnABusyInstanceHandsNothingOver) {
  Driven first({"--single-instance"}, env);
  ASSERT_TRUE(first.next_type("ready"));
  ASSERT_TRUE(first.next_page_loaded());
  const fs::path release = dir / "release", blocked = dir / "blocked";
  first.send({{"op", "invoke"}, {"id", 1}, {"window", "main"}, {"command", "block"},
              {"args", {{"path", release}, {"started", blocked}}}});
  while (!fs::exists(blocked)) {
    ASSERT_FALSE(first.child_.wait_for(std::chrono::milliseconds(20)).value_or(std::nullopt)) << "the app ended";
  }

  base::SpawnOptions o;
  o.argv = {TEST_APP, "--single-instance", "late.docx"};
  o.env = env;
  auto late = base::run_capture(o, std::nullopt, std::chrono::seconds(120));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status.code, 1);
  EXPECT_EQ(late->err,
            "single instance: could not hand over to the running instance: the running instance did not confirm "
            "within 10 s; nothing was handed over\n");
  EXPECT_EQ(late->out, "");

  std::ofstream(release) << "go";
  auto released = first.next_type("reply");
  ASSERT_TRUE(released);
  EXPECT_EQ((*released)["value"], "released");
  // The instance takes its starts in the order they came: the late one's turn is over once the
  // next start is confirmed.
  o.argv = {TEST_APP, "--single-instance", "next.docx"};
  auto next = base::run_capture(o, std::nullopt, std::chrono::seconds(60));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status.code, 0) << next->err;
  auto event = first.next([](const Json& r) { return r.value("event", "") == "second-instance"; });
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["payload"]["args"], (Json{TEST_APP, "--single-instance", "next.docx"}))
      << "the documents of a start that gave up were opened";
  EXPECT_EQ(first.finish().code, 0);
}

TEST_F(Driver, RestartRunsTheSameCommandLineAgain) {
  Driven app({"--single-instance", "keep-me"}, env);
  ASSERT_TRUE(app.next_type("ready"));
  ASSERT_TRUE(app.next_page_loaded());
  app.send({{"op", "invoke"}, {"id", 1}, {"window", "main"}, {"command", "pid"}});
  auto pid = app.next_type("reply");
  ASSERT_TRUE(pid);
  app.send({{"op", "invoke"}, {"id", 2}, {"window", "main"}, {"command", "plugin:process|restart"}});
  auto exit = app.next_type("exit");
  ASSERT_TRUE(exit);
  EXPECT_EQ((*exit)["restart"], true);
  ASSERT_TRUE(app.next_type("ready")) << "the program did not start again";
  ASSERT_TRUE(app.next_page_loaded());
  app.send({{"op", "invoke"}, {"id", 3}, {"window", "main"}, {"command", "args"}});
  auto args = app.next_type("reply");
  ASSERT_TRUE(args);
  EXPECT_EQ((*args)["value"], (Json{TEST_APP, "--single-instance", "keep-me"}));
  app.send({{"op", "invoke"}, {"id", 4}, {"window", "main"}, {"command", "pid"}});
  auto again = app.next_type("reply");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["value"], (*pid)["value"]);
  EXPECT_EQ(app.finish().code, 0);
}

TEST_F(Driver, RestartStartsTheProgramNowAtThePathItStartedFrom) {
  // As after an update: the running program's folder is moved away and a new one takes its path.
  const fs::path folder = dir / "program";
  fs::create_directories(folder);
  fs::copy_file(TEST_APP, folder / "framework-test-app");
  fs::permissions(folder / "framework-test-app", fs::perms::owner_all);
  Driven app((folder / "framework-test-app").string(), {}, env);
  ASSERT_TRUE(app.next_type("ready"));
  ASSERT_TRUE(app.next_page_loaded());
  fs::rename(folder, dir / "program.old");
  fs::create_directories(folder);
  {
    std::ofstream script(folder / "framework-test-app");
    script << "#!/bin/sh\necho '{\"type\":\"new-program\"}'\n";
  }
  fs::permissions(folder / "framework-test-app", fs::perms::owner_all);
  app.send({{"op", "invoke"}, {"id", 1}, {"window", "main"}, {"command", "plugin:process|restart"}});
  EXPECT_TRUE(app.next_type("new-program")) << "the restart did not start the program at the original path";
  EXPECT_EQ(app.finish().code, 0);
}

}  // namespace
