// The `tarnwell` program end to end: usage, option and parameter failures, the doctor report,
// answer printing, the loopback-only rule, and starting the app from beside the program.

#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include "control_support.hpp"

namespace control_test {
namespace {

using base::testing::TempDir;

// Builds the whole standard error text of a refusal, so tests can compare it byte for byte. Keys
// stand in alphabetical order, as the program prints them, and the line feed is part of the
// expectation.
std::string bad_request(const std::string& message) {
  return "{\"error\":{\"code\":\"BadRequest\",\"message\":" + cli_protocol::json_string(message) + "},\"ok\":false}\n";
}

// A copy of `tarnwell` in a folder of its own, optionally with an app beside it.
struct CopiedCli {
  // Stays ahead of the two paths, which copy() derives from it.
  TempDir dir;
  std::filesystem::path program;
  std::filesystem::path marker;  // the stand-in app creates it when started

  // None leaves the place beside the program empty, Marker puts a script there that leaves a trace
  // when run, and Harness puts a working app there.
  enum class App { None, Marker, Harness };
  explicit CopiedCli(App app) {
    // Has to come first: it sets `marker`, which the script text below embeds.
    copy();
    if (app == App::Marker) {
      script("touch '" + marker.string() + "'");
    } else if (app == App::Harness) {
      std::filesystem::copy_file(kHarness, app_path());
    }
  }
  // With a shell script as the app.
  explicit CopiedCli(const std::string& body) {
    copy();
    script(body);
  }
  // As the program finds it beside itself.
  std::filesystem::path app_path() const { return std::filesystem::canonical(dir.path()) / "tarnwell-app"; }
  // Runs the copy instead of the built program, so the app it looks for is the one placed in this
  // folder.
  Outcome run(const std::vector<std::string>& args, const std::filesystem::path& appdata,
          std::optional<std::string> input = std::nullopt) {
    return run_tarnwell(args, appdata, std::move(input), program);
  }

 private:
  void copy() {
    program = dir / "tarnwell";
    marker = dir / "app-started";
    std::filesystem::copy_file(kTarnwell, program);
  }
  // The temporary stream is closed at the end of its statement, so the script is complete on disk
  // before it becomes executable. A file made by a stream has no execute bit, hence the
  // permissions call.
  void script(const std::string& body) {
    std::ofstream(app_path()) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(app_path(), std::filesystem::perms::owner_all);
  }
};

TEST(TarnwellCli, UsageAndHelp) {
  TempDir appdata;
  // The program's own help text serves as the expected value for the cases below; the next check
  // pins its opening lines, since rfind from position 0 can match nowhere but at the start.
  const std::string usage = run_tarnwell({"--help"}, appdata.path()).out;
  EXPECT_EQ(usage.rfind("tarnwell \u2014 drive an open artifact in Tarnwell\n\nUSAGE\n", 0), 0u);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
  };
  // No arguments prints the same usage on standard output but exits with 1. A help flag wins over
  // an unknown option, over an unknown command, and even where `--path` would expect its value.
  const Case cases[] = {
      {{}, 1, usage},
      {{"-h", "--nonsense"}, 0, usage},
      {{"help"}, 0, usage},
      {{"open", "--path", "-h"}, 0, usage + "\nSelected command: open\n"},
      {{"nosuch", "--help"}, 0, usage + "\nSelected command: nosuch\n"},
  };
  for (const auto& c : cases) {
    Outcome r = run_tarnwell(c.args, appdata.path());
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

// Every case must fail on the arguments or input alone: exit code 1, nothing on standard output,
// one BadRequest line on standard error. The marker and the data folder then show that no start
// was attempted.
TEST(TarnwellCli, UsageFailuresNeverReachTheApp) {
  CopiedCli cli(CopiedCli::App::Marker);
  TempDir appdata;
  TempDir work;
  // Exists in the working folder so that `--request existing.json` is refused for its form, not
  // because the file is missing. `missing.png` is deliberately absent there.
  std::ofstream(work / "existing.json") << "{}";
  struct Case {
    std::vector<std::string> args;
    std::string message;
    // An empty string differs from no value here: it is passed on as input of zero length, which
    // the batch parser then reports as an unexpected end at column 1.
    std::optional<std::string> input = std::nullopt;
  };
  // Some cases pin finer rules: an empty command name leaves the message ending in a space, an
  // option is not taken as the value of the one before it, and a `--types` list of blanks and
  // commas counts as empty. The byte 0xff cannot occur in UTF-8, so that input fails before any
  // JSON parsing.
  const Case cases[] = {
      {{"--force", "close"}, "\u201c--force\u201d is an option, not a command. Options go after the command, as in `status --force \u2026`."},
      {{"-x"}, "\u201c-x\u201d is an option, not a command. Options go after the command, as in `status -x \u2026`."},
      {{""}, "unknown command "},
      {{"open", "help"}, "unexpected argument help"},
      {{"open", "--path", "--force"}, "--path needs a value"},
      {{"close", "--force", "--force"}, "duplicate option --force"},
      {{"doctor", "--target", "t"}, "doctor does not accept --target"},
      {{"open"}, "open needs --path"},
      {{"new"}, "new needs --format"},
      {{"can"}, "can needs --type"},
      {{"operation"}, "operation needs --operation-id"},
      {{"clone", "--path", "/a.docx"}, "clone needs --operation-id"},
      {{"save-as"}, "save-as needs --path"},
      {{"export", "--format", "pdf"}, "export needs --path"},
      {{"export", "--path", "/a.pdf"}, "export needs --format"},
      {{"register-media"}, "register-media needs --path"},
      {{"register-media", "--path", "missing.png"}, "could not resolve missing.png: No such file or directory (os error 2)"},
      {{"feedback", "--description", "d"}, "feedback needs --title"},
      {{"feedback", "--title", "t"}, "feedback needs --description"},
      {{"select-tab"}, "select-tab needs --target"},
      {{"execute"}, "execute needs --commands or --file"},
      {{"execute", "--request", "existing.json"}, "--request expects inline JSON or '-'; use --request-file for a path"},
      {{"execute", "--commands", "-"}, "the action batch is not valid JSON: parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal", ""},
      {{"execute", "--commands", "-"}, "could not read stdin: stream did not contain valid UTF-8", "\xff"},
      {{"manifest", "--types", " , "}, "--types needs at least one comma-separated value"},
  };
  for (const auto& c : cases) {
    // Spawned directly because CopiedCli::run cannot set the working folder, on which the relative
    // file names depend.
    base::SpawnOptions o;
    o.argv = {cli.program.string()};
    o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
    o.env = clean_env(appdata.path());
    o.cwd = work.path();
    auto r = base::run_capture(o, c.input, 60s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status.code, 1) << c.message;
    EXPECT_EQ(r->out, "");
    EXPECT_EQ(r->err, bad_request(c.message));
  }
  EXPECT_FALSE(std::filesystem::exists(cli.marker));
  // Checks the parent folder, not just the file: a usage failure must not even create the data
  // folder.
  EXPECT_FALSE(std::filesystem::exists(handshake_file(appdata.path()).parent_path()));
}

// Walks one data folder through four states: no handshake, one of another version, a stale one,
// and a live app. The order matters, since each step replaces the handshake the previous one left.
TEST(TarnwellCli, DoctorReports) {
  TempDir appdata;
  const std::string file = handshake_file(appdata.path()).string();
  // No handshake: nothing is started, everything is null.
  CopiedCli cli(CopiedCli::App::Marker);
  Outcome none = cli.run({"doctor"}, appdata.path());
  EXPECT_EQ(none.code, 0);
  // Compared as text, so key order and the closing line feed count as well. A missing app is a
  // finding, not a failure, hence exit code 0.
  EXPECT_EQ(none.out, "{\"appPid\":null,\"appProtocolVersion\":null,\"appStatus\":null,\"cliProtocolVersion\":3,\"endpoint\":null,"
                      "\"endpointReachable\":null,\"handshakeFile\":\"" + file + "\",\"handshakePresent\":false}\n");
  EXPECT_FALSE(std::filesystem::exists(cli.marker));

  // A handshake of another version: present, but nothing loads from it.
  write_handshake(appdata.path(), "127.0.0.1:1", 2);
  Json v2 = Json::parse(cli.run({"doctor"}, appdata.path()).out);
  EXPECT_EQ(v2["handshakePresent"], true);
  // The file does name an endpoint, but a handshake of version 2 is not used, so its address is
  // not reported.
  EXPECT_TRUE(v2["endpoint"].is_null());

  // A stale handshake: the endpoint refuses.
  const std::string stale_socket = "127.0.0.1:" + std::to_string(free_port());
  // free_port() has already closed its socket, so connecting to that port is refused instead of
  // timing out.
  write_handshake(appdata.path(), stale_socket);
  Json stale = Json::parse(cli.run({"doctor"}, appdata.path()).out);
  EXPECT_EQ(stale["endpoint"], stale_socket);
  EXPECT_EQ(stale["endpointReachable"], "Connection refused (os error 111)");
  EXPECT_EQ(stale["appStatus"], (Json{{"ok", false}, {"error", {{"code", "Unavailable"},
                                        {"message", "could not reach the app on " + stale_socket + ": Connection refused (os error 111)"}}}}));
  // 4242 is the process id that write_handshake() puts in the file; it is reported although the
  // endpoint could not be reached.
  EXPECT_EQ(stale["appPid"], 4242);
  EXPECT_FALSE(std::filesystem::exists(cli.marker));

  // A running app.
  Harness app(appdata.path());
  Outcome live = run_tarnwell({"doctor", "--client", "doc/1"}, appdata.path());
  EXPECT_EQ(live.code, 0);
  Json report = Json::parse(live.out);
  // Compared as a whole object, so an added or lost field fails the test too.
  EXPECT_EQ(report["appStatus"], (Json{{"ok", true}, {"activeTab", "tab-main"}, {"busy", false}, {"protocolVersion", 3}, {"tabCount", 1}}));
  EXPECT_EQ(report["endpointReachable"], true);
  // The harness has replaced the stale handshake, so its real process id appears in place of 4242.
  EXPECT_EQ(report["appPid"], app.pid());
  EXPECT_EQ(report["appProtocolVersion"], 3);
  // The harness prints an event for the request it served, which shows what arrived at the app's
  // end. `doc/1` is split at the slash into id and version.
  auto event = app.wait_event("status");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["payload"]["client"], (Json{{"id", "doc"}, {"version", "1"}}));
  // The app's own refusals are reported as they came.
  app.command("moving main on");
  // command() has waited for the harness to confirm the change, so the refusal is in force before
  // doctor asks.
  Json busy = Json::parse(run_tarnwell({"doctor"}, appdata.path()).out);
  EXPECT_EQ(busy["appStatus"]["error"]["code"], "Busy");
}

TEST(TarnwellCli, AnswersArePrintedAsOneLine) {
  TempDir appdata;
  Harness app(appdata.path());
  struct Case {
    std::string reply;
    int code;
    std::string out, err;
  };
  const Case cases[] = {
      {R"({"ok":true})", 0, "null\n", ""},
      {R"({"ok":true,"data":null})", 0, "null\n", ""},
      {R"({"ok":true,"data":{"b":[1,{"z":"\u00e9","a":"\n"}],"a":1.5}})", 0, "{\"a\":1.5,\"b\":[1,{\"a\":\"\\n\",\"z\":\"\xc3\xa9\"}]}\n", ""},
      {R"({"ok":false})", 1, "", "{\"error\":{\"code\":\"ActionFailed\",\"message\":\"The app reported a failure without a reason\"},\"ok\":false}\n"},
      {R"({"ok":false,"data":{"x":1},"error":{"message":"m","code":"NotSupported","details":{"k":2}}})", 1, "",
       "{\"data\":{\"x\":1},\"error\":{\"code\":\"NotSupported\",\"details\":{\"k\":2},\"message\":\"m\"},\"ok\":false}\n"},
  };
  for (const auto& c : cases) {
    // The harness answers with the `reply` given in the request, so each case sets the app's
    // answer word for word.
    Outcome r = run_tarnwell({"execute", "--request", "{\"commands\":[],\"reply\":" + c.reply + "}"}, appdata.path());
    EXPECT_EQ(r.code, c.code) << c.reply;
    EXPECT_EQ(r.out, c.out) << c.reply;
    EXPECT_EQ(r.err, c.err) << c.reply;
  }
  // An action batch from standard input.
  Outcome piped = run_tarnwell({"execute", "--commands", "-", "--base-revision", "3"}, appdata.path(), "[{\"type\":\"context.get\"}]\n");
  // Stops here on failure, because parsing an empty output would throw.
  ASSERT_EQ(piped.code, 0) << piped.err;
  // This answer carries the request back, showing that the batch from standard input became
  // `commands` and that the revision arrived as a number, not as text.
  EXPECT_EQ(Json::parse(piped.out)["request"]["params"],
            (Json{{"commands", Json::array({Json{{"type", "context.get"}}})}, {"options", {{"baseRevision", 3}}}}));
}

TEST(TarnwellCli, TransportFailuresOfTheAnswer) {
  TempDir appdata;
  struct Case {
    std::string answer;
    std::string message;
  };
  // The column numbers follow from the bytes. `{"ok":true}` is 11 characters, so the second brace
  // is at column 12. In the last case the text is cut off inside the string after 8388608 bytes,
  // so the parser reports the column after that, 8388609.
  const Case cases[] = {
      {"", "could not read the answer: connection closed before a frame arrived"},
      {"{\"data\":1}\n", "could not read the answer: missing field `ok`"},
      {"{\"ok\":true}{}\n", "could not read the answer: parse error at line 1, column 12: syntax error while parsing value - unexpected '{'; expected end of input"},
      {"{\"ok\":true,\"data\":\"" + std::string(cli_protocol::FRAME_READ_LIMIT, 'x') + "\"}\n",
       "could not read the answer: parse error at line 1, column 8388609: syntax error while parsing value - invalid string: "
       "missing closing quote; last read: '\"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\u2026'"},
  };
  for (const auto& c : cases) {
    // Needs to exist before the handshake is written, since it picks its own port. It serves a
    // single connection, so each case gets a new one.
    ScriptedEndpoint endpoint(c.answer);
    write_handshake(appdata.path(), endpoint.socket_text, 3, "secret-token");
    Outcome r = run_tarnwell({"status", "--client", "x"}, appdata.path());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, bad_request(c.message));
    // request() joins the endpoint's thread first, so the line is complete when compared. Here the
    // keys keep the order token, op, params, client, and a client without a slash gets no version.
    EXPECT_EQ(endpoint.request(), "{\"token\":\"secret-token\",\"op\":\"status\",\"params\":{},\"client\":{\"id\":\"x\"}}\n");
  }
  // A final answer without a line feed, followed by the end of the stream, is taken.
  ScriptedEndpoint unterminated("{\"ok\":true,\"data\":7}");
  write_handshake(appdata.path(), unterminated.socket_text);
  Outcome r = run_tarnwell({"status"}, appdata.path());
  EXPECT_EQ(r.out, "7\n");
  EXPECT_EQ(unterminated.request().find("\"client\""), std::string::npos);  // no identity in a clean environment
}

TEST(TarnwellCli, ControlChannelStaysOnThisMachine) {
  CopiedCli cli(CopiedCli::App::Marker);
  TempDir appdata;
  // The first is a numeric address outside loopback. The second is refused for being a name,
  // although `localhost` usually means this machine.
  const std::pair<std::string, std::string> cases[] = {
      {"10.0.0.5:4000", "could not reach the app on 10.0.0.5:4000: the control channel only talks to this machine"},
      {"localhost:4000", "could not reach the app on localhost:4000: \u201clocalhost:4000\u201d is not an address this build can reach"},
  };
  for (const auto& [socket_text, message] : cases) {
    write_handshake(appdata.path(), socket_text);
    Outcome r = cli.run({"status"}, appdata.path());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, bad_request(message));
  }
  // Unlike doctor, which reports such a handshake and exits with 0, an ordinary command fails on
  // it.
  write_handshake(appdata.path(), "127.0.0.1:1", 2);
  EXPECT_EQ(cli.run({"status"}, appdata.path()).err,
            bad_request("the app speaks protocol 2 but this CLI speaks 3. Rebuild them together."));
  // Opening the stream truncates the old handshake, leaving JSON that breaks off before its
  // closing brace.
  std::ofstream(handshake_file(appdata.path())) << "{\"version\":3";
  // Compares the beginning only; the parser's own wording follows it.
  EXPECT_EQ(cli.run({"status"}, appdata.path()).err.rfind("{\"error\":{\"code\":\"BadRequest\",\"message\":\"the handshake file is unreadable: ", 0), 0u);
  // Covers all the refusals above: an app stood beside the program each time and was not started.
  EXPECT_FALSE(std::filesystem::exists(cli.marker));

  // Nobody listening and no app beside the program: said at once.
  CopiedCli alone(CopiedCli::App::None);
  write_handshake(appdata.path(), "127.0.0.1:" + std::to_string(free_port()));
  EXPECT_EQ(alone.run({"status"}, appdata.path()).err,
            bad_request("Tarnwell is not running, and the app is not beside this binary to start."));
}

TEST(TarnwellCli, StartsTheAppBesideItAndReachesIt) {
  CopiedCli cli(CopiedCli::App::Harness);
  TempDir appdata;
  // First without a handshake file, then with one left by an app that is gone.
  for (bool stale : {false, true}) {
    // The first round ended with the handshake file gone, so the second starts from exactly the
    // one written here.
    if (stale) write_handshake(appdata.path(), "127.0.0.1:" + std::to_string(free_port()));
    Outcome r = cli.run({"status"}, appdata.path());
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Json::parse(r.out)["window"], "main");
    // The app is not a child of this test, so its process id has to come from the handshake it
    // published.
    const auto h = read_handshake(appdata.path());
    const pid_t pid = static_cast<pid_t>(h.pid);
    // The app outlives the client in a session of its own, its streams on the null device.
    EXPECT_EQ(::kill(pid, 0), 0);
    // A process whose session id equals its own id leads that session.
    EXPECT_EQ(::getsid(pid), pid);
    for (int fd = 0; fd < 3; ++fd) {
      std::error_code ec;
      // With an error code a link that cannot be read yields an empty path, which fails the
      // comparison instead of throwing.
      EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec), "/dev/null");
    }
    ::kill(pid, SIGTERM);
    EXPECT_TRUE(process_gone(pid));
    // On SIGTERM the app takes its handshake file away.
    EXPECT_FALSE(std::filesystem::exists(handshake_file(appdata.path())));
  }
}

// The app ends before it opens its control channel: said at once, with how it ended and why
// it most likely did.
TEST(TarnwellCli, AnAppThatEndsAtOnceIsReportedAtOnce) {
  const std::string ended = " before it opened its control channel. Likely cause: ";
  {
    // The real app without a display.
    TempDir appdata;
    TempDir runtime;  // its own instance lock: no other instance takes the start over
    const auto app = std::filesystem::canonical(kTarnwell).parent_path() / "tarnwell-app";
    // clean_env() passes neither DISPLAY nor WAYLAND_DISPLAY on, which is what brings about the
    // failure expected here.
    Outcome r = run_tarnwell({"status"}, appdata.path(), std::nullopt, kTarnwell, {"XDG_RUNTIME_DIR=" + runtime.path().string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, bad_request("started " + app.string() + " but it ended with exit status 101" + ended +
                                 "there is no display to open its window on (neither DISPLAY nor WAYLAND_DISPLAY is "
                                 "set). Run it in a desktop session, or set DISPLAY."));
  }
  struct Case {
    std::string script;
    std::string how, why;
  };
  // The likely cause depends on how the app ended: 101 and 1 have explanations of their own, other
  // failing codes share a general one, and a signal is reported by its number. `$$` is the shell's
  // own process id, so the last script kills itself.
  const Case cases[] = {
      {"exit 101", "exit status 101", "it stopped on an error while starting, such as a display it cannot open."},
      {"exit 1", "exit status 1", "an instance of it is already running but did not take this start over."},
      {"exit 7", "exit status 7", "it failed while starting."},
      {"kill -KILL $$", "signal 9", "it crashed or was killed."},
  };
  for (const auto& c : cases) {
    CopiedCli cli(c.script);
    TempDir appdata;
    // The MCP server's tool calls start the app the same way.
    for (const char* how : {"cli", "mcp"}) {
      const std::string message = "started " + cli.app_path().string() + " but it ended with " + c.how + ended + c.why +
                                  " Run " + cli.app_path().string() + " from a terminal to see its error.";
      if (std::string_view(how) == "cli") {
        // DISPLAY is set so that the missing-display explanation is not chosen. CopiedCli::run
        // takes no extra environment, hence the direct call.
        Outcome r = run_tarnwell({"status"}, appdata.path(), std::nullopt, cli.program, {"DISPLAY=:0"});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, bad_request(message)) << c.script;
        continue;
      }
      const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"office_status","arguments":{}}})";
      // One request and then the end of input, after which the server exits by itself.
      Outcome r = run_tarnwell({"mcp"}, appdata.path(), call + "\n", cli.program, {"DISPLAY=:0"});
      // The server itself did not fail: the tool call's failure travels inside the result, marked
      // by `isError`.
      EXPECT_EQ(r.code, 0);
      EXPECT_EQ(Json::parse(r.out)["result"],
                (Json{{"content", Json::array({Json{{"text", message}, {"type", "text"}}})}, {"isError", true}})) << c.script;
    }
  }
}

// An app that still runs, or that ended well (it handed its start over to a running instance),
// is waited for the whole 25 seconds.
TEST(TarnwellCli, AnAppThatRunsIsWaitedForTwentyFiveSeconds) {
  // `exec` replaces the shell without changing its process id, so the file names the sleeping
  // process itself. The 300 seconds outlast the 25 second wait by far.
  CopiedCli running("echo $$ > \"$(dirname \"$0\")/pid\"; exec sleep 300");
  CopiedCli handed_over("exit 0");
  Outcome outcomes[2];
  std::thread waits[2];
  CopiedCli* clis[2] = {&running, &handed_over};
  TempDir appdata[2];
  // Both waits run side by side, so the test takes about 25 seconds instead of 50. Each thread has
  // its own data folder and outcome slot and needs no lock; `i` is captured by value because the
  // loop goes on changing it.
  for (int i = 0; i < 2; ++i) waits[i] = std::thread([&, i] { outcomes[i] = clis[i]->run({"status"}, appdata[i].path()); });
  // The outcomes may be read only after both threads have ended.
  for (auto& t : waits) t.join();
  const std::string pid_text = read_text(running.dir / "pid");
  ASSERT_FALSE(pid_text.empty()) << "the running stand-in wrote its process id";
  // stoi stops at the line feed that `echo` added, but would throw on an empty text, which the
  // check above rules out.
  const pid_t pid = std::stoi(pid_text);
  EXPECT_EQ(::kill(pid, 0), 0) << "still running";
  ::kill(pid, SIGKILL);
  // The client leaves the app running after giving up, so the test ends it itself; otherwise the
  // sleep would linger for minutes.
  EXPECT_TRUE(process_gone(pid));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(outcomes[i].code, 1);
    // Both cases give the same message: an exit status of 0 is not reported as a failed start.
    EXPECT_EQ(outcomes[i].err, bad_request("started " + clis[i]->app_path().string() +
                                           " but it did not open its control channel within 25s: Tarnwell has not "
                                           "published its control handshake. Is the app still starting, or did it "
                                           "just quit? Try again once it is running."));
  }
}

}  // namespace
}  // namespace control_test
