// The updater plugin end to end on the headless backend: a feed and updates served over real
// HTTPS on loopback (the client trusts the test CA through the plugin's CA setting), keys and
// signatures made by the minisign command, and a test program folder that install replaces.
#include "framework/updater.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <random>

#include "base/https_test_server.hpp"
#include "framework/headless_fixture.hpp"
#include "framework/update_install.hpp"
#include "framework/updater_test_support.hpp"

namespace framework {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::testing::HttpsTestServer;
using testing::HeadlessApp;
using testing::MinisignKey;
using testing::snapshot;
using testing::ZipItem;

// Created on first use and then shared by all tests of the process, so the minisign command makes
// this pair once. Its public half is the key that start() configures. sign_text() reuses fixed
// file names in the key's folder, so a later signature overwrites the earlier one there; callers
// keep the returned text instead.
MinisignKey& maker_key() {
  static MinisignKey k;
  return k;
}
// A second, equally valid pair whose public half is not configured anywhere, so that a signature
// made with it can fail only for its key.
MinisignKey& other_key() {
  static MinisignKey k;
  return k;
}

// A test calls start() once and publish() before the check that should see the feed. Which of the
// two comes first does not matter, because the feed is fetched by "check" and not at start. SetUp
// has already written the 1.8.1 program folder and the 1.9.0 archive by then, and a test that
// needs another archive adds its own file under `served`.
class Updater : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a server that did not come up
    // is reported once, with its reason, and not as a string of failed commands.
    ASSERT_TRUE(server.error().empty()) << server.error();
    // The trailing "*" makes a file executable and is not part of its name. There is no
    // res/big.txt here, so the updated folder differs from this one in its set of files as well as
    // in their text.
    testing::write_tree(program(), {{"app*", "app 1.8.1"}, {"tool*", "tool 1.8.1"}, {"res/a.txt", "a 1.8.1"}});
    // An update big enough for several progress steps.
    std::string big;
    // The fixed seed gives the same text on every run. Random letters also compress badly: one of
    // 26 letters carries about 4.7 bits, so 400000 of them still take some 235 KB in the archive,
    // where a repeated letter would shrink to almost nothing and leave no room for several
    // progress events.
    std::mt19937 random(11);
    for (int i = 0; i < 400000; ++i) big.push_back(static_cast<char>('a' + random() % 26));
    fs::create_directories(served / "files");
    testing::write_zip(served / "files" / "update.zip",
                       {{"app", "app 1.9.0", S_IFREG | 0755}, {"tool", "tool 1.9.0", S_IFREG | 0755},
                        {"res/a.txt", "a 1.9.0"}, {"res/big.txt", big}});
    // Read back from disk because the signature has to cover exactly the bytes that the server
    // hands out under /files/update.zip.
    update = base::read_file(served / "files" / "update.zip").value();
    big_text = big;
  }

  // The program folder as the update makes it.
  std::map<std::string, std::string> installed() const {
    // In snapshot()'s form, which puts the octal mode before the kind. The archive has no entry
    // for "res" itself, so its 755 is the mode that install must give a folder it creates for the
    // files inside.
    return {{"app", "755 f app 1.9.0"}, {"tool", "755 f tool 1.9.0"}, {"res", "755 d"},
            {"res/a.txt", "644 f a 1.9.0"}, {"res/big.txt", "644 f " + big_text}};
  }

  // Has to run before app.start(), since it fills in the configuration and registers the plugin.
  // The access check admits everything, so an error that a test sees comes from the command and
  // not from a refusal of access. The program folder and name overwrite whatever `options` holds;
  // a CA file given by the caller is kept.
  void configure(Json settings, UpdaterOptions options = {}) {
    app.context.config.plugins = Json{{"updater", std::move(settings)}};
    app.context.package.version = "1.8.1";
    app.context.access = [](const AccessRequest&) -> base::Status { return {}; };
    if (options.ca_file.empty()) options.ca_file = HttpsTestServer::ca_file();
    options.program_dir = program();
    options.program_name = "app";
    app.builder.plugin(updater_plugin(std::move(options)));
  }
  void start(UpdaterOptions options = {}) {
    // The inner braces make an array of one address, the form that "endpoints" must have.
    configure({{"endpoints", {server.url("/updates/latest.json")}},
               {"pubkey", maker_key().pub_base64()},
               {"windows", {{"installMode", "passive"}}}},
              std::move(options));
    app.start();
  }

  // The only thing that the fixture puts into `place`, so whatever else beside_program() lists was
  // left there by an install.
  fs::path program() const { return place / "Tarnwell"; }
  // Signed as a release is: the trusted comment names the version the archive holds.
  std::string sign(const std::string& bytes, const MinisignKey& key = maker_key(),
                   const std::string& comment = "timestamp:1740823200\tfile:update.zip\tversion:1.9.0") {
    // The feed carries the Base64 of the whole signature file, comments included. Fields of the
    // trusted comment are separated by tabs. A test that offers another version as genuine must
    // pass its own comment, as the default one says 1.9.0.
    return base::base64_encode(key.sign_text(bytes, comment));
  }
  // Publishes a feed for this platform.
  void publish(const std::string& version, Json entry, Json extra = Json::object()) {
    fs::create_directories(served / "updates");
    Json feed = {{"version", version},
                 {"notes", "Faster saving."},
                 {"pub_date", "2025-03-01T10:00:00Z"},
                 {"platforms", {{"linux-x86_64", std::move(entry)}}}};
    // Applied last, so a key in `extra` replaces the default of the same name: {"pub_date":
    // "2025-02-30T10:00:00Z"} changes the date and leaves the rest of the feed valid.
    for (auto& [k, v] : extra.items()) feed[k] = v;
    // A failed ASSERT returns from publish() alone; the calling test is marked as failed but
    // carries on with whatever feed was there before.
    ASSERT_TRUE(base::atomic_write_file(served / "updates" / "latest.json", feed.dump()));
  }
  // The address is that of the standard archive whatever was signed; tests that serve other bytes
  // replace "url" afterwards.
  Json entry(const std::string& signature) const {
    return {{"url", server.url("/files/update.zip")}, {"signature", signature}};
  }

  // Returns the whole reply: "ok" and, on success, "value". Tests read the message of a failed one
  // through HeadlessApp::error_of.
  Json call(const std::string& command, Json args = Json::object(), const std::string& window = "main") {
    return app.invoke(window, "plugin:updater|" + command, std::move(args));
  }
  // The recorder is read after both pings, so events that are recorded while these run are still
  // counted.
  std::vector<Json> progress() {
    app.command({{"op", "ping"}});
    app.command({{"op", "ping"}});
    std::vector<Json> out;
    for (const Json& r : app.recorder.all()) {
      // value() with a default passes over records that have no "type" or "event" field, where
      // at() would throw.
      if (r.value("type", "") == "event" && r.value("event", "") == kDownloadProgressEvent) out.push_back(r);
    }
    return out;
  }
  std::vector<std::string> beside_program() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(place.path())) out.push_back(e.path().filename().string());
    // Directory iteration has no defined order; sorting makes the result comparable with a fixed
    // list.
    std::sort(out.begin(), out.end());
    return out;
  }

  // The order of these members matters. `served` must exist before `server` takes its path, and
  // `cache` before `cache_home`. `app` comes last, so it is built with both environment variables
  // set and is destroyed first, while the server and the folders it uses are still there.
  base::testing::TempDir served, place;
  HttpsTestServer server{served.path()};
  // Whatever proxy the machine running the tests has is not for loopback.
  base::testing::ScopedEnv no_proxy{"no_proxy", "*"};
  base::testing::TempDir cache;
  base::testing::ScopedEnv cache_home{"XDG_CACHE_HOME", cache.path().string()};
  std::string update, big_text;
  HeadlessApp app;
};

TEST_F(Updater, ANewerSignedVersionDownloadsWithProgressAndInstalls) {
  publish("1.9.0", entry(sign(update)));
  start();
  // Taken before any command, because it is compared twice: with the untouched folder after a
  // refused install, and with the copy of the old program that a successful install keeps.
  const auto old = snapshot(program());

  auto checked = call("check");
  ASSERT_EQ(checked["ok"], true) << checked.dump();
  const Json& found = checked["value"];
  EXPECT_EQ(found["version"], "1.9.0");
  EXPECT_EQ(found["currentVersion"], "1.8.1");
  EXPECT_EQ(found["date"], "2025-03-01T10:00:00Z");
  EXPECT_EQ(found["notes"], "Faster saving.");
  const Json rid = found["rid"];
  ASSERT_TRUE(rid.is_number());

  // Knowing the rid is not enough: install depends on an earlier download that passed
  // verification, and refuses without touching the folder.
  EXPECT_EQ(HeadlessApp::error_of(call("install", {{"rid", rid}})), "the update has not been downloaded");
  EXPECT_EQ(snapshot(program()), old);

  // The update belongs to the window that asked for it.
  WindowConfig second;
  second.label = "second";
  ASSERT_TRUE(app.handle->create_window(second));
  ASSERT_TRUE(app.wait_loaded("second"));
  // The rid is valid, but it was given to "main". Another window gets the same answer as for a
  // number that was never handed out.
  EXPECT_EQ(HeadlessApp::error_of(call("download", {{"rid", rid}}, "second")), "invalid resource id " + rid.dump());

  auto done = call("download_and_install", {{"rid", rid}});
  ASSERT_EQ(done["ok"], true) << done.dump();
  EXPECT_TRUE(done["value"].is_null());
  EXPECT_EQ(snapshot(program()), installed());
  EXPECT_EQ(snapshot(update_install::previous_folder(program())), old);
  // The rid outlives the install, so a repeated call is told what happened and does not replace
  // the folder a second time, which would put 1.9.0 where the old program is kept.
  EXPECT_EQ(HeadlessApp::error_of(call("install", {{"rid", rid}})), "the update is already installed");

  // Progress reached the calling page only, in order, and ended at the total.
  auto events = progress();
  ASSERT_GE(events.size(), 3u);
  std::uint64_t last = 0;
  for (const Json& e : events) {
    EXPECT_EQ(e["window"], "main");
    EXPECT_EQ(e["payload"]["rid"], rid);
    EXPECT_EQ(e["payload"]["total"], update.size());
    const std::uint64_t now = e["payload"]["downloaded"].get<std::uint64_t>();
    // Strictly greater, starting from 0, rules out an empty first event and repeated ones.
    // Together with the count above, it proves at least three separate steps.
    EXPECT_GT(now, last);
    last = now;
  }
  EXPECT_EQ(last, update.size());

  // Downloads went to the private folder in the cache, as unnamed files that are gone now.
  EXPECT_TRUE(fs::is_empty(cache / "org.example.framework-test" / "updates"));
  // The mode must be exactly 0700. The folder itself stays after the download; is_empty() above
  // would throw if it were gone.
  EXPECT_EQ(fs::status(cache / "org.example.framework-test" / "updates").permissions(), fs::perms::owner_all);

  // Once the new program runs, the old folder goes.
  update_install::remove_install_leftovers(program());
  EXPECT_EQ(beside_program(), std::vector<std::string>{"Tarnwell"});
}

// The cases share one running app. For each, the feed is published anew, "check" is called and, if
// it finds an update, download_and_install is tried, so a refusal may come from either command.
TEST_F(Updater, EveryRefusalIsClearAndLeavesTheProgramFolderAlone) {
  start();
  const auto old = snapshot(program());
  std::string flipped = update;
  // One changed bit keeps the length the same, so the size cannot give the change away; the
  // signature has to.
  flipped[flipped.size() / 3] ^= 0x01;
  ASSERT_TRUE(base::atomic_write_file(served / "files" / "flipped.zip", flipped));
  std::string signature_file = maker_key().sign_text(update, "timestamp:1740823200\tfile:update.zip\tversion:1.9.0");
  std::string changed_comment = signature_file;
  // 20 is the length of "timestamp:1740823200", so one digit changes and nothing moves. The
  // version field and the signature over the archive stay valid, which leaves the signature over
  // the trusted comment as the one that must fail.
  changed_comment.replace(changed_comment.find("timestamp:1740823200"), 20, "timestamp:1740823201");
  Json no_signature = entry("");
  // The key is removed altogether, which is a different case from an empty string.
  no_signature.erase("signature");
  Json flipped_entry = entry(sign(update));
  flipped_entry["url"] = server.url("/files/flipped.zip");

  struct Case {
    const char* what;
    std::string version;
    Json entry;
    Json extra;
    std::string error;  // empty: check finds no update
  };
  // Apart from the fault that its name tells, a case is a valid offer. 1.9.0+build.2 is there
  // because semantic versioning gives build metadata no weight in ordering: comparing by
  // precedence would call it equal to 1.9.0, whereas the signed version must be the feed's own. In
  // the last two cases the feed's version is not above the running 1.8.1, so the answer is null
  // although the archive and signature are good.
  const std::vector<Case> cases = {
      {"one flipped byte", "1.9.0", flipped_entry, {}, "the signature does not match the update's bytes"},
      {"another key", "1.9.0", entry(sign(update, other_key())), {}, "the update was signed by another key (key id "},
      {"a changed trusted comment", "1.9.0", entry(base::base64_encode(changed_comment)), {},
       "the signature's trusted comment does not verify"},
      {"no signature", "1.9.0", no_signature, {}, "the update feed's entry for linux-x86_64 has no \"signature\""},
      {"a signature that is not Base64", "1.9.0", entry("not base64!"), {}, "the signature is not Base64"},
      {"a bad date", "1.9.0", entry(sign(update)), {{"pub_date", "2025-02-30T10:00:00Z"}},
       "the update feed's pub_date \"2025-02-30T10:00:00Z\" is not a valid date"},
      {"a version that does not parse", "1.9", entry(sign(update)), {}, "the update feed's version \"1.9\" is not a semantic version"},
      {"a signature that names no version", "1.9.0", entry(sign(update, maker_key(), "timestamp:1740823200\tfile:update.zip")),
       {}, "the update's signature names no version (its trusted comment has no \"version:\" field)"},
      {"a signature for another build of the version", "1.9.0",
       entry(sign(update, maker_key(), "timestamp:1740823200\tfile:update.zip\tversion:1.9.0+build.2")), {},
       "the update's signature is for version 1.9.0+build.2, not the feed's 1.9.0"},
      {"the same version", "1.8.1", entry(sign(update)), {}, ""},
      {"an older version", "1.7.9", entry(sign(update)), {}, ""},
  };
  for (const Case& c : cases) {
    // An empty pair of braces in the table makes a null Json, which is turned into the empty
    // object that publish() takes by default.
    publish(c.version, c.entry, c.extra.is_null() ? Json::object() : c.extra);
    auto checked = call("check");
    std::string error;
    // A null value is a successful answer, so it has to be told apart from a found update before
    // "rid" is read from it.
    if (checked["ok"] == true && checked["value"].is_null()) {
      EXPECT_EQ(c.error, "") << c.what << ": no update";
    } else if (checked["ok"] == true) {
      error = HeadlessApp::error_of(call("download_and_install", {{"rid", checked["value"]["rid"]}}));
    } else {
      error = HeadlessApp::error_of(checked);
    }
    // Compared up to the length of the expected text. The "another key" case stops before the key
    // id, which differs with every generated pair.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.what << ": " << error;
    EXPECT_EQ(snapshot(program()), old) << c.what;
    // A refused update must not leave a half-unpacked or set-aside folder next to the program
    // either.
    EXPECT_EQ(beside_program(), std::vector<std::string>{"Tarnwell"}) << c.what;
  }
}

TEST_F(Updater, AnOlderSignedArchiveOfferedAsNewerIsRefused) {
  // A genuine release of 1.8.0, signed as it was published, that the feed now calls 1.9.0.
  testing::write_zip(served / "files" / "older.zip",
                     {{"app", "app 1.8.0", S_IFREG | 0755}, {"tool", "tool 1.8.0", S_IFREG | 0755}, {"res/a.txt", "a 1.8.0"}});
  const std::string older = base::read_file(served / "files" / "older.zip").value();
  // Signed with the configured key over the very bytes served, so the signature verifies; the
  // version in its trusted comment is all that gives the archive away.
  Json offered = entry(sign(older, maker_key(), "timestamp:1730000000\tfile:update.zip\tversion:1.8.0"));
  offered["url"] = server.url("/files/older.zip");
  publish("1.9.0", offered);
  start();
  const auto old = snapshot(program());

  auto checked = call("check");
  ASSERT_EQ(checked["ok"], true) << checked.dump();
  // "check" reports what the feed says and does not compare it with the signature. That comparison
  // comes with the download, so a found update is not yet an accepted one.
  EXPECT_EQ(checked["value"]["version"], "1.9.0") << "the feed's claim";
  EXPECT_EQ(HeadlessApp::error_of(call("download_and_install", {{"rid", checked["value"]["rid"]}})),
            "the update's signature is for version 1.8.0, not the feed's 1.9.0");
  EXPECT_EQ(snapshot(program()), old);
  EXPECT_EQ(beside_program(), std::vector<std::string>{"Tarnwell"});

  // The same archive offered under its own version is no update at all.
  publish("1.8.0", offered);
  auto again = call("check");
  ASSERT_EQ(again["ok"], true) << again.dump();
  EXPECT_TRUE(again["value"].is_null());
}

TEST_F(Updater, HttpsOnlyAndWithinLimits) {
  // 1000 bytes is far below the size of the standard archive. The feed has its own limit,
  // kMaxFeedBytes, which this option does not change.
  start({.max_update_bytes = 1000});
  const auto old = snapshot(program());
  publish("1.9.0", entry(sign(update)));
  // Same host and port as the real feed, so the scheme is the one thing that the redirect can be
  // refused for.
  const std::string plain = "http://127.0.0.1:" + std::to_string(server.port()) + "/updates/latest.json";
  server.set_routes({
      {"/updates/latest.json", {{"status", 302}, {"headers", {{"Location", plain}}}}},
  });
  EXPECT_EQ(HeadlessApp::error_of(call("check")),
            "cannot fetch the update feed: a redirect to a non-https address was refused");
  // One byte over the limit: 262144 + 1 spaces. The error must be about the size, though spaces
  // alone would not parse as a feed either.
  server.set_routes({{"/updates/latest.json", {{"repeat", {" ", kMaxFeedBytes + 1}}}}});
  EXPECT_EQ(HeadlessApp::error_of(call("check")),
            "cannot fetch the update feed: the response is larger than the limit of 262144 bytes");
  server.set_routes({{"/updates/latest.json", {{"status", 404}}}});
  EXPECT_EQ(HeadlessApp::error_of(call("check")), "cannot fetch the update feed: the server answered with status 404");

  // A redirect to an https address is followed; the update is then over this app's limit.
  server.set_routes({{"/updates/latest.json", {{"status", 302}, {"headers", {{"Location", "/updates/moved.json"}}}}}});
  ASSERT_TRUE(base::atomic_write_file(served / "updates" / "moved.json",
                                      base::read_file(served / "updates" / "latest.json").value()));
  auto checked = call("check");
  ASSERT_EQ(checked["ok"], true) << checked.dump();
  EXPECT_EQ(HeadlessApp::error_of(call("download", {{"rid", checked["value"]["rid"]}})),
            "cannot download the update: the response is larger than the limit of 1000 bytes");
  EXPECT_EQ(snapshot(program()), old);
  // The type is checked before any lookup: the string "1" is refused as such and not taken for
  // resource 1.
  EXPECT_EQ(HeadlessApp::error_of(call("download", {{"rid", "1"}})),
            "invalid args `rid` for command `plugin:updater|download`: invalid type: string \"1\", expected u32");
}

TEST_F(Updater, AStalledDownloadFailsAndFreesTheUpdater) {
  // The whole-download limit is far away: the server's trickle is what ends the download. (The
  // period is one that the download that follows fills at once even on a loaded machine.)
  start({.download_timeout = std::chrono::minutes(10), .download_least_speed_period = std::chrono::seconds(5)});
  publish("1.9.0", entry(sign(update)));
  // One byte every 50 ms, without end in sight.
  server.set_routes({{"/files/update.zip", {{"repeat", {"u", 100000}}, {"trickle", 0.05}}}});
  auto checked = call("check");
  ASSERT_EQ(checked["ok"], true) << checked.dump();
  const Json rid = checked["value"]["rid"];
  EXPECT_EQ(HeadlessApp::error_of(call("download", {{"rid", rid}})),
            "cannot download the update: the transfer stalled: fewer than 1024 bytes a second for 5 seconds");
  // The updater is free again: the same update downloads once the server serves it.
  server.set_routes(Json::object());
  // The rid from before the failure is used on purpose: a failed download must leave the update
  // registered and ready for another try, with no new "check".
  auto again = call("download_and_install", {{"rid", rid}});
  ASSERT_EQ(again["ok"], true) << again.dump();
  EXPECT_EQ(snapshot(program()), installed());
  update_install::remove_install_leftovers(program());
}

TEST_F(Updater, ADownloadTrickledAboveTheStallFloorEndsWithinTheTimeItsSizeAllows) {
  // As the product's minute plus the size at 16 KiB a second, at a scale that keeps the test
  // short: 2 seconds plus the size at 100 bytes a second. The server's trickle (about 20 bytes a
  // second, 20 seconds for the whole) stays far above the stall floor, and the whole-download
  // limit far away.
  start({.download_timeout = std::chrono::minutes(10),
         .download_least_bytes_per_second = 2,
         .download_least_speed_period = std::chrono::seconds(10),
         .download_average_bytes_per_second = 100,
         .download_grace = std::chrono::seconds(2)});
  publish("1.9.0", entry(sign(update)));
  auto checked = call("check");
  ASSERT_EQ(checked["ok"], true) << checked.dump();
  const Json rid = checked["value"]["rid"];
  struct Case {
    Json route;
    std::string error;
  };
  // At 20 bytes a second about 120 of the 400 bytes arrive within the 6 seconds of the first case.
  // In the second the allowance grows with what has arrived: after t seconds it is 2 + 20t / 100,
  // which t overtakes at about 2.5 seconds.
  const Case cases[] = {
      // 400 bytes announced: 2 + 4 seconds.
      {{{"repeat", {"u", 400}}, {"trickle", 0.05}},
       "cannot download the update: its 400 bytes did not arrive within the 6 seconds allowed for them"},
      // No size announced: what has arrived counts, so the download must keep the average.
      {{{"repeat", {"u", 400}}, {"trickle", 0.05}, {"length", nullptr}},
       "cannot download the update: it arrived more slowly than 100 bytes a second after its first 2 seconds"},
  };
  for (const Case& c : cases) {
    server.set_routes({{"/files/update.zip", c.route}});
    EXPECT_EQ(HeadlessApp::error_of(call("download", {{"rid", rid}})), c.error) << c.route.dump();
  }
  // The updater is free again: the same update downloads once the server serves it.
  server.set_routes(Json::object());
  auto again = call("download_and_install", {{"rid", rid}});
  ASSERT_EQ(again["ok"], true) << again.dump();
  EXPECT_EQ(snapshot(program()), installed());
  update_install::remove_install_leftovers(program());
}

TEST_F(Updater, RedirectsStayOffThisMachineAndUnreadableAnswersAreNamed) {
  start();
  publish("1.9.0", entry(sign(update)));
  const auto old = snapshot(program());
  // Another server of this machine, holding the same feed and update.
  base::testing::TempDir elsewhere_root;
  // Copied after publish(), so the second server holds the feed too. A redirect that was followed
  // would then succeed and not merely fail on a missing file.
  fs::copy(served.path(), elsewhere_root.path(), fs::copy_options::recursive);
  HttpsTestServer elsewhere(elsewhere_root.path());
  ASSERT_TRUE(elsewhere.error().empty()) << elsewhere.error();

  server.set_routes({{"/updates/latest.json", {{"status", 302}, {"headers", {{"Location", elsewhere.url("/updates/latest.json")}}}}}});
  EXPECT_EQ(HeadlessApp::error_of(call("check")),
            "cannot fetch the update feed: a redirect to a non-public address was refused");
  // The body is a tiny object and the header stays under the feed's 262144 bytes, so this is the
  // error for an unreadable answer and not the one for the size limit.
  server.set_routes({{"/updates/latest.json", {{"body", "{}"}, {"headers", {{"X-Filler", std::string(200000, 'h')}}}}}});
  EXPECT_EQ(HeadlessApp::error_of(call("check")),
            "cannot fetch the update feed: the server's answer was malformed or too large");

  // Replaces the feed's route as well, so the next "check" reads the published file again and only
  // the archive is redirected.
  server.set_routes({{"/files/update.zip", {{"status", 302}, {"headers", {{"Location", elsewhere.url("/files/update.zip")}}}}}});
  auto checked = call("check");
  ASSERT_EQ(checked["ok"], true) << checked.dump();
  EXPECT_EQ(HeadlessApp::error_of(call("download_and_install", {{"rid", checked["value"]["rid"]}})),
            "cannot download the update: a redirect to a non-public address was refused");

  // A feed that names such an address itself is held to the same rule.
  server.set_routes(Json::object());
  Json named = entry(sign(update));
  // No redirect is involved now, hence the different message: the address in the feed is itself on
  // another server of this machine.
  named["url"] = elsewhere.url("/files/update.zip");
  publish("1.9.0", named);
  checked = call("check");
  ASSERT_EQ(checked["ok"], true) << checked.dump();
  EXPECT_EQ(HeadlessApp::error_of(call("download_and_install", {{"rid", checked["value"]["rid"]}})),
            "cannot download the update: an address on this machine or its network was refused");
  // The messages alone would not show when the refusal came. An empty list proves that no request
  // got through to the other server, not even one whose answer was then dropped.
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_EQ(snapshot(program()), old);
}

// Needs no server or program folder, as set-up already decides the outcome. The feed address just
// has to be well formed.
TEST(UpdaterSettings, UnusableSettingsLeaveTheAppRunningWithoutUpdates) {
  const std::string key = maker_key().pub_base64();
  const std::string feed = "https://127.0.0.1:9/updates/latest.json";
  struct Case {
    Json plugins;
    std::string reason;
  };
  // Each entry after the first spoils one setting and keeps the others usable, so the reason
  // cannot come from elsewhere. "AAAA" is valid Base64 for 3 bytes, which gets past the decoding
  // and fails on the length; pub_text() is the key file without its outer Base64 and fails on the
  // decoding.
  const std::vector<Case> cases = {
      {Json::object(), "the application description has no updater settings"},
      {{{"updater", {{"endpoints", {feed}}, {"pubkey", base::base64_encode(std::string("untrusted comment: x\nAAAA\n"))}}}},
       "the update-signing key in \"pubkey\" is unusable: the public key is malformed: the key line holds 3 bytes, not 42"},
      {{{"updater", {{"endpoints", {feed}}, {"pubkey", maker_key().pub_text()}}}},
       "the update-signing key in \"pubkey\" is unusable: the public key is not Base64"},
      {{{"updater", {{"endpoints", {feed}}}}}, "the updater settings carry no update-signing public key (\"pubkey\")"},
      {{{"updater", {{"endpoints", {"http://127.0.0.1:9/u.json"}}, {"pubkey", key}}}},
       "the update feed address \"http://127.0.0.1:9/u.json\" is not an https address"},
      {{{"updater", {{"endpoints", {feed, feed}}, {"pubkey", key}}}},
       "the updater settings must name exactly one update feed address in \"endpoints\""},
      {{{"updater", {{"endpoints", {feed}}, {"pubkey", key}, {"dangerousAcceptInvalidCerts", true}}}},
       "unknown updater setting \"dangerousAcceptInvalidCerts\""},
      {{{"updater", {{"endpoints", {feed}}, {"pubkey", key}, {"windows", {{"installMode", "loud"}}}}}},
       "unknown install mode \"loud\" (expected \"passive\", \"basicUi\" or \"quiet\")"},
  };
  for (const Case& c : cases) {
    // A new app for every case, because the plugin reads its settings during set-up.
    HeadlessApp app;
    app.context.config.plugins = c.plugins;
    app.context.access = [](const AccessRequest&) -> base::Status { return {}; };
    app.builder.plugin(updater_plugin());
    app.start();
    for (const char* command : {"check", "download", "install", "download_and_install"}) {
      // Rid 1 was never handed out, yet the error must be the set-up reason and not an invalid
      // resource id, which shows that the reason is reported before the arguments matter.
      const std::string error =
          HeadlessApp::error_of(app.invoke("main", std::string("plugin:updater|") + command, {{"rid", 1}}));
      // 25 is the length of "updates are unavailable: ", so the comparison covers that prefix and
      // the whole reason, and ignores whatever follows.
      EXPECT_EQ(error.substr(0, 25 + c.reason.size()), "updates are unavailable: " + c.reason) << command;
    }
  }
}

}  // namespace
}  // namespace framework
