// The application configuration seen from outside: the inspection tool's view of the
// assembled context, its access checks, the script hashes against the openssl command, the
// fallback chain over a fixture web folder, and builds whose constants do not parse.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/test_support.hpp"
#include "src/config/embedded_assets.hpp"

namespace config {
// Declared by hand, so the namespace and the empty parameter list must stay the same as in the
// definition or the program will not link.
AssetSource fixture_web_assets();
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a program with a limit of 120 seconds and keeps its output and error text apart. Only a
// failure of the run itself throws; a non-zero exit status is handed back, because several tests
// expect one.
base::RunOutput run(std::vector<std::string> argv) {
  base::SpawnOptions options;
  options.argv = std::move(argv);
  options.out = base::Stdio::pipe();
  options.err = base::Stdio::pipe();
  auto out = base::run_capture(options, std::nullopt, 120s);
  if (!out) throw std::runtime_error(out.error().message);
  return *out;
}

base::Json inspect_context() {
  // The tool runs once per test process, on the first call. If it fails, the exception leaves the
  // static uninitialised and the next caller tries again. Each caller gets its own copy.
  static const base::Json context = [] {
    base::RunOutput out = run({TW_INSPECT, "context"});
    if (!out.status.success()) throw std::runtime_error("inspect failed: " + out.err);
    return base::Json::parse(out.out);
  }();
  return context;
}

// The numbers and texts are fixed on purpose: a change to the plugins, the permissions or the
// window entry has to be made here as well.
TEST(ConfigInspect, PinsTheAssembledContext) {
  base::Json c = inspect_context();
  const base::Json& total = c["catalogue"]["total"];
  EXPECT_EQ(total["plugins"], 14);
  EXPECT_EQ(total["permissions"], 488);
  EXPECT_EQ(total["sets"], 151);
  EXPECT_EQ(total["scopeEntries"], 145);
  EXPECT_EQ(c["accessTable"]["allowedKeys"], 125);
  EXPECT_EQ(c["accessTable"]["allowedGrants"], 129);
  EXPECT_EQ(c["accessTable"]["globalScopes"], base::Json::parse(R"({"fs":{"allow":[],"deny":[]}})"));
  EXPECT_EQ(c["accessTable"]["hasAppManifest"], false);

  // This and the references below point into `c`, which therefore has to outlive them.
  const base::Json& d = c["description"];
  // Compared as one string, so the order of the directives and the spacing count too.
  EXPECT_EQ(d["app"]["security"]["csp"],
            "default-src 'self'; connect-src 'self' ipc: ipc://localhost blob: https://service.tarnwell.example; "
            "img-src 'self' asset: asset://localhost blob: data:; font-src 'self' blob: data:; "
            "style-src 'self' 'unsafe-inline'; script-src 'self' 'wasm-unsafe-eval'; "
            "media-src 'self' asset: asset://localhost blob: data:; worker-src 'self' blob:");
  EXPECT_EQ(d["app"]["security"]["assetProtocol"], base::Json::parse(R"({"enable":false,"scope":[]})"));
  ASSERT_EQ(d["app"]["windows"].size(), 1u);
  const base::Json& main = d["app"]["windows"][0];
  // Counts all the keys of the entry, so an added or dropped field is noticed even when its value
  // is not checked below.
  EXPECT_EQ(main.size(), 61u);
  EXPECT_EQ(main["label"], "main");
  EXPECT_EQ(main["create"], false);
  EXPECT_EQ(main["url"], "index.html");
  EXPECT_EQ(main["width"], 1440);
  EXPECT_EQ(main["height"], 940);
  EXPECT_EQ(main["minWidth"], 900);
  EXPECT_EQ(main["minHeight"], 620);
  EXPECT_EQ(main["maxWidth"], nullptr);
  EXPECT_EQ(main["decorations"], false);
  EXPECT_EQ(main["shadow"], true);
  EXPECT_EQ(main["title"], "Tarnwell");
  const base::Json& updater = d["plugins"]["updater"];
  EXPECT_EQ(updater["endpoints"], base::Json::parse(R"(["https://service.tarnwell.example/updates/latest.json"])"));
  EXPECT_EQ(updater["windows"], base::Json::parse(R"({"installMode":"passive"})"));
  // Only the length of the key is pinned, not its text.
  EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
  EXPECT_EQ(d["build"]["devUrl"], nullptr);
  EXPECT_EQ(c["package"]["version"], "1.8.1");
  EXPECT_EQ(c["package"]["packageName"], "vesk-office-desktop-app");
  EXPECT_EQ(c["defaultIcon"]["opaque"], true);
}

TEST(ConfigInspect, AnswersAccessChecks) {
  // The rows vary one input at a time. The same key passes for "main" with "own" content and fails
  // with "remote", and start_dragging passes for document-12 but fails for the audience window.
  struct Case {
    const char* key;
    const char* window;
    const char* content;
    bool allowed;
  } cases[] = {
      {"plugin:fs|read", "main", "own", true},
      {"plugin:fs|read", "document-7", "own", true},
      {"plugin:fs|seek", "document-7", "own", false},
      {"plugin:fs|read_file", "document-7", "own", true},
      {"plugin:event|listen", "presentation-audience", "own", false},
      {"plugin:window|start_dragging", "presentation-audience", "own", false},
      {"plugin:window|start_dragging", "document-12", "own", true},
      {"plugin:fs|read", "main", "remote", false},
      {"plugin:fs|remove", "main", "own", false},
      {"take_pending_documents", "main", "own", true},
      {"take_pending_documents", "main", "remote", false},
  };
  for (const Case& c : cases) {
    base::RunOutput out = run({TW_INSPECT, "check", c.key, c.window, c.content});
    SCOPED_TRACE(std::string(c.key) + " from " + c.window + " (" + c.content + ")");
    // The exit status and the printed answer have to agree. A refusal is status 1 and still prints
    // its JSON, so the output is parsed either way.
    EXPECT_EQ(out.status.code, c.allowed ? 0 : 1) << out.err;
    base::Json answer = base::Json::parse(out.out);
    EXPECT_EQ(answer["allowed"], c.allowed);
    // The error text names the command but neither the window nor the kind of content.
    if (!c.allowed) {
      EXPECT_EQ(answer["error"], "Command " + std::string(c.key) + " not allowed by ACL");
    }
  }
}

std::string openssl_hash(const fs::path& file) {
  // The path is passed as an argument, with "sh" filling $0, so the shell does not interpret
  // spaces or quotes in it.
  base::RunOutput out = run({"/bin/sh", "-c", "openssl dgst -sha256 -binary \"$1\" | base64", "sh", file.string()});
  EXPECT_TRUE(out.status.success()) << out.err;
  while (!out.out.empty() && out.out.back() == '\n') out.out.pop_back();
  // The line end printed by base64 is gone by now, and the quotes give the form in which a content
  // security policy lists a hash.
  return "'sha256-" + out.out + "'";
}

TEST(ConfigInspect, ScriptHashesMatchTheOpensslCommand) {
  base::Json c = inspect_context();
  // Sets make the comparison independent of folder order and let files with equal contents count
  // once.
  std::set<std::string> expected;
  for (const auto& entry : fs::recursive_directory_iterator(TW_WEB_DIST)) {
    if (entry.is_regular_file() && entry.path().extension() == ".js") expected.insert(openssl_hash(entry.path()));
  }
  // Two empty sets would compare equal, so a web folder without scripts has to fail here.
  ASSERT_FALSE(expected.empty());
  std::set<std::string> global;
  for (const auto& h : c["assets"]["globalScriptHashes"]) global.insert(h.get<std::string>());
  EXPECT_EQ(global, expected);

  // The entry page's inline script, hashed from a file holding exactly its text.
  auto page = base::read_file(fs::path(TW_WEB_DIST) / "index.html");
  ASSERT_TRUE(page);
  // Finds the first script tag without attributes; a tag that carries a src attribute does not
  // match this text.
  std::size_t open = page->find("<script>");
  ASSERT_NE(open, std::string::npos);
  std::size_t close = page->find("</script>", open);
  base::testing::TempDir dir;
  // "<script>" is 8 characters long, so the text starts at open + 8. Line breaks and spaces next
  // to the tags belong to the hashed text and have to be kept.
  ASSERT_TRUE(base::atomic_write_file(dir / "inline.js", page->substr(open + 8, close - open - 8)));
  const base::Json& own = c["assets"]["pageHashes"]["/index.html"];
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0]["source"], openssl_hash(dir / "inline.js"));
  EXPECT_EQ(own[0]["kind"], "script");
}

TEST(ConfigInspect, ServesThroughTheFallbackChain) {
  // No file is expected at this path, so the answer is the entry page.
  base::RunOutput out = run({TW_INSPECT, "serve", "/documents/open"});
  ASSERT_TRUE(out.status.success()) << out.err;
  base::Json answer = base::Json::parse(out.out);
  EXPECT_EQ(answer["path"], "/index.html");
  std::string csp = answer["csp"];
  // The hashes follow the configured sources of script-src, which stay in front in their own
  // order.
  EXPECT_NE(csp.find("script-src 'self' 'wasm-unsafe-eval' 'sha256-"), std::string::npos) << csp;

  // Leading slashes and percent-encoding are read as a web view's request is.
  struct Case {
    const char* request;
    const char* served;
  } cases[] = {{"//app.js", "/app.js"}, {"/app%2Ejs", "/app.js"}, {"app.css", "/app.css"}, {"/%69ndex", "/index.html"}};
  // Decoding comes before the lookup: "/%69ndex" becomes "/index", which then finds "/index.html".
  for (const Case& c : cases) {
    base::RunOutput r = run({TW_INSPECT, "serve", c.request});
    ASSERT_TRUE(r.status.success()) << c.request << ": " << r.err;
    base::Json a = base::Json::parse(r.out);
    EXPECT_EQ(a["path"], c.served) << c.request;
    EXPECT_EQ(a["status"], 200);
  }
  // "%zz" is not a valid escape. It is answered with 400 and exit status 1 and does not fall back
  // to the entry page, though the answer is still printed as JSON.
  base::RunOutput malformed = run({TW_INSPECT, "serve", "/%zz"});
  EXPECT_EQ(malformed.status.code, 1);
  EXPECT_EQ(base::Json::parse(malformed.out)["status"], 400) << malformed.out;
}

// The rows walk the chain: an exact path, the path with ".html" ("/about"), the path with
// "/index.html" ("/guide"), and at last the entry page. Matching is case-sensitive, so "/ABOUT"
// reaches the entry page, and so does "/assets", a folder without a page of its own.
TEST(FixtureAssets, FallbackChain) {
  config::AssetProvider provider(config::fixture_web_assets());
  struct Case {
    const char* request;
    const char* served;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/about.html", "/about.html"},
      {"/about", "/about.html"},
      {"about", "/about.html"},
      {"/guide", "/guide/index.html"},
      {"/guide/index.html", "/guide/index.html"},
      {"/editor/sheet/3", "/index.html"},
      {"/Index.html", "/index.html"},
      {"/ABOUT", "/index.html"},
      {"/assets/licences/LICENSE_SAMPLE", "/assets/licences/LICENSE_SAMPLE"},
      {"/assets/blob.wasm", "/assets/blob.wasm"},
      {"/assets", "/index.html"},
  };
  for (const Case& c : cases) {
    auto served = provider.serve(c.request, "script-src 'self'");
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->path, c.served) << c.request;
    // The leading slash is cut off because joining an absolute path would discard the fixture
    // folder.
    auto file = base::read_file(fs::path(TW_FIXTURE_DIST) / std::string(c.served).substr(1));
    ASSERT_TRUE(file);
    // The whole body is compared, so the right path with the wrong contents fails too.
    EXPECT_EQ(std::string(served->body.begin(), served->body.end()), *file) << c.request;
    // A policy comes with pages only; the binary file and the licence text are served without one.
    EXPECT_EQ(served->content_security_policy.has_value(), std::string_view(c.served).ends_with(".html"));
  }
  // Each page gets its own inline-script hashes first, then the two global script hashes.
  auto guide = provider.hashes_for_page("/guide/index.html");
  auto about = provider.hashes_for_page("/about.html");
  // Three hashes are one of the page's own plus the two global ones; "/about.html" has no inline
  // script hash, so it gets just the two.
  EXPECT_EQ(guide.size(), 3u);
  EXPECT_EQ(about.size(), 2u);
  EXPECT_EQ(provider.iterate().size(), 7u);
}

// Each program has one constant that does not parse, so generating the context has to fail and
// name the part at fault.
TEST(BadConstants, StopStartUpWithStatus101) {
  struct Case {
    const char* program;
    const char* message;
  } cases[] = {
      {TW_INSPECT_BAD_VERSION,
       "tarnwell-app: failed to create the generated application context: generate_context (package "
       "information): version \"1.8\" is not a semantic version: expected major.minor.patch\n"},
      {TW_INSPECT_BAD_DEV_URL,
       "tarnwell-app: failed to create the generated application context: generate_context (application "
       "description): development server address \"not an address\": "},
  };
  for (const Case& c : cases) {
    base::RunOutput out = run({c.program, "context"});
    EXPECT_EQ(out.status.code, 101) << c.program;
    // Nothing may reach standard output, so a reader of the JSON never gets half a context.
    EXPECT_TRUE(out.out.empty()) << out.out;
    // Only the beginning is compared, because the address message goes on with a reason that is
    // not pinned here.
    EXPECT_TRUE(out.err.starts_with(c.message)) << out.err;
    // Exactly one line end means the error is a single line with nothing printed after it.
    EXPECT_EQ(std::count(out.err.begin(), out.err.end(), '\n'), 1) << out.err;
  }
}

}  // namespace
