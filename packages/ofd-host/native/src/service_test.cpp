// Service state and dispatch, in process: folders, sessions, uploads and the method table.
#include "packages/ofd-host/native/src/service.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <thread>

#include "base/encoding.hpp"
#include "base/test_support.hpp"
#include "packages/ofd-host/native/src/fake_print_device.hpp"
#include "packages/ofd-host/native/src/job_registry_probe.hpp"
#include "tests/ofd-service/support/zip_writer.hpp"

namespace ofd {
namespace {

using base::Json;

// Runs the document service in process, over temporary folders, and compares its JSON answers and
// exact error texts. SetUp builds a new service for a test and swaps in a fake printer; requests
// then go through call into dispatch_method, mostly by way of error_of, which turns success and
// failure alike into one string. The upload helpers put a file into the input folder under a new
// id and name that id in "upload.accept", the step that opens a session or stores print data.
// PrintService adds a real PNG page and a submit helper. Some tests also reach into the service's
// maps and job registry, and have to let go of a map's lock before a request needs it.
class ServiceTest : public ::testing::Test {
 protected:
  // The ASSERT is fatal here, and googletest skips the test body after a fatal failure in SetUp,
  // so the tests may use service_ without checking it.
  void SetUp() override {
    auto created = create_document_service(state_, input_, dir_ / "resources");
    ASSERT_TRUE(created) << created.error().message;
    service_ = *created;
    // Swapped before the first request, so what a test prints goes to the fake. The fixture keeps
    // its own pointer to read the recorded calls and to set a failure.
    service_->print_device = printer_;
  }

  // A fresh 48-digit input id.
  std::string new_input_id() {
    // Two hex digits for each byte: 24 bytes give the 48 characters of kInputIdLength.
    auto bytes = base::random_bytes(24);
    return base::hex_lower(*bytes);
  }

  // Works on a copy because closing a session or shutting down deletes the upload file; the
  // fixture itself must survive for the other tests.
  std::string put_upload(const std::filesystem::path& source) {
    const std::string id = new_input_id();
    std::filesystem::copy_file(source, input_ / id);
    return id;
  }

  // For uploads made up in the test, such as print data or a broken package, where there is no
  // fixture to copy.
  std::string put_bytes(std::string_view bytes) {
    const std::string id = new_input_id();
    testing::write_file(input_ / id, bytes);
    return id;
  }

  base::Result<Json> call(std::string_view method, const Json& params) {
    return dispatch_method(*service_, method, params);
  }

  // Success comes back as "(ok) " and the answer, so a request that wrongly succeeds cannot match
  // an expected refusal, and its answer shows in the failure message. Tests that need only success
  // compare the first four characters with "(ok)".
  std::string error_of(std::string_view method, const Json& params) {
    auto r = call(method, params);
    return r ? "(ok) " + r->dump() : r.error().message;
  }

  // Sets "kind" itself and leaves the rest of meta to the caller. As it returns a value it cannot
  // use a fatal ASSERT: a refused upload is recorded as a failure and a null Json comes back.
  Json upload_document(const std::string& fixture_name, Json meta = Json::object()) {
    meta["kind"] = "document";
    auto r = call("upload.accept", {{"inputId", put_upload(testing::fixture(fixture_name))},
                                     {"meta", meta}});
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : Json();
  }

  // Declared first because the two paths below are built from it. Members are destroyed in reverse
  // order, so service_ lets go of its sessions before the folder object goes.
  base::testing::TempDir dir_;
  std::filesystem::path state_ = dir_ / "state";
  std::filesystem::path input_ = dir_ / "input";
  std::shared_ptr<FakeDevice> printer_ = std::make_shared<FakeDevice>();
  std::shared_ptr<DocumentService> service_;
};

// The struct starts zeroed, so a path that cannot be read gives mode 0 and fails a comparison with
// 0700. The mask keeps only the permission bits and drops the file type.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Starts a second service over the folders of the first, after planting leftovers in them, to see
// what a start removes and what it leaves alone.
TEST_F(ServiceTest, StartCreatesPrivateFoldersAndClearsStaleSessions) {
  EXPECT_EQ(mode_of(state_), 0700u);
  EXPECT_EQ(mode_of(state_ / "sessions"), 0700u);
  EXPECT_EQ(mode_of(input_), 0700u);

  // The nested folder and file show that clearing goes all the way down and is not limited to
  // empty folders.
  std::filesystem::create_directories(state_ / "sessions" / "ofd-session-old000" / "inner");
  testing::write_file(state_ / "sessions" / "ofd-session-old000" / "inner" / "f", "x");
  // A plain file directly inside the sessions folder is not a session and has to outlive the
  // clearing.
  testing::write_file(state_ / "sessions" / "note.txt", "keep");
  // A link to a folder elsewhere goes as a link; the folder it names stays whole.
  std::filesystem::create_directories(dir_ / "elsewhere");
  testing::write_file(dir_ / "elsewhere" / "precious", "x");
  std::filesystem::create_directory_symlink(dir_ / "elsewhere", state_ / "sessions" / "link");
  ::chmod(input_.c_str(), 0755);
  // What a revocation cache write killed mid-way left behind goes; cache entries stay.
  std::filesystem::create_directories(state_ / "revocation-cache");
  // An entry with a 64-character name must stay, while the ".tmp" name beside it counts as an
  // unfinished write.
  const std::string entry(64, 'e');
  testing::write_file(state_ / "revocation-cache" / entry, "x");
  testing::write_file(state_ / "revocation-cache" / ".tmp00112233445566ff", "x");

  auto again = create_document_service(state_, input_, dir_.path());
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_FALSE(std::filesystem::exists(state_ / "sessions" / "ofd-session-old000"));
  EXPECT_TRUE(std::filesystem::exists(state_ / "sessions" / "note.txt"));
  EXPECT_FALSE(std::filesystem::is_symlink(state_ / "sessions" / "link"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "elsewhere" / "precious"));
  // The mode was loosened to 0755 above, so this shows that a start also resets a folder that
  // already exists, not just one it creates.
  EXPECT_EQ(mode_of(input_), 0700u);
  EXPECT_TRUE(std::filesystem::exists(state_ / "revocation-cache" / entry));
  EXPECT_FALSE(std::filesystem::exists(state_ / "revocation-cache" / ".tmp00112233445566ff"));

  // A regular file where a parent folder is needed makes the state folder impossible to create.
  // The system's own error text is passed on and no service is returned.
  testing::write_file(dir_ / "afile", "x");
  auto blocked = create_document_service(dir_ / "afile" / "state", input_, dir_.path());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message, "Not a directory (os error 20)");
}

TEST_F(ServiceTest, MethodNamesAreExact) {
  EXPECT_EQ(error_of("Capabilities", nullptr), "Unknown document service operation: Capabilities");
  EXPECT_EQ(error_of("", nullptr), "Unknown document service operation: ");
  // The trailing space is neither trimmed for the lookup nor dropped from the message.
  EXPECT_EQ(error_of("print.submit ", Json::object()), "Unknown document service operation: print.submit ");
}

TEST_F(ServiceTest, TrustStoreIsLoadedAtStartAndServedByItsMethods) {
  // Compared as text, which fixes the defaults of a new store, its first revision of 1 and the
  // order of the keys.
  EXPECT_EQ(base::json_compact(*call("trust.list", nullptr)),
            R"({"anchors":[],"onlineRevocation":true,"requireRevocation":true,"revision":1,"systemRoots":true})");
  // A value of the wrong type is reported like an absent one: the string "true" is not taken as a
  // boolean. Params that are an array, as in the next check, have no fields at all and get the
  // same kind of answer.
  EXPECT_EQ(error_of("trust.configure", {{"systemRoots", "true"}}), "Missing systemRoots");
  EXPECT_EQ(error_of("trust.import", Json::array()), "Missing certificate");
  // Two base64 digits need "==" after them; the decoder insists on the padding.
  EXPECT_EQ(error_of("trust.inspect", {{"certificate", "QQ"}}), "Invalid padding");
  auto configured = call("trust.configure",
                         {{"systemRoots", false}, {"onlineRevocation", true}, {"requireRevocation", false}});
  ASSERT_TRUE(configured) << configured.error().message;
  // The three refused requests above did not count: the revision goes from 1 straight to 2 with
  // the first change that is accepted.
  EXPECT_EQ((*configured)["revision"], 2);
  // No anchor has this fingerprint, yet the removal succeeds and still raises the revision, from 2
  // to 3.
  auto removed = call("trust.remove", {{"fingerprint", "AB"}});
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ((*removed)["revision"], 3);

  // A second start reads what the first saved.
  auto again = create_document_service(state_, input_, dir_.path());
  ASSERT_TRUE(again) << again.error().message;
  auto listed = dispatch_method(**again, "trust.list", nullptr);
  ASSERT_TRUE(listed);
  // Comparing with the answer to the last change covers both the saved settings and revision 3,
  // and shows that "trust.remove" and "trust.list" answer in the same form.
  EXPECT_EQ(*listed, *removed);

  // A malformed store ends the start, after the folders were made; the file stays as it was.
  base::testing::TempDir other;
  std::filesystem::create_directories(other / "state");
  // Valid JSON, but without the fields of a store. It must be refused rather than taken as an
  // empty store with default settings.
  testing::write_file(other / "state" / "document-trust.json", "{}");
  auto refused = create_document_service(other / "state", other / "input", other.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Invalid trust store: missing field `revision`");
  EXPECT_TRUE(std::filesystem::is_directory(other / "state" / "sessions"));
  EXPECT_TRUE(std::filesystem::is_directory(other / "input"));
  // Two bytes are the "{}" written above: a refused start does not write defaults over the file.
  EXPECT_EQ(std::filesystem::file_size(other / "state" / "document-trust.json"), 2u);
}

TEST_F(ServiceTest, Capabilities) {
  auto r = call("capabilities", nullptr);
  ASSERT_TRUE(r);
  // The first ten characters are enough to show that "media" comes first in the compact text.
  EXPECT_EQ(base::json_compact(*r).substr(0, 10), "{\"media\":{");
  EXPECT_EQ((*r)["signatures"], Json::parse(R"({"cms":true,"ses":[1,4,5],"sm2":true,"sm3":true})"));
  EXPECT_EQ((*r)["sourceLimit"], 67108864);
  // "fake" is what the swapped-in printer reports about itself, so the answer comes from
  // print_device and not from a fixed text.
  EXPECT_EQ((*r)["printing"], Json::parse(R"({"available":true,"backend":"fake","format":"png"})"));
  // This start found no engines in the resource folder it was given, so media is reported as
  // unavailable together with a reason.
  EXPECT_EQ((*r)["media"]["available"], false);
  EXPECT_TRUE((*r)["media"]["reason"].is_string());
}

// Follows one document from upload to close, checking at each stage which files exist.
TEST_F(ServiceTest, DocumentUploadOpensASession) {
  const std::string id = put_upload(testing::fixture("basic"));
  auto info = call("upload.accept", {{"inputId", id}, {"meta", {{"kind", "document"}}}});
  ASSERT_TRUE(info) << info.error().message;
  // The meta gave no name, so the session falls back to this one.
  EXPECT_EQ((*info)["name"], "document.ofd");
  EXPECT_EQ((*info)["documents"][0]["pageIds"], Json::parse(R"(["1","2","3"])"));
  const std::string doc = (*info)["id"];
  // The upload stays in the input folder while its session is open.
  EXPECT_TRUE(std::filesystem::exists(input_ / id));

  auto policy = call("session.authorize", {{"documentId", doc}, {"operation", "print"}});
  ASSERT_TRUE(policy) << policy.error().message;
  EXPECT_EQ((*policy)["print"], true);

  auto closed = call("session.close", {{"documentId", doc}});
  ASSERT_TRUE(closed);
  // The session folder held no files of its own, so there is nothing to revoke.
  EXPECT_EQ(*closed, Json::parse(R"({"closed":true,"revokeFiles":[]})"));
  EXPECT_FALSE(std::filesystem::exists(input_ / id));
  // No request still holds the session, so its folder goes with the close.
  EXPECT_TRUE(std::filesystem::is_empty(state_ / "sessions"));
  // A closed session and one that never existed get the same answer.
  EXPECT_EQ(error_of("session.authorize", {{"documentId", doc}, {"operation", "read"}}),
            "文档会话已关闭或不存在");
}

// Goes through the checks on the input id and its file in turn. Where a case leaves out meta, the
// refusal shows that the file was checked before meta was looked at.
TEST_F(ServiceTest, UploadChecks) {
  auto accept = [&](const Json& params) { return error_of("upload.accept", params); };
  EXPECT_EQ(accept(Json::object()), "Missing inputId");
  EXPECT_EQ(accept({{"inputId", 5}}), "Missing inputId");
  // One character short and, next, one too many; the third id has the right 48 characters but ends
  // in "g", which is not a hex digit.
  EXPECT_EQ(accept({{"inputId", std::string(47, 'a')}}), "Invalid upload capability");
  EXPECT_EQ(accept({{"inputId", std::string(49, 'a')}}), "Invalid upload capability");
  EXPECT_EQ(accept({{"inputId", std::string(47, 'a') + "g"}}), "Invalid upload capability");
  // A well-formed id with no file behind it passes the id checks and fails with the system's
  // error.
  EXPECT_EQ(accept({{"inputId", std::string(48, 'a')}}), "No such file or directory (os error 2)");

  // Upper-case ids are accepted.
  const std::string upper = "ABCDEF" + std::string(42, '0');
  std::filesystem::copy_file(testing::fixture("basic"), input_ / upper);
  EXPECT_EQ(accept({{"inputId", upper}, {"meta", {{"kind", "document"}}}}).substr(0, 4), "(ok)");

  const std::string link = std::string(48, 'b');
  // The link leads to a good package, so only its being a link can cause the refusal.
  std::filesystem::create_symlink(testing::fixture("basic"), input_ / link);
  EXPECT_EQ(accept({{"inputId", link}, {"meta", {{"kind", "document"}}}}),
            "Upload must not be a symbolic link");
  const std::string dangling = std::string(48, 'c');
  std::filesystem::create_symlink(dir_ / "nowhere", input_ / dangling);
  // A check that followed the link would report a missing file here; this answer shows that the
  // link itself is examined.
  EXPECT_EQ(accept({{"inputId", dangling}}), "Upload must not be a symbolic link");

  const std::string big = std::string(48, 'd');
  testing::write_file(input_ / big, "");
  // Growing an empty file sets its size without the test having to write 64 MiB.
  std::filesystem::resize_file(input_ / big, kUploadLimit + 1);
  EXPECT_EQ(accept({{"inputId", big}, {"meta", {{"kind", "document"}}}}), "Upload is too large");
  std::filesystem::resize_file(input_ / big, kUploadLimit);
  // The limit itself is allowed: 67108864 bytes pass the size check and one more does not. The
  // file is still no package, so the test asks only for some other error.
  EXPECT_NE(accept({{"inputId", big}, {"meta", {{"kind", "document"}}}}), "Upload is too large");

  // A failed document upload leaves its file where it is.
  const std::string broken = put_bytes("not a zip");
  EXPECT_NE(accept({{"inputId", broken}, {"meta", {{"kind", "document"}}}}).substr(0, 4), "(ok)");
  EXPECT_TRUE(std::filesystem::exists(input_ / broken));
}

// kMaxOpenSessions is 16, so the seventeenth session is refused by number. It gets the same
// message as a set of sessions whose expanded size is too large.
TEST_F(ServiceTest, SeventeenUploadsHitTheMemoryBudget) {
  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i) ids.push_back(upload_document("basic")["id"]);
  const std::string extra = put_upload(testing::fixture("basic"));
  const Json params = {{"inputId", extra}, {"meta", {{"kind", "document"}}}};
  EXPECT_EQ(error_of("upload.accept", params), "打开的 OFD 文档超过当前内存预算");
  // The refused session left no folder behind; the upload file stays for the host to remove.
  std::size_t folders = 0;
  // The loop variable is there only to count the entries.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(state_ / "sessions")) ++folders;
  EXPECT_EQ(folders, 16u);
  EXPECT_TRUE(std::filesystem::exists(input_ / extra));

  ASSERT_TRUE(call("session.close", {{"documentId", ids[0]}}));
  // The params of the refused request work unchanged: its upload file was kept, and one close made
  // room for one session.
  EXPECT_EQ(error_of("upload.accept", params).substr(0, 4), "(ok)");
}

TEST_F(ServiceTest, ExpandedSizesCountAgainstTheBudget) {
  // A session that already takes all but a little of the 512 MiB (its size is what counts, so
  // it need not hold the bytes).
  auto large = std::make_shared<DocumentSession>();
  large->id = "large";
  // Opens the fixture directly to learn its expanded size, so the sums below hold whatever the
  // package contains.
  const std::uint64_t basic_size =
      (*open_ofd_package(testing::fixture("basic"), "x", dir_.path()))->expanded_bytes;
  // Leaves room for exactly one more "basic". With the first upload the total is 536870912, equal
  // to the budget and accepted; the second would go over by the size of one package.
  large->expanded_bytes = kSessionMemoryBudget - basic_size;
  // The lock is a temporary that ends with this statement. Kept longer, it would block the uploads
  // below, which need the same map.
  service_->sessions.lock().value()->emplace("large", large);

  const Json fits = {{"inputId", put_upload(testing::fixture("basic"))},
                     {"meta", {{"kind", "document"}}}};
  EXPECT_EQ(error_of("upload.accept", fits).substr(0, 4), "(ok)");
  const Json over = {{"inputId", put_upload(testing::fixture("basic"))},
                     {"meta", {{"kind", "document"}}}};
  EXPECT_EQ(error_of("upload.accept", over), "打开的 OFD 文档超过当前内存预算");
}

// In this fixture document 0 forbids "edit" and document 1 allows it, so the answer to "edit"
// reveals which document an index selected.
TEST_F(ServiceTest, SessionLookupAndParams) {
  const Json info = upload_document("two-docs");
  const std::string doc = info["id"], hash = info["hash"];
  auto authorize = [&](Json extra) {
    extra["documentId"] = doc;
    // Fills in the operation only when the key is absent; an explicit null stays null and is
    // reported as missing further down.
    if (!extra.contains("operation")) extra["operation"] = "edit";
    return error_of("session.authorize", extra);
  };
  // documentIndex that is not a non-negative integer selects document 0 (edit is forbidden).
  for (const Json& index : {Json("1"), Json(-1), Json(1.5), Json(nullptr)}) {
    EXPECT_EQ(authorize({{"documentIndex", index}}), "文档权限不允许此操作：edit") << index.dump();
  }
  EXPECT_EQ(authorize({{"documentIndex", 1}}).substr(0, 4), "(ok)");
  // The package has two documents, so 2 is the first index past the end. Unlike a malformed index,
  // it is refused and does not fall back to document 0.
  EXPECT_EQ(authorize({{"documentIndex", 2}}), "Unknown document index");

  std::string upper = hash;
  // The cast matters because toupper is undefined for negative values, which a plain char can
  // hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The hash is compared character for character, so the same digits in upper case count as a
  // changed document.
  EXPECT_EQ(authorize({{"documentHash", upper}, {"documentIndex", 1}}), "文档已变化，请重新打开会话");
  EXPECT_EQ(authorize({{"documentHash", hash}, {"documentIndex", 1}}).substr(0, 4), "(ok)");
  // A hash that is not a string is ignored, so the request goes through as if none had been given.
  EXPECT_EQ(authorize({{"documentHash", 5}, {"documentIndex", 1}}).substr(0, 4), "(ok)");
  EXPECT_EQ(authorize({{"operation", nullptr}}), "Missing operation");
  EXPECT_EQ(authorize({{"operation", "fly"}}), "Unknown document operation");
  EXPECT_EQ(error_of("session.authorize", {{"documentId", "nope"}, {"operation", "read"}}),
            "文档会话已关闭或不存在");
  EXPECT_EQ(error_of("session.authorize", Json::array()), "Missing documentId");
}

// "restricted" refuses some operations and allows others, while "expired" refuses by its dates.
TEST_F(ServiceTest, AuthorizeRefusalsFromThePolicy) {
  const std::string restricted = upload_document("restricted")["id"];
  auto op = [&](const char* operation) {
    return error_of("session.authorize", {{"documentId", restricted}, {"operation", operation}});
  };
  EXPECT_EQ(op("capture"), "文档权限不允许此操作：capture");
  EXPECT_EQ(op("export"), "文档权限不允许此操作：export");
  auto policy = call("session.authorize", {{"documentId", restricted}, {"operation", "sign"}});
  ASSERT_TRUE(policy);
  EXPECT_EQ((*policy)["copies"], 2);
  EXPECT_EQ((*policy)["validFrom"], 1577836800);

  const std::string expired = upload_document("expired")["id"];
  // Outside the validity period even "read" is refused, so the dates are checked for more than the
  // restricted operations.
  EXPECT_EQ(error_of("session.authorize", {{"documentId", expired}, {"operation", "read"}}),
            "文档不在允许访问的有效期内");
}

TEST_F(ServiceTest, SessionCloseAndJobs) {
  // Closing an id that was never open succeeds, and the job registry remembers it as closed: the
  // next line cannot start a job for it.
  EXPECT_EQ(*call("session.close", {{"documentId", "unknown"}}),
            Json::parse(R"({"closed":true,"revokeFiles":[]})"));
  EXPECT_EQ(service_->jobs.start_job("j", "unknown").error().message, "文档会话已关闭");
  EXPECT_EQ(error_of("session.close", Json::object()), "Missing documentId");

  // A cancel may come before its job. It is remembered, so the later start under that id is
  // refused instead of running work nobody wants.
  EXPECT_EQ(*call("job.cancel", {{"jobId", "nothing"}}), Json::parse(R"({"cancelled":true})"));
  EXPECT_EQ(service_->jobs.start_job("nothing", "s").error().message, "操作已取消");
  EXPECT_EQ(error_of("job.cancel", {{"jobId", 1}}), "Missing jobId");

  // A session held by a running request keeps its folder until the request lets go; its
  // jobs are cancelled and its files listed for revocation.
  const std::string doc = upload_document("basic")["id"];
  // Stands in for a running request: the shared pointer keeps the session alive after the close
  // has taken it out of the map.
  auto held = find_session(*service_, {{"documentId", doc}});
  ASSERT_TRUE(held);
  auto flag = service_->jobs.start_job("media-1", doc);
  ASSERT_TRUE(flag);
  const auto folder = (*held)->folder.path();
  testing::write_file(folder / "prepared.mp4", "x");

  auto closed = call("session.close", {{"documentId", doc}});
  ASSERT_TRUE(closed);
  EXPECT_TRUE(is_cancelled(*flag));
  EXPECT_EQ((*closed)["revokeFiles"], Json::array({(folder / "prepared.mp4").string()}));
  EXPECT_TRUE(std::filesystem::exists(folder));
  // Resets the shared pointer inside the result. It is the last reference, so the session ends
  // here and its folder goes with it.
  held->reset();
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(ServiceTest, PrintData) {
  const Json info = upload_document("two-docs");
  const std::string doc = info["id"];
  // The length is given explicitly: eight bytes of PNG signature and four dots. That this is
  // accepted below shows that an upload is judged by its opening bytes and not decoded.
  const std::string png("\x89PNG\r\n\x1a\n....", 12);
  auto accept = [&](const std::string& bytes, Json meta) {
    const std::string id = put_bytes(bytes);
    auto r = call("upload.accept", {{"inputId", id}, {"meta", meta}});
    return std::make_pair(id, r ? "(ok) " + r->dump() : r.error().message);
  };

  EXPECT_EQ(accept(png, Json::object()).second, "Missing documentId");
  EXPECT_EQ(accept(png, {{"documentId", doc}}).second, "Missing kind");
  EXPECT_EQ(accept(png, {{"documentId", doc}, {"kind", "print-svg"}}).second, "Unsupported upload kind");
  EXPECT_EQ(accept("%PDF-1.7", {{"documentId", doc}, {"kind", "print-page"}}).second, "Invalid print data");
  // Seven bytes are one short of the signature and must not pass as a partial match.
  EXPECT_EQ(accept(png.substr(0, 7), {{"documentId", doc}, {"kind", "print-page"}}).second,
            "Invalid print data");
  EXPECT_EQ(accept(png, {{"documentId", doc}, {"kind", "print-pdf"}}).second, "Invalid print data");
  // Zero, negative sizes and 10000 are refused, while 9999.5 is accepted below: a side must be
  // above 0 and below 10000 mm.
  for (const Json& width : {Json(0), Json(10000), Json(-1)}) {
    EXPECT_EQ(accept(png, {{"documentId", doc}, {"kind", "print-page"}, {"widthMm", width}}).second,
              "Invalid print dimensions");
  }

  const auto [id, ok] = accept(png, {{"documentId", doc}, {"kind", "print-page"}, {"documentIndex", 1},
                                    {"widthMm", 9999.5}, {"heightMm", "297"}});
  EXPECT_EQ(ok, "(ok) {\"uploadId\":\"" + id + "\"}");
  // The file was moved into the session under a new name, so the input folder no longer has it.
  EXPECT_FALSE(std::filesystem::exists(input_ / id));
  {
    // The inner scope releases the lock before the next upload, which has to add its own entry to
    // this map.
    auto uploads = service_->print_uploads.lock();
    const PrintUpload& u = (**uploads).at(id);
    EXPECT_EQ(u.kind, "print-page");
    EXPECT_EQ(u.width_mm, 9999.5);
    EXPECT_EQ(u.height_mm, 297);
    EXPECT_EQ(u.path.filename(), "print-" + id + ".png");
    EXPECT_TRUE(std::filesystem::exists(u.path));
  }
  auto pdf = accept("%PDF-1.4\n", {{"documentId", doc}, {"kind", "print-pdf"}});
  EXPECT_EQ(pdf.second.substr(0, 4), "(ok)");

  // A document that forbids printing keeps the data in the input folder.
  const std::string expired = upload_document("expired")["id"];
  auto refused = accept(png, {{"documentId", expired}, {"kind", "print-page"}});
  EXPECT_EQ(refused.second, "文档不在允许访问的有效期内");
  // Permission is checked before the file is moved, so a refusal leaves it in the input folder.
  EXPECT_TRUE(std::filesystem::exists(input_ / refused.first));

  // Closing the session drops its print data and lists the files for revocation.
  auto closed = call("session.close", {{"documentId", doc}});
  ASSERT_TRUE(closed);
  // One PNG and one PDF. The refused uploads for this document put nothing into its session
  // folder.
  EXPECT_EQ((*closed)["revokeFiles"].size(), 2u);
  EXPECT_TRUE(service_->print_uploads.lock().value()->empty());
}

// True once `done` holds; false when that did not happen within a minute.
template <class Done>
bool wait_until(Done done) {
  // A steady clock keeps the limit right if the system time changes. The condition is tested
  // before the deadline, so one that already holds returns true without a sleep.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class PrintService : public ServiceTest {
 protected:
  void SetUp() override {
    // Has to come first: it creates the service and the folders used below.
    ServiceTest::SetUp();
    // These pages go on to be printed, so the file is a whole small PNG and not just a signature.
    ASSERT_TRUE(write_png(dir_ / "page.png", 2, 3));
    std::ifstream in(dir_ / "page.png", std::ios::binary);
    png_ = std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // A page of the document, accepted as print data; its upload id.
  std::string page(const std::string& doc, const char* kind = "print-page") {
    const std::string id = put_bytes(std::string(kind) == "print-pdf" ? std::string("%PDF-1.7\n") : png_);
    auto r = call("upload.accept", {{"inputId", id}, {"meta", {{"documentId", doc}, {"kind", kind}}}});
    EXPECT_TRUE(r) << r.error().message;
    return id;
  }
  // Null copies leave the field out of the request. A refusal comes back as a JSON string and a
  // job as an object, so one comparison serves both.
  Json submit(const std::string& doc, Json ids, Json copies, const char* job = "print-1") {
    Json params = {{"documentId", doc}, {"jobId", job}, {"uploadIds", std::move(ids)}};
    if (!copies.is_null()) params["copies"] = std::move(copies);
    auto r = call("print.submit", params);
    return r ? *r : Json(r.error().message);
  }
  std::string png_;
};

// The quota counts copies, not pages: a three-page job with one copy uses one of the two.
TEST_F(PrintService, PagesPrintAgainstTheQuota) {
  const Json info = upload_document("restricted");  // two copies in all
  const std::string doc = info["id"];
  const std::string a = page(doc), b = page(doc);
  // Read before submitting, because the entry that holds the path is gone afterwards.
  const auto a_file = service_->print_uploads.lock().value()->at(a).path;

  Json job = submit(doc, {a, b, a}, 1);
  ASSERT_TRUE(job.is_object()) << job.dump();
  EXPECT_EQ(job["status"], "submitted");
  EXPECT_EQ(job["printerJob"], "77");
  EXPECT_EQ(job["documentHash"], info["hash"]);
  EXPECT_EQ(job["copies"], 1);
  // The page named twice printed twice; the files are gone, and so are the uploads.
  EXPECT_EQ(std::count(printer_->calls.begin(), printer_->calls.end(), "start_page"), 3);
  EXPECT_FALSE(std::filesystem::exists(a_file));
  EXPECT_EQ(submit(doc, {a}, 1), "Print data has expired");
  EXPECT_EQ(service_->jobs.active_count(), 0u);

  auto status = call("print.status", {{"documentId", doc}});
  ASSERT_TRUE(status) << status.error().message;
  // Two copies allowed, one used. Asking for 2 more below is therefore refused.
  EXPECT_EQ((*status)["remaining"], 1);
  EXPECT_EQ((*status)["jobs"], Json::array({job}));
  EXPECT_EQ((*status)["capability"]["backend"], "fake");
  EXPECT_EQ(submit(doc, {page(doc)}, 2), "打印份数超过文档剩余额度");

  // No quota: remaining is null.
  const std::string free_doc = upload_document("basic")["id"];
  EXPECT_EQ((*call("print.status", {{"documentId", free_doc}}))["remaining"], nullptr);
  // A printer that is not there: a "failed" job, and the quota untouched.
  printer_->fail = "none";
  Json failed = submit(doc, {page(doc)}, 1);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["detail"], "系统没有默认打印机");
  EXPECT_EQ((*call("print.status", {{"documentId", doc}}))["remaining"], 1);
}

// Separates refusals that come before the uploads are taken, which leave them usable, from later
// ones, which use them up.
TEST_F(PrintService, SubmissionChecks) {
  const std::string doc = upload_document("two-docs")["id"];
  const std::string other = upload_document("basic")["id"];
  const std::string mine = page(doc);
  const std::string theirs = page(other);
  const std::string pdf = page(doc, "print-pdf");

  EXPECT_EQ(submit(doc, "x", 1), "Missing print uploads");
  EXPECT_EQ(submit(doc, Json::array(), 1), "No printable pages");
  // One more than kMaxPrintPages. The same id is repeated, so the limit applies to entries in the
  // list and not to distinct uploads.
  EXPECT_EQ(submit(doc, Json(std::vector<std::string>(1001, mine)), 1), "Too many print pages");
  EXPECT_EQ(submit(doc, {mine, 5}, 1), "Invalid upload ID");
  // The first id is fine and the second belongs to another session; the whole list is checked
  // before any of it is taken.
  EXPECT_EQ(submit(doc, {mine, theirs}, 1), "Print data belongs to another document");
  // The printer takes PNG, as its capability says, so an accepted PDF upload is still the wrong
  // format for it.
  EXPECT_EQ(submit(doc, {pdf}, 1), "Wrong print data format");
  // Nothing was consumed by the refusals above.
  EXPECT_EQ(service_->print_uploads.lock().value()->size(), 3u);

  // Copies are read only after the uploads have been taken, so this refusal uses up the page and
  // the next line finds it expired.
  EXPECT_EQ(submit(doc, {mine}, nullptr), "Missing print copies");
  EXPECT_EQ(submit(doc, {mine}, 1), "Print data has expired");
  // 4294967296 is one more than 32 unsigned bits can hold, and is called invalid. A negative
  // number, in the next check, is not read as a count at all and is reported as missing.
  EXPECT_EQ(submit(doc, {page(doc)}, 4294967296ull), "Invalid print copies");
  EXPECT_EQ(submit(doc, {page(doc)}, -1), "Missing print copies");

  // An unknown document: the uploads are consumed and the job is free again at once.
  auto consumed = page(doc);
  auto params = Json{{"documentId", doc}, {"documentIndex", 2}, {"jobId", "j"}, {"uploadIds", {consumed}}, {"copies", 1}};
  EXPECT_EQ(error_of("print.submit", params), "Unknown document index");
  EXPECT_EQ(service_->print_uploads.lock().value()->count(consumed), 0u);
  // The same job id can start again, which shows that the failed request finished its job.
  EXPECT_TRUE(service_->jobs.start_job("j", doc));
  service_->jobs.finish_job("j");
  EXPECT_EQ(error_of("print.status", {{"documentId", doc}, {"documentIndex", 2}}), "Unknown document index");
}

// A request refused after it took its uploads, before or as its job starts, has used them up,
// and their files go with them: none stays in the session's folder until the session ends.
TEST_F(PrintService, ARefusedSubmissionLeavesNoPageFiles) {
  const std::string doc = upload_document("two-docs")["id"];
  // Occupies the id "running", and the cancel on the next line marks "cancelled" ahead of its
  // start, so two of the cases fail at the point where the job starts.
  ASSERT_TRUE(service_->jobs.start_job("running", doc));
  service_->jobs.cancel_job("cancelled");
  struct Case {
    Json params;
    const char* refusal;
  } cases[] = {
      {Json{{"jobId", "p"}}, "Missing print copies"},
      {Json{{"jobId", "p"}, {"copies", 4294967296ull}}, "Invalid print copies"},
      {Json{{"jobId", ""}, {"copies", 1}}, "Invalid job ID"},
      {Json{{"jobId", "running"}, {"copies", 1}}, "Too many active document jobs"},
      {Json{{"jobId", "cancelled"}, {"copies", 1}}, "操作已取消"},
      {Json{{"jobId", "p"}, {"copies", 1}, {"documentIndex", 2}}, "Unknown document index"},
  };
  for (const auto& c : cases) {
    // A new page for each case, since the refusal before it used up its own.
    const std::string id = page(doc);
    const auto file = service_->print_uploads.lock().value()->at(id).path;
    Json params = c.params;
    params["documentId"] = doc;
    params["uploadIds"] = Json::array({id});
    EXPECT_EQ(error_of("print.submit", params), c.refusal);
    EXPECT_FALSE(std::filesystem::exists(file)) << c.refusal;
    EXPECT_EQ(service_->print_uploads.lock().value()->count(id), 0u) << c.refusal;
  }
  service_->jobs.finish_job("running");
  // No case got as far as the printer.
  EXPECT_TRUE(printer_->calls.empty());
}

// A request that failed while it held the running-processes table left it broken: the requests
// that meet it later fail (the request loop answers them), the service goes on.
TEST_F(PrintService, ABrokenProcessTableFailsTheRequestNotTheService) {
  const std::string doc = upload_document("basic")["id"];
  const std::string id = page(doc);
  const auto file = service_->print_uploads.lock().value()->at(id).path;
  // Done after the upload, so that the print request is the first to meet the broken table.
  JobRegistryProbe::poison_processes(service_->jobs);

  // Printing meets the table when it finishes its job.
  EXPECT_THROW(call("print.submit", {{"documentId", doc}, {"jobId", "p"}, {"uploadIds", {id}}, {"copies", 1}}),
               InternalFault);
  // The fault leaves as an exception, yet the job is no longer active and the page file is gone,
  // so the cleanup does not depend on a normal return.
  EXPECT_EQ(service_->jobs.active_count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(file));

  // Media preparation meets it when it registers its engine, and again when it finishes.
  service_->media.capabilities.available = true;
  // A program that exists and exits at once with success. Together with the availability flag it
  // takes the request as far as registering an engine, where the broken table is met.
  service_->media.ffprobe = "/bin/true";
  service_->media.stdin_input = "fd:0";
  EXPECT_THROW(call("media.prepare", {{"documentId", doc}, {"jobId", "m"}, {"resourceId", "m1"}}), InternalFault);
  EXPECT_EQ(service_->jobs.active_count(), 0u);

  // What does not use the table still answers.
  EXPECT_EQ(error_of("print.status", {{"documentId", doc}}).substr(0, 4), "(ok)");
}

// Print data whose upload races "session.close" of its session: the upload reaches the point
// where it adds its entry only after the close has dropped the session. It is refused, and no
// entry is left behind for the life of the service.
TEST_F(PrintService, PrintDataRacingTheCloseOfItsSessionIsNotKept) {
  const std::string doc = upload_document("basic")["id"];
  const std::string id = put_bytes(png_);
  // Filled in by the two threads and read only after both have been joined.
  std::optional<base::Result<Json>> accepted, closed;
  std::thread upload, close;
  {
    // Held here, the print-upload lock stops the upload where it adds its entry and the close
    // where it drops the session's entries.
    auto held = service_->print_uploads.lock();
    // Fatal only here, before the threads exist. Later checks in this block are EXPECTs, because
    // leaving early with a running std::thread would end the whole process.
    ASSERT_TRUE(held);
    upload = std::thread([&] {
      accepted = call("upload.accept", {{"inputId", id}, {"meta", {{"documentId", doc}, {"kind", "print-page"}}}});
    });
    // The data has been moved into the session: the upload is at the lock.
    EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(input_ / id); }));
    close = std::thread([&] { closed = call("session.close", {{"documentId", doc}}); });
    // Once the session has left the map, the close has done its first part and has only the print
    // entries to drop. Both requests now wait for the lock held here.
    EXPECT_TRUE(wait_until([&] { return !service_->sessions.lock().value()->contains(doc); }));
  }
  // The joins stand outside the block because the lock is released at its end; joining inside
  // would wait for ever.
  upload.join();
  close.join();
  ASSERT_TRUE(closed && *closed);
  ASSERT_TRUE(accepted);
  // Either thread may get the lock first, and the outcome must be the same: the upload is refused
  // and the map ends empty.
  EXPECT_EQ(*accepted ? "(ok)" : accepted->error().message, "文档会话已关闭或不存在");
  EXPECT_TRUE(service_->print_uploads.lock().value()->empty());
}

// A job left active after a failure would keep its id occupied, so the count is checked after the
// failures and not just the messages.
TEST_F(ServiceTest, MediaPrepareFinishesItsJobOnEveryPath) {
  const std::string doc = upload_document("basic")["id"];
  EXPECT_EQ(error_of("media.prepare", {{"documentId", doc}, {"jobId", "m"}}), "Missing resourceId");
  EXPECT_EQ(service_->jobs.active_count(), 0u);
  // The basic package's m1 is no playable format, and the engines are not there.
  EXPECT_EQ(error_of("media.prepare", {{"documentId", doc}, {"jobId", "m"}, {"resourceId", "m1"}}),
            "此媒体需要可选转码组件；文档的其他内容仍可正常阅读");
  EXPECT_EQ(error_of("media.prepare", {{"documentId", doc}, {"jobId", "m"}, {"resourceId", "nope"}}),
            "Unknown OFD media resource");
  EXPECT_EQ(error_of("media.prepare", {{"documentId", doc}, {"resourceId", "m1"}}), "Missing jobId");
  EXPECT_EQ(service_->jobs.active_count(), 0u);
}

TEST_F(ServiceTest, ACorruptPrintLedgerStopsTheStart) {
  // Written after SetUp, so the running service has already loaded its own ledger; only the second
  // start reads this one.
  testing::write_file(state_ / "print-ledger.json", "{\"used\":{}}");
  auto refused = create_document_service(state_, input_, dir_.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "missing field `jobs`");
}

TEST_F(ServiceTest, ShutdownReleasesSessionsAndRemovesUploads) {
  const std::string id = put_upload(testing::fixture("basic"));
  ASSERT_TRUE(call("upload.accept", {{"inputId", id}, {"meta", {{"kind", "document"}}}}));
  // The session "s" was never opened. The registry refuses sessions known to be closed, not
  // unknown ones, so the job starts.
  auto flag = service_->jobs.start_job("j", "s");
  shutdown_service(*service_);
  // The flag is still readable after the shutdown, which is how running work would learn that it
  // has to stop.
  EXPECT_TRUE(is_cancelled(*flag));
  EXPECT_FALSE(std::filesystem::exists(input_ / id));
  EXPECT_TRUE(std::filesystem::is_empty(state_ / "sessions"));
}

}  // namespace
}  // namespace ofd
