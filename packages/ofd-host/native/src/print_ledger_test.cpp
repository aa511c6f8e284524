// The print ledger: its file, its reading rules, reservations, finalization and start-up.
#include "packages/ofd-host/native/src/print_ledger.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/encoding.hpp"
#include "base/test_support.hpp"
#include "packages/ofd-host/native/src/jobs.hpp"

namespace ofd {
namespace {

// The tests build usage keys by hand as this hash, a colon and the document index, so they also
// pin the key form the ledger stores.
const std::string kHash(64, 'a');

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// alike here; tests that care use exists().
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The stream is a temporary, so the file is closed and its text written out by the end of the
// statement. An existing file is replaced, the folder must already exist, and a failed write is
// not reported.
void put(const std::filesystem::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Builds a job only. It does not touch `used`, so a test that needs the job's 3 copies counted
// must set that entry itself.
PrintJob job(std::string id, std::string status, std::string hash = kHash, std::uint64_t index = 0) {
  PrintJob j;
  j.id = std::move(id);
  j.document_hash = std::move(hash);
  j.document_index = index;
  j.copies = 3;
  j.status = std::move(status);
  j.created_at = 1700000000;
  return j;
}

class Ledger : public ::testing::Test {
 protected:
  // A failed load is recorded and gives nullptr, which the tests then dereference; ASSERT_TRUE
  // cannot be used in a function that returns a value. The message is evaluated only when the
  // check fails, so error() is not asked of a successful result.
  std::shared_ptr<PrintLedger> load() {
    auto loaded = load_print_ledger(dir_.path());
    EXPECT_TRUE(loaded) << loaded.error().message;
    return loaded ? *loaded : nullptr;
  }
  std::filesystem::path file() const { return dir_ / kPrintLedgerFileName; }

  base::testing::TempDir dir_;
  // Serves remaining_copies, which takes a policy. reserve_print_job takes the bare quota, so the
  // tests pass 5 to it separately and the two must agree.
  DocumentPolicy quota_of_5 = [] {
    DocumentPolicy p;
    p.copies = 5;
    return p;
  }();
};

TEST_F(Ledger, TheFileForm) {
  PrintLedgerData data;
  data.used[kHash + ":0"] = 3;
  PrintJob done = job("j1", "submitted");
  done.printer_job = "42";
  done.detail = "已提交系统打印队列";
  data.jobs = {done};
  EXPECT_EQ(print_ledger_file_text(data),
            "{\n  \"used\": {\n    \"" + kHash + ":0\": 3\n  },\n  \"jobs\": [\n    {\n"
            "      \"id\": \"j1\",\n      \"documentHash\": \"" + kHash + "\",\n      \"documentIndex\": 0,\n"
            "      \"copies\": 3,\n      \"status\": \"submitted\",\n      \"printerJob\": \"42\",\n"
            "      \"detail\": \"已提交系统打印队列\",\n      \"createdAt\": 1700000000\n    }\n  ]\n}");
  // Empty containers stay on one line, without inner line breaks.
  EXPECT_EQ(print_ledger_file_text(PrintLedgerData{}), "{\n  \"used\": {},\n  \"jobs\": []\n}");
  // The reply form has the same members, in byte order, with nulls.
  EXPECT_EQ(base::json_compact(write_print_job(job("j2", "reserved"))),
            "{\"copies\":3,\"createdAt\":1700000000,\"detail\":null,\"documentHash\":\"" + kHash +
                "\",\"documentIndex\":0,\"id\":\"j2\",\"printerJob\":null,\"status\":\"reserved\"}");
  // The round trip is compared as text because the structs define no equality. With a single key
  // in `used`, the map's unspecified order cannot affect the result.
  auto back = read_print_ledger(print_ledger_file_text(data));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(print_ledger_file_text(*back), print_ledger_file_text(data));
}

TEST(LedgerReading, Rules) {
  // The closing brace is left off on purpose, so that each case can append further members, valid
  // or duplicate, before closing the object. The negative createdAt is legal because that field is
  // signed.
  const std::string j = R"({"id":"x","documentHash":"h","documentIndex":1,"copies":2,"status":"failed","createdAt":-5)";
  // The cases also fix which error wins. A second `copies` of 4294967296 is reported as a
  // duplicate, not as out of range for u32; the range error needs the array form, where the value
  // is the first one given.
  struct Case {
    std::string text;
    std::string expected;  // "ok" or the error text
  } cases[] = {
      {R"({"jobs":[],"used":{},"extra":[1,{"a":1,"a":2}]})", "ok"},
      {"{\"used\":{},\"jobs\":[" + j + ",\"more\":{}}]}", "ok"},  // printerJob, detail missing
      {R"([{"k:0":1},[["i","h",0,1,"submitted","7",null,0]]])", "ok"},  // records as arrays
      {R"({"used":{"k":1,"k":2},"jobs":[]})", "ok"},  // a map key given twice keeps its last value
      {R"({"used":{}})", "missing field `jobs`"},
      {R"({"jobs":[]})", "missing field `used`"},
      {R"({"used":{},"used":{},"jobs":[]})", "duplicate field `used`"},
      {"{\"used\":{},\"jobs\":[" + j + ",\"id\":\"y\"}]}", "duplicate field `id`"},
      {R"({"used":{"k":-1},"jobs":[]})", "invalid value: integer `-1`, expected u64"},
      {R"({"used":{"k":"1"},"jobs":[]})", "invalid type: string \"1\", expected u64"},
      {R"({"used":[],"jobs":[]})", "invalid type: sequence, expected a map"},
      {R"({"used":{},"jobs":{}})", "invalid type: map, expected a sequence"},
      {R"({"used":{},"jobs":[5]})", "invalid type: integer `5`, expected struct PrintJob"},
      {"{\"used\":{},\"jobs\":[" + j.substr(0, j.find(",\"createdAt\"")) + "}]}", "missing field `createdAt`"},
      {"{\"used\":{},\"jobs\":[" + j + ",\"copies\":4294967296}]}", "duplicate field `copies`"},
      {R"({"used":{},"jobs":[["i","h",0,4294967296,"s",null,null,0]]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"used":{},"jobs":[["i","h",0,1,"s",5,null,0]]})", "invalid type: integer `5`, expected a string"},
      {R"([{}])", "invalid length 1, expected struct Data with 2 elements"},
      {R"([{},[],1])", "trailing elements, expected struct Data with 2 elements"},
      {"5", "invalid type: integer `5`, expected struct Data"},
  };
  for (const auto& c : cases) {
    auto read = read_print_ledger(c.text);
    EXPECT_EQ(read ? "ok" : read.error().message, c.expected) << c.text;
  }
  // The table shows only that a repeated map key is accepted; this checks which value survives.
  auto odd = read_print_ledger(R"({"used":{"k":1,"k":2},"jobs":[]})");
  EXPECT_EQ(odd->used.at("k"), 2u);
  EXPECT_FALSE(read_print_ledger("{\"used\":{},\"jobs\":[]"));  // syntax: the reader's own text
}

TEST_F(Ledger, AMissingFileIsAnEmptyLedgerUntilTheFirstReservation) {
  auto ledger = load();
  EXPECT_EQ(remaining_copies(*ledger, kHash, 0, quota_of_5), 5u);
  EXPECT_TRUE(document_print_jobs(*ledger, kHash).empty());
  EXPECT_FALSE(std::filesystem::exists(file()));

  // The arguments are copies 3, quota 5 and the time. From a count of 0 this leaves 5 - 3 = 2.
  auto reserved = reserve_print_job(*ledger, kHash, 0, 3, 5, 1700000000);
  ASSERT_TRUE(reserved) << reserved.error().message;
  EXPECT_EQ(reserved->status, "reserved");
  // A UUID's text is 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(reserved->id.size(), 36u);
  EXPECT_EQ(remaining_copies(*ledger, kHash, 0, quota_of_5), 2u);
  // Counted on disk before anything could print.
  EXPECT_EQ(read_print_ledger(slurp(file()))->used.at(kHash + ":0"), 3u);

  // 3 counted plus 3 asked is 6, past the quota of 5. The refusal leaves the count at 3, so the
  // next request for 2 reaches exactly 5 and is accepted: the quota itself is still allowed.
  EXPECT_EQ(reserve_print_job(*ledger, kHash, 0, 3, 5, 0).error().message, "打印份数超过文档剩余额度");
  EXPECT_EQ(remaining_copies(*ledger, kHash, 0, quota_of_5), 2u);
  EXPECT_TRUE(reserve_print_job(*ledger, kHash, 0, 2, 5, 0));
  EXPECT_EQ(remaining_copies(*ledger, kHash, 0, quota_of_5), 0u);
  // Without a quota the count still grows, and remaining is none.
  EXPECT_TRUE(reserve_print_job(*ledger, kHash, 1, 7, std::nullopt, 0));
  EXPECT_EQ(remaining_copies(*ledger, kHash, 1, DocumentPolicy{}), std::nullopt);
  EXPECT_EQ(read_print_ledger(slurp(file()))->used.at(kHash + ":1"), 7u);

  // A count changed by hand to the top of its range wraps neither past the quota nor to zero.
  lock_or_fault(ledger->data)->used[kHash + ":2"] = UINT64_MAX - 1;
  // Plain 64-bit addition would give (UINT64_MAX - 1) + 3 = 1, which looks well within the quota
  // of 5.
  EXPECT_EQ(reserve_print_job(*ledger, kHash, 2, 3, 5, 0).error().message, "打印份数超过文档剩余额度");
  // With no quota to refuse it, the reservation goes through and the count stops at UINT64_MAX.
  EXPECT_TRUE(reserve_print_job(*ledger, kHash, 2, 3, std::nullopt, 0));
  EXPECT_EQ(lock_or_fault(ledger->data)->used.at(kHash + ":2"), UINT64_MAX);
}

TEST_F(Ledger, FinalizingOnceAndGivingCopiesBack) {
  auto ledger = load();
  auto a = reserve_print_job(*ledger, kHash, 0, 3, std::nullopt, 0);
  auto b = reserve_print_job(*ledger, kHash, 0, 1, std::nullopt, 0);
  auto done = finalize_print_job(*ledger, b->id, "submitted", "12", "已提交系统打印队列");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->printer_job, "12");
  // Finalizing is one-way. If a submitted job could later become "failed", its copies would be
  // given back although the job had gone to the printer.
  EXPECT_EQ(finalize_print_job(*ledger, b->id, "failed", std::nullopt, "x").error().message,
            "Print job is already finalized");
  EXPECT_EQ(finalize_print_job(*ledger, "nope", "failed", std::nullopt, "x").error().message, "Unknown print job");

  // "failed" gives the copies back, never below 0.
  lock_or_fault(ledger->data)->used[kHash + ":0"] = 2;
  // Job `a` holds 3 copies but only 2 are counted now, so an unchecked 2 - 3 would wrap to a huge
  // unsigned count and use up the quota.
  ASSERT_TRUE(finalize_print_job(*ledger, a->id, "failed", std::nullopt, "系统没有默认打印机"));
  EXPECT_EQ(lock_or_fault(ledger->data)->used.at(kHash + ":0"), 0u);
  // Both jobs were reserved with time 0, so their order here can come only from their position in
  // the list, not from created_at.
  const auto jobs = document_print_jobs(*ledger, kHash);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].id, b->id);  // newest first
  EXPECT_EQ(jobs[1].detail, "系统没有默认打印机");
}

TEST_F(Ledger, JobListsAreBounded) {
  PrintLedgerData data;
  // Fills the list exactly to kMaxLedgerJobs, so a single reservation must push out one job, old0.
  // No job is "reserved", so loading has no status to change.
  for (int i = 0; i < 10000; ++i) data.jobs.push_back(job("old" + std::to_string(i), "submitted", i % 2 ? kHash : "other"));
  data.used[kHash + ":0"] = 1;
  put(file(), print_ledger_file_text(data));
  auto ledger = load();
  auto added = reserve_print_job(*ledger, kHash, 3, 1, std::nullopt, 0);
  ASSERT_TRUE(added);
  // This lock is held to the end of the test. A ledger function called below it would need the
  // same lock on the same thread.
  auto held = lock_or_fault(ledger->data);
  EXPECT_EQ(held->jobs.size(), 10000u);
  EXPECT_EQ(held->jobs.front().id, "old1");  // the oldest went
  EXPECT_EQ(held->jobs.back().id, added->id);
  // The count for index 0 is changed neither by the reservation for index 3, which has its own
  // key, nor by dropping an old job from the history.
  EXPECT_EQ(held->used.at(kHash + ":0"), 1u);
}

TEST_F(Ledger, StatusListsTheFiftyNewestOfAHash) {
  auto ledger = load();
  {
    // The inner block releases the lock before document_print_jobs needs it. The jobs are added in
    // memory only, without a save.
    auto held = lock_or_fault(ledger->data);
    for (int i = 0; i < 80; ++i) held->jobs.push_back(job(std::to_string(i), "submitted", i % 3 ? kHash : "other", i % 2));
  }
  // 53 jobs of the hash, of both document indexes: the newest 50, newest first.
  const auto jobs = document_print_jobs(*ledger, kHash);
  ASSERT_EQ(jobs.size(), 50u);
  EXPECT_EQ(jobs[0].id, "79");
  EXPECT_EQ(jobs[1].id, "77");
  // Multiples of 3 belong to the other hash, so the oldest jobs of this one are 1, 2, 4 and 5.
  // Keeping 50 of 53 drops the first three.
  EXPECT_EQ(jobs.back().id, "5");
  EXPECT_TRUE(document_print_jobs(*ledger, "unknown").empty());
}

TEST_F(Ledger, AtStartReservedJobsBecomeUnknownAndStaleTemporariesGo) {
  PrintLedgerData data;
  // Deliberately not the sum of the jobs' copies, which is 3 + 3 = 6, so a start that recomputed
  // the count from the history would be noticed.
  data.used[kHash + ":0"] = 4;
  PrintJob reserved = job("r", "reserved");
  reserved.detail = "old detail";
  data.jobs = {reserved, job("s", "submitted")};
  put(file(), print_ledger_file_text(data));
  // What a writer killed mid-save leaves; other files stay.
  put(dir_ / (std::string(kPrintLedgerTempPrefix) + "0123456789abcdef"), "partial");
  // Differs from a ledger temporary only by lacking the full prefix; a clean-up matching just
  // ".tmp" would delete it.
  put(dir_ / ".tmp0123456789abcdef", "not ours");

  auto ledger = load();
  EXPECT_FALSE(std::filesystem::exists(dir_ / (std::string(kPrintLedgerTempPrefix) + "0123456789abcdef")));
  EXPECT_TRUE(std::filesystem::exists(dir_ / ".tmp0123456789abcdef"));
  auto saved = read_print_ledger(slurp(file()));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->jobs[0].status, "unknown");
  EXPECT_EQ(saved->jobs[0].detail, "上次打印未完成状态确认，份数仍保留");
  EXPECT_EQ(saved->jobs[1].status, "submitted");
  // Still 4: the unfinished job's 3 copies are not given back, since they may have been printed.
  EXPECT_EQ(saved->used.at(kHash + ":0"), 4u);
  // The list is newest first, so the older job "r" is at position 1. The memory must show the same
  // change as the file.
  EXPECT_EQ(document_print_jobs(*ledger, kHash)[1].status, "unknown");

  // Nothing reserved: nothing is written.
  const auto before = std::filesystem::last_write_time(file());
  // The first load already turned the only reserved job into "unknown", so this one has nothing
  // left to save.
  load();
  EXPECT_EQ(std::filesystem::last_write_time(file()), before);
}

TEST_F(Ledger, AnUnreadableLedgerStopsTheStartAndStaysAsItIs) {
  for (const std::string text : {"{\"used\":{},", "{\"used\":{}}", ""}) {
    put(file(), text);
    // Called directly because the fixture's load() would record the expected failure as a test
    // failure.
    auto loaded = load_print_ledger(dir_.path());
    ASSERT_FALSE(loaded) << text;
    EXPECT_EQ(slurp(file()), text);
  }
  put(file(), "{\"used\":{}}");
  EXPECT_EQ(load_print_ledger(dir_.path()).error().message, "missing field `jobs`");
}

TEST_F(Ledger, AFailedSaveChangesNothing) {
  auto ledger = load();
  ASSERT_TRUE(reserve_print_job(*ledger, kHash, 0, 1, std::nullopt, 0));
  // The state folder was deleted while the service ran: the next save makes it again.
  std::filesystem::remove_all(dir_.path());
  // The count goes on from memory: the deleted file held 1, and the new one must hold 2, because
  // each save writes the whole ledger.
  ASSERT_TRUE(reserve_print_job(*ledger, kHash, 0, 1, std::nullopt, 0));
  EXPECT_EQ(read_print_ledger(slurp(file()))->used.at(kHash + ":0"), 2u);

  // A folder that cannot be made: the reservation does not happen, in memory or on disk.
  base::testing::TempDir other;
  // A regular file stands where the ledger's folder should be, so the folder cannot be created,
  // whatever rights the test runs with.
  put(other / "file", "");
  PrintLedger blocked;
  blocked.path = other / "file" / kPrintLedgerFileName;
  auto refused = reserve_print_job(blocked, kHash, 0, 1, std::nullopt, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Not a directory (os error 20)");
  // The change was made on a copy that the failed save discarded, so neither the job nor its count
  // may show here.
  EXPECT_TRUE(lock_or_fault(blocked.data)->jobs.empty());
  EXPECT_TRUE(lock_or_fault(blocked.data)->used.empty());

  PrintLedger nowhere;
  // A bare file name has no parent folder, and the save refuses it instead of writing into the
  // current directory.
  nowhere.path = kPrintLedgerFileName;
  EXPECT_EQ(reserve_print_job(nowhere, kHash, 0, 1, std::nullopt, 0).error().message, "Missing state directory");
}

}  // namespace
}  // namespace ofd
