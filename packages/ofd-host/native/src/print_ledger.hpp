#pragma once
// The print ledger: the persistent count of copies printed or reserved against each document's
// print quota, and the history of print jobs with their outcome, in "print-ledger.json" in the
// state folder.
//
// Every change follows one rule under the ledger's lock: copy the data, change the copy, save it
// whole (temporary file, flushed, renamed over the ledger, folder flushed), and only then let
// the copy replace the data in memory. A change that could not be written did not happen.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "base/json.hpp"
#include "packages/ofd-host/native/src/permissions.hpp"

namespace ofd {

inline constexpr const char* kPrintLedgerFileName = "print-ledger.json";
// The ledger's temporary files: this prefix and 16 hexadecimal digits, in the state folder.
inline constexpr const char* kPrintLedgerTempPrefix = ".tmp-print-ledger-";
inline constexpr std::size_t kMaxLedgerJobs = 10000;
inline constexpr std::size_t kMaxStatusJobs = 50;

inline constexpr const char* kUnfinishedJobDetail = "上次打印未完成状态确认，份数仍保留";
inline constexpr const char* kQuotaExceededText = "打印份数超过文档剩余额度";

struct PrintJob {
  std::string id;  // UUID v4
  std::string document_hash;
  std::uint64_t document_index = 0;
  std::uint32_t copies = 0;
  std::string status;  // "reserved", "submitted", "failed" or "unknown"
  std::optional<std::string> printer_job;
  std::optional<std::string> detail;
  std::int64_t created_at = 0;  // seconds since the Unix epoch
};

struct PrintLedgerData {
  // documentHash + ":" + documentIndex -> copies counted against that document.
  std::unordered_map<std::string, std::uint64_t> used;
  // Oldest first, at most kMaxLedgerJobs.
  std::vector<PrintJob> jobs;
};

struct PrintLedger {
  std::filesystem::path path;
  base::Guarded<PrintLedgerData> data;
};

// Reads the ledger at start. A missing file is an empty ledger (nothing is written); a file that
// cannot be read or is not a ledger is an error, and the file is left as it is. Jobs left
// "reserved" by an earlier run become "unknown" with their copies still counted, saved at once.
// Temporary files of a writer that was killed mid-save are removed first.
base::Result<std::shared_ptr<PrintLedger>> load_print_ledger(const std::filesystem::path& state_folder);

// Writes the whole ledger atomically. Errors: "Missing state directory" or the OS's text. When
// only the folder's flush failed after the new file had replaced the old one, `replaced` is set:
// the file then holds the new content, not yet durable.
struct LedgerSaveError {
  base::Error error;
  bool replaced = false;
};
std::expected<void, LedgerSaveError> save_print_ledger(const std::filesystem::path& path,
                                                       const PrintLedgerData& data);

// The ledger file's text: two-space indented, "used" then "jobs", each job's members in their
// fixed order.
std::string print_ledger_file_text(const PrintLedgerData& data);
// Reads a ledger file's text; errors are the reader's texts ("missing field `jobs`", ...).
base::Result<PrintLedgerData> read_print_ledger(std::string_view text);

std::string usage_key(std::string_view document_hash, std::uint64_t document_index);

// Copies still allowed, or nullopt when the policy sets no quota.
std::optional<std::uint64_t> remaining_copies(PrintLedger& ledger, std::string_view document_hash,
                                              std::uint64_t document_index,
                                              const DocumentPolicy& policy);

// The jobs of that document hash (any index), newest first, at most 50.
std::vector<PrintJob> document_print_jobs(PrintLedger& ledger, std::string_view document_hash);

// Reserves `copies` for the document: refused with "打印份数超过文档剩余额度" when the quota would
// be passed; otherwise a new "reserved" job is appended (the oldest dropped beyond 10,000) and
// saved before the answer. A failed save answers its error text and changes nothing.
base::Result<PrintJob> reserve_print_job(PrintLedger& ledger, std::string_view document_hash,
                                         std::uint64_t document_index, std::uint32_t copies,
                                         std::optional<std::uint32_t> quota, std::int64_t now);

// Gives a "reserved" job its final status; "failed" gives its copies back. Errors: "Unknown
// print job", "Print job is already finalized", or the save's text.
base::Result<PrintJob> finalize_print_job(PrintLedger& ledger, std::string_view job_id,
                                          const std::string& status,
                                          std::optional<std::string> printer_job,
                                          std::optional<std::string> detail);

// The reply form of a job: an object with its eight members.
base::Json write_print_job(const PrintJob& job);

}  // namespace ofd
