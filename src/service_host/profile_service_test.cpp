/*
 * Drives request_document_service from end to end against child processes: mostly a stub that
 * misbehaves on request through its stub.* methods, and in one test the real service. Each fixture
 * test has a ProfileService of its own, so its ids start at 1, its first request starts a child,
 * and later requests share that child until it dies. Several tests expect exact ids, or line
 * lengths that depend on them, so an added or removed call shifts those numbers. Whether a child
 * was reused or replaced is judged by comparing process ids.
 */
#include "src/service_host/profile_service.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "src/service_host/service_test_support.hpp"

namespace profile_service {
namespace {

using namespace std::chrono_literals;
using base::Json;
using testing::ServiceHome;
namespace fs = std::filesystem;

class Channel : public ::testing::Test {
 protected:
  // Blocks the calling thread until the reply, a failure or the timeout. Errors are returned
  // rather than asserted, so tests can compare their texts.
  base::Result<Json> call(const std::string& method, const Json& params = Json::object()) {
    return request_document_service(service, home.env(), method, params);
  }
  // A reply that names its own request id: the id the request was given.
  std::uint64_t echoed_id() {
    auto r = call("stub.lines", {{"lines", {R"({"id":$ID,"result":$ID})"}}});
    EXPECT_TRUE(r) << r.error().message;
    // Ids count from 1, so 0 cannot pass for the id of a request.
    return r ? r->get<std::uint64_t>() : 0;
  }
  // Gives -1 when the slot holds no child.
  pid_t pid() { return testing::running_pid(service); }
  // Waits (boundedly) until `count` requests wait for their replies.
  bool waiting(std::size_t count) {
    // The sleeps add up to at least 10 s (2000 times 5 ms) before this gives up.
    for (int i = 0; i < 2000; ++i) {
      {
        // Both locks are released before the sleep: a new request needs the slot lock to find the
        // child and the table lock to enter its id, so holding them would keep the count from
        // growing.
        auto slot = service.process.lock();
        if (slot && **slot) {
          auto table = (**slot)->replies->lock();
          // An entry is made before its request line is written, so the count shows that requests
          // are registered, not that the service has read them.
          if (table && (*table)->size() == count) return true;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Members are destroyed in reverse order, so stop goes first, while the service it refers to and
  // the folders still exist. Keep it declared last.
  ServiceHome home;
  ProfileService service;
  testing::StopAtEnd stop{service};
};

TEST_F(Channel, FirstRequestStartsTheChildWithItsFoldersAndIdsCountOnOneChild) {
  EXPECT_EQ(echoed_id(), 1u);
  auto info = call("describe", {{"k", "v"}});
  ASSERT_TRUE(info) << info.error().message;
  // The list is compared in order, so it fixes the order in which start_service_process passes its
  // options as well as their values.
  EXPECT_EQ((*info)["argv"], (Json{"--state-dir", home.state().string(), "--input-dir", home.input().string(),
                                   "--resource-dir", home.resources().string()}));
  EXPECT_EQ((*info)["method"], "describe");
  EXPECT_EQ((*info)["params"], (Json{{"k", "v"}}));
  EXPECT_EQ((*info)["pid"], pid());
  // The describe request above took id 2.
  EXPECT_EQ(echoed_id(), 3u);
  EXPECT_EQ((*call("describe"))["pid"], (*info)["pid"]) << "the child is reused";
  for (const fs::path& folder : {home.state(), home.input()}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
}

// The child leads a session of its own and has no controlling terminal, also when the app was
// started from a shell: nothing it runs can ask at the app's terminal and wait for an answer.
TEST_F(Channel, TheChildRunsInASessionOfItsOwnWithoutATerminal) {
  EXPECT_EQ(echoed_id(), 1u);
  const pid_t child = pid();
  std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
  std::string line;
  ASSERT_TRUE(std::getline(stat, line));
  // After the program's name in parentheses: state, parent, process group, session, terminal.
  std::istringstream fields(line.substr(line.rfind(')') + 1));
  // Splitting on blanks works only past the last closing parenthesis, since a program name may
  // itself hold blanks or parentheses. The terminal starts at -1 so that a line ending too early
  // does not look like 0, which means no controlling terminal.
  char state = 0;
  long parent = 0, group = 0, session = 0, terminal = -1;
  fields >> state >> parent >> group >> session >> terminal;
  // The id of a session is the process id of its leader, so equality shows that the child leads
  // its own.
  EXPECT_EQ(session, child) << line;
  EXPECT_EQ(terminal, 0) << line;
}

TEST_F(Channel, TheServiceAnswersWithAnErrorText) {
  EXPECT_EQ(call("stub.reply", {{"error", "文档会话已关闭或不存在"}}).error().message, "文档会话已关闭或不存在");
  EXPECT_EQ(*call("stub.reply", Json::object()), Json(nullptr)) << "no result is null";
}

TEST(ProgramLookup, ExecutableFolderThenResourceFolder) {
  ServiceHome home(fs::path{});
  ProfileService service;
  testing::StopAtEnd stop{service};
  auto env = home.env();
  const auto missing = "Bundled document service tarnwell-ofd-service is missing";
  // The lookup fails before a child is put in the slot, so nothing of the failure is kept and a
  // later request searches afresh.
  EXPECT_EQ(request_document_service(service, env, "describe", nullptr).error().message, missing);

  // A folder or a dangling link of that name is not the program.
  fs::create_directory(home.bin() / kServiceProgramStem);
  fs::create_symlink(home.dir / "nothing", home.resources() / kServiceProgramStem);
  EXPECT_EQ(locate_service_program(kServiceProgramStem, env).error().message, missing);
  fs::remove(home.resources() / kServiceProgramStem);

  // Only in the resource folder: that copy starts; the next request looked again.
  fs::create_symlink(testing::kStubService, home.resources() / kServiceProgramStem);
  // The folder made above still occupies the name beside the executable; the lookup has to pass
  // over it to get here.
  EXPECT_EQ(*locate_service_program(kServiceProgramStem, env), home.resources() / kServiceProgramStem);
  EXPECT_TRUE(request_document_service(service, env, "describe", nullptr));
  fs::remove(home.bin() / kServiceProgramStem);
  fs::create_symlink(testing::kStubService, home.bin() / kServiceProgramStem);
  // Both places now hold the program, and the executable's folder wins.
  EXPECT_EQ(*locate_service_program(kServiceProgramStem, env), home.bin() / kServiceProgramStem);

  EXPECT_EQ(locate_service_program("bin/tarnwell-ofd-service", env).error().message, kInvalidBinaryNameText);
  EXPECT_EQ(locate_service_program("bin\\tarnwell-ofd-service", env).error().message, kInvalidBinaryNameText);
  // A bare file name has no parent path, so there is no folder to search.
  env.executable_path = []() -> base::Result<fs::path> { return fs::path("tarnwell-app"); };
  EXPECT_EQ(locate_service_program(kServiceProgramStem, env).error().message, kMissingExecutableDirText);
  env.executable_path = []() -> base::Result<fs::path> { return base::fail("no executable"); };
  EXPECT_EQ(locate_service_program(kServiceProgramStem, env).error().message, "no executable");
}

TEST_F(Channel, WaitingRequestsLearnTheChildWasKilledAndTheNextRequestStartsANewOne) {
  const pid_t first = pid_t((*call("describe"))["pid"].get<int>());
  std::vector<std::future<base::Result<Json>>> held;
  // Each call blocks, so each needs a thread of its own. The futures of std::async wait for their
  // threads when destroyed, so even an early return from the test cannot leave one using the
  // fixture after it is gone.
  for (int i = 0; i < 3; ++i) held.push_back(std::async(std::launch::async, [&] { return call("stub.hold"); }));
  ASSERT_TRUE(waiting(3));
  // A request waits once its line is written: until the service has read all three, a kill
  // could still meet one of them on its way and fail its write instead.
  int read = 0;
  std::uint64_t asked = 0;
  for (int i = 0; i < 2000 && read < 3; ++i) {
    // Every poll uses up an id, which the last check of this test has to add in.
    ++asked;
    auto held_now = call("stub.held");
    ASSERT_TRUE(held_now) << held_now.error().message;
    if ((read = held_now->get<int>()) < 3) std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(read, 3);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // The kill ends the child's output; the reader then marks the child dead before it fails the
  // waiting requests. Once these outcomes are in, the next request therefore cannot pick up the
  // old child.
  for (auto& r : held) EXPECT_EQ(r.get().error().message, kStoppedText);

  auto next = call("describe");
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_NE((*next)["pid"], first);
  // Ids so far: 1 for describe, 2 to 4 for the held requests, one for each poll, then one for the
  // second describe. With a single poll that makes 6, and this request gets 7.
  EXPECT_EQ(echoed_id(), 6u + asked) << "ids go on counting across a restart";
}

TEST_F(Channel, OutputThatIsNotAReplyStreamEndsTheChild) {
  struct Case {
    const char* name;
    Json params;
  };
  const std::vector<Case> cases = {
      {"a line that is not JSON", {{"lines", {"not json"}}}},
      {"an empty line", {{"lines", {""}}}},
  };
  for (const Case& c : cases) {
    const pid_t before = pid_t((*call("describe"))["pid"].get<int>());
    // The bad line carries no id; the request fails because the reader stops there and fails all
    // that wait.
    EXPECT_EQ(call("stub.lines", c.params).error().message, kStoppedText) << c.name;
    EXPECT_NE((*call("describe"))["pid"], before) << c.name;
  }
  // A line of exactly 16 MiB, its line feed counted, is read; one byte more ends the reader.
  auto largest = call("stub.sized", {{"size", kMaxReplyLine}});
  ASSERT_TRUE(largest) << largest.error().message;
  // Two cases of three requests each used ids 1 to 6, so this reply has id 7. Its frame is 20
  // bytes and the line feed one more, leaving 16777216 - 21 = 16777195 bytes of text. A third case
  // would make the id 10 and the frame a byte longer.
  EXPECT_EQ(largest->get_ref<const std::string&>().size(), kMaxReplyLine - std::string(R"({"id":7,"result":""})").size() - 1);
  const pid_t before = pid();
  EXPECT_EQ(call("stub.sized", {{"size", kMaxReplyLine + 1}}).error().message, kStoppedText);
  // A dead child stays in the slot until a request replaces it, so this call must come before the
  // process ids are compared.
  EXPECT_TRUE(call("describe"));
  EXPECT_NE(pid(), before);
}

TEST_F(Channel, RepliesWithoutAWaitingRequestAreIgnored) {
  const pid_t child = pid_t((*call("describe"))["pid"].get<int>());
  // This request has id 2, so 2.5 and the text "2" would answer it wrongly if they were rounded or
  // converted. The lines before the last two must all be skipped without ending the reader. The
  // first line with the true id removes the table entry, so the second finds nobody waiting.
  auto r = call("stub.lines", {{"lines",
                                {R"({"id":999,"result":"unknown id"})", R"({"id":-2,"result":"negative"})",
                                 R"({"id":2.5,"result":"fraction"})", R"({"result":"no id"})", R"([1,2])",
                                 R"("text")", R"({"id":"2","result":"id as text"})",
                                 R"({"error":{"code":1},"id":$ID,"result":"first"})",
                                 R"({"id":$ID,"result":"second"})"}}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "first") << "an error that is not a text is no error; the duplicate is dropped";
  EXPECT_EQ((*call("describe"))["pid"], child) << "the reader went on";
}

TEST_F(Channel, RequestLinesStayWithinTheServiceLineLimit) {
  ServiceHome real(testing::kRealService);
  auto env = real.env();
  // {"id":N,"method":"pad","params":"xx…"} of exactly `size` bytes for the next id.
  auto padded = [&](std::size_t size) {
    // Only peeks at the counter; the length is right because no other request takes an id before
    // the one being padded.
    const std::uint64_t id = service.next_request_id.load();
    // With id 2 the frame is 35 bytes, so a size of 2097151 needs 2097116 letters, each one byte
    // in the JSON text.
    const std::size_t frame = base::json_compact(Json{{"id", id}, {"method", "pad"}, {"params", ""}}).size();
    return std::string(size - frame, 'x');
  };
  ASSERT_TRUE(request_document_service(service, env, "capabilities", nullptr));
  const pid_t child = pid();
  // One byte below the limit with the line feed: written, answered, the service lives.
  EXPECT_EQ(request_document_service(service, env, "pad", padded(kServiceLineLimit - 1)).error().message,
            "Unknown document service operation: pad");
  // At the limit: the line feed would make it one byte too long for the service; refused here.
  EXPECT_EQ(request_document_service(service, env, "pad", padded(kServiceLineLimit)).error().message,
            kRequestTooLargeText);
  // A refused request has already used its id, so the padding is worked out anew for each call.
  EXPECT_EQ(request_document_service(service, env, "pad", padded(kServiceLineLimit + 1)).error().message,
            kRequestTooLargeText);
  EXPECT_TRUE(request_document_service(service, env, "capabilities", nullptr));
  EXPECT_EQ(pid(), child) << "the service never saw an over-long line";
}

TEST_F(Channel, ATimedOutRequestLeavesTheChildInUse) {
  const pid_t child = pid_t((*call("describe"))["pid"].get<int>());
  // The reply limit is read from the service on each request, so the change applies although the
  // child is already running.
  service.timings.reply_timeout = 50ms;
  // On timeout the request takes its own entry out of the table; a late reply would be ignored
  // like one with an unknown id.
  EXPECT_EQ(call("stub.hold").error().message, kTimedOutText);
  service.timings.reply_timeout = std::chrono::minutes(2);
  EXPECT_EQ((*call("describe"))["pid"], child);
}

TEST_F(Channel, AFailedWriteMarksTheChildDead) {
  ASSERT_TRUE(call("stub.close-stdin"));
  const pid_t child = pid();
  // The host closed its copy of the read end after the spawn, so once the child closes its input
  // the pipe has no reader. The write returns this error only if SIGPIPE is not left at its
  // default action, which would end the test process.
  EXPECT_EQ(call("describe").error().message, "Broken pipe (os error 32)");
  auto next = call("describe");
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_NE((*next)["pid"], child);
  // Signal 0 only asks whether the process exists. An ended child that was not yet reaped would
  // still be found, so a failure here shows that it was waited for.
  EXPECT_NE(::kill(child, 0), 0) << "the old child was stopped and reaped";
}

TEST_F(Channel, PoisonedLocksAnswerWithTheirTexts) {
  service.process.poison();
  EXPECT_EQ(call("describe").error().message, kServiceLockPoisonedText);
  // Shutting down with a poisoned slot is fatal, so the slot is made usable again before the
  // fixture ends.
  service.process.clear_poison();
}

TEST(DocumentServiceShutdown, NothingRunningIsNothingToDo) {
  ProfileService service;
  shutdown_document_service(service);
  EXPECT_EQ(service.next_request_id.load(), 1u);
  EXPECT_EQ(service.policy_generation.load(), 1u);
  auto policy = service.window_policy.lock();
  ASSERT_TRUE(policy);
  EXPECT_FALSE((*policy)->active_document || (*policy)->pending_authorization || (*policy)->saved_fullscreen);
}

TEST_F(Channel, AtExitAServiceThatEndsWithItsInputIsNotKilled) {
  // Checks enough for a slow machine: a child that ends with its input ends long before.
  service.timings.shutdown_checks = 4000;
  // A child copies the timings when it starts, so the new number of checks has to be set before
  // this first request.
  ASSERT_TRUE(call("describe"));
  const pid_t child = pid();
  const auto started = std::chrono::steady_clock::now();
  shutdown_document_service(service);
  // With the default interval of 25 ms, 4000 checks take at least 100 s, so finishing within 60 s
  // means that the checks did not run out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s) << "it was not left to be killed";
  EXPECT_EQ(pid(), -1) << "the slot is empty afterwards";
  EXPECT_NE(::kill(child, 0), 0) << "the service ended and was reaped";
}

TEST_F(Channel, AtExitAServiceThatKeepsRunningIsKilledAfterItsChecks) {
  ASSERT_TRUE(call("stub.linger"));
  const pid_t child = pid();
  const auto started = std::chrono::steady_clock::now();
  shutdown_document_service(service);
  // A sleep follows each of the 20 default checks, 500 ms in all at 25 ms; asking for 19 intervals
  // leaves one as slack.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 19 * service.timings.shutdown_interval);
  EXPECT_NE(::kill(child, 0), 0);
}

TEST(DocumentServiceShutdownDeathTest, APoisonedSlotIsFatal) {
  ProfileService service;
  service.process.poison();
  // The statement runs in a separate process, which must exit with code 101 and print the text on
  // standard error. GoogleTest runs suites whose names end in DeathTest before the others, so no
  // reader threads of other tests are around yet.
  EXPECT_EXIT(shutdown_document_service(service), ::testing::ExitedWithCode(101),
              "the document service process lock is poisoned");
}

}  // namespace
}  // namespace profile_service
