/*
 * Keeps the print jobs, and the copies used per document, in a JSON file with a working copy in
 * memory behind a lock. Loading parses the file strictly and settles the jobs an earlier run left
 * at "reserved". After that a job is reserved and later finalized by its id, and both go through
 * one update step that saves the file before memory changes. Copies are counted at the reservation
 * and given back only when the job is finalized as "failed", so a job of unknown outcome stays
 * counted. Queries take the same lock and read memory alone.
 */
#include "packages/ofd-host/native/src/print_ledger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>

#include "base/atomic_file.hpp"
#include "base/encoding.hpp"
#include "base/unique_fd.hpp"
#include "packages/ofd-host/native/src/document.hpp"
#include "packages/ofd-host/native/src/jobs.hpp"

namespace ofd {

namespace {

base::Error os_error(int err) { return base::Error(base::os_error_text(err), err); }

// ---- Reading ---------------------------------------------------------------------------------
//
// The records are read as a strict reader of records would: members in any order, unknown
// members skipped, a known member given twice refused, the wrong JSON type refused with the
// reader's usual words; a record may also be given as an array of its fields in order.

constexpr std::array<const char*, 2> kDataFields = {"used", "jobs"};
// The order is part of the format: a job given as an array is matched by position, and read_job
// picks its fields by these indexes. Moving or adding a name means changing read_job with it.
constexpr std::array<const char*, 8> kJobFields = {"id", "documentHash", "documentIndex", "copies",
                                                   "status", "printerJob", "detail", "createdAt"};

std::string unexpected_text(const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::null: return "null";
    case base::Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case base::Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case base::Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case base::Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case base::Json::value_t::string: return "string " + v.dump();
    case base::Json::value_t::array: return "sequence";
    case base::Json::value_t::object: return "map";
    default: return "value";
  }
}

// A null where a string belongs reads "invalid type: null, expected a string".
base::Error invalid_type(const base::Json& v, std::string_view expected) {
  return base::Error("invalid type: " + unexpected_text(v) + ", expected " + std::string(expected));
}

// Duplicate known members, by the path of the record that holds them.
using Duplicates = std::map<std::string, std::string>;

// The root gives an empty string and the third job "/jobs/2". read_print_ledger builds the same
// text when it looks a record up, and the two must stay alike, or a duplicate member would go
// unnoticed.
std::string join(const base::JsonPath& path) {
  std::string out;
  for (const auto& part : path) out += "/" + part;
  return out;
}

template <std::size_t N>
int field_index(std::string_view name, const std::array<const char*, N>& fields) {
  for (std::size_t i = 0; i < N; ++i) {
    if (name == fields[i]) return static_cast<int>(i);
  }
  return -1;
}

// The fields of a record (object or array form), in the order of `fields`; absent ones null-ptr.
template <std::size_t N>
base::Result<std::array<const base::Json*, N>> record_fields(const base::Json& value, const std::string& path,
                                                             const std::array<const char*, N>& fields,
                                                             std::string_view name, const Duplicates& dups) {
  // The pointers lead into `value`, so the parsed JSON has to outlive the result.
  std::array<const base::Json*, N> found{};
  if (value.is_object()) {
    // Looked up before the members, so a duplicate is reported ahead of a missing field or a wrong
    // type in the same record.
    if (auto dup = dups.find(path); dup != dups.end()) {
      return base::fail("duplicate field `" + dup->second + "`");
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (auto it = value.find(fields[i]); it != value.end()) found[i] = &*it;
    }
    return found;
  }
  if (value.is_array()) {
    // The array form needs exactly N elements, so an absent printerJob or detail must stand there
    // as null. A job of seven values fails with "invalid length 7, expected struct PrintJob with 8
    // elements".
    const std::string expected = "struct " + std::string(name) + " with " + std::to_string(N) + " elements";
    if (value.size() > N) return base::fail("trailing elements, expected " + expected);
    for (std::size_t i = 0; i < value.size(); ++i) found[i] = &value[i];
    if (value.size() < N) return base::fail("invalid length " + std::to_string(value.size()) + ", expected " + expected);
    return found;
  }
  return std::unexpected(invalid_type(value, "struct " + std::string(name)));
}

base::Result<std::string> read_string(const base::Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

base::Result<std::optional<std::string>> read_optional_string(const base::Json* v) {
  // A missing member and an explicit null both mean no value; an empty string is still a value.
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  auto text = read_string(*v);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

base::Result<std::uint64_t> read_u64(const base::Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // An integer not held as unsigned, such as -1, has the right type but a wrong value; a float
  // such as 2.0 is the wrong type and falls through to the next line.
  if (v.is_number_integer()) return base::fail("invalid value: " + unexpected_text(v) + ", expected u64");
  return std::unexpected(invalid_type(v, "u64"));
}

base::Result<std::uint32_t> read_u32(const base::Json& v) {
  auto wide = read_u64(v);
  if (!wide) {
    // Both errors of read_u64 end in "u64", so the text is cut there and the narrower type put in
    // its place. Searching from the end keeps an offending string that itself contains "u64"
    // whole.
    return base::fail(wide.error().message.substr(0, wide.error().message.rfind("u64")) + "u32");
  }
  if (*wide > 0xFFFFFFFFull) return base::fail("invalid value: " + unexpected_text(v) + ", expected u32");
  return static_cast<std::uint32_t>(*wide);
}

base::Result<std::int64_t> read_i64(const base::Json& v) {
  if (auto exact = base::json_i64(v)) return *exact;
  // An unsigned number that json_i64 did not take is reported as a bad value, not as a wrong type.
  if (v.is_number_unsigned()) return base::fail("invalid value: " + unexpected_text(v) + ", expected i64");
  return std::unexpected(invalid_type(v, "i64"));
}

// Missing members are reported first; then the fields are read in their listed order and the first
// bad one ends the read. `path` must be written as join() writes it, or the duplicates of this job
// are not found.
base::Result<PrintJob> read_job(const base::Json& value, const std::string& path, const Duplicates& dups) {
  auto fields = record_fields(value, path, kJobFields, "PrintJob", dups);
  if (!fields) return std::unexpected(fields.error());
  const auto& f = *fields;
  // Six members are required; printerJob and detail may be missing.
  for (int i : {0, 1, 2, 3, 4, 7}) {
    if (f[static_cast<std::size_t>(i)] == nullptr) {
      return base::fail("missing field `" + std::string(kJobFields[static_cast<std::size_t>(i)]) + "`");
    }
  }
  PrintJob job;
  auto id = read_string(*f[0]);
  if (!id) return std::unexpected(id.error());
  auto hash = read_string(*f[1]);
  if (!hash) return std::unexpected(hash.error());
  auto index = read_u64(*f[2]);
  if (!index) return std::unexpected(index.error());
  auto copies = read_u32(*f[3]);
  if (!copies) return std::unexpected(copies.error());
  auto status = read_string(*f[4]);
  if (!status) return std::unexpected(status.error());
  auto printer_job = read_optional_string(f[5]);
  if (!printer_job) return std::unexpected(printer_job.error());
  auto detail = read_optional_string(f[6]);
  if (!detail) return std::unexpected(detail.error());
  auto created = read_i64(*f[7]);
  if (!created) return std::unexpected(created.error());
  job.id = std::move(*id);
  job.document_hash = std::move(*hash);
  job.document_index = *index;
  job.copies = *copies;
  job.status = std::move(*status);
  job.printer_job = std::move(*printer_job);
  job.detail = std::move(*detail);
  job.created_at = *created;
  return job;
}

// ---- Writing ---------------------------------------------------------------------------------

// A job as JSON of either kind: the ledger file keeps member order, answers need not.
template <class J>
J job_json(const PrintJob& job) {
  J out = J::object();
  out["id"] = job.id;
  out["documentHash"] = job.document_hash;
  out["documentIndex"] = job.document_index;
  out["copies"] = job.copies;
  out["status"] = job.status;
  // An unset optional is written as null and not left out, so a written job has all eight members.
  out["printerJob"] = job.printer_job ? J(*job.printer_job) : J(nullptr);
  out["detail"] = job.detail ? J(*job.detail) : J(nullptr);
  out["createdAt"] = job.created_at;
  return out;
}

base::OrderedJson ordered_job(const PrintJob& job) { return job_json<base::OrderedJson>(job); }

// The update rule: under the lock, change a copy, save it, and only then let it replace the data.
// When the save replaced the file but could not make it durable, the change has happened (memory
// follows the file) and the caller still hears of the failure.
template <class Change>
auto update(PrintLedger& ledger, Change&& change) -> decltype(change(std::declval<PrintLedgerData&>())) {
  // Held until the return, the file write included: two reservations cannot both count from the
  // same figure, and readers wait while a save is under way.
  auto data = lock_or_fault(ledger.data);
  PrintLedgerData copy = *data;
  // Runs once per update, so a change may move out of what it captured.
  auto changed = change(copy);
  // A refused change is dropped with the copy, along with anything it had already touched there,
  // such as a zero count newly added to `used`.
  if (!changed) return changed;
  if (auto saved = save_print_ledger(ledger.path, copy); !saved) {
    if (saved.error().replaced) *data = std::move(copy);
    return std::unexpected(saved.error().error);
  }
  *data = std::move(copy);
  return changed;
}

}  // namespace

// Hash "abc" and index 2 give "abc:2". Only digits follow the last colon, so two different pairs
// cannot share a key.
std::string usage_key(std::string_view document_hash, std::uint64_t document_index) {
  return std::string(document_hash) + ":" + std::to_string(document_index);
}

base::Json write_print_job(const PrintJob& job) { return job_json<base::Json>(job); }

std::string print_ledger_file_text(const PrintLedgerData& data) {
  base::OrderedJson out = base::OrderedJson::object();
  base::OrderedJson used = base::OrderedJson::object();
  for (const auto& [key, count] : data.used) used[key] = count;
  out["used"] = std::move(used);
  base::OrderedJson jobs = base::OrderedJson::array();
  // Written in the order held, oldest first, and read back the same way; document_print_jobs and
  // the trimming in reserve_print_job depend on it.
  for (const auto& job : data.jobs) jobs.push_back(ordered_job(job));
  out["jobs"] = std::move(jobs);
  return base::json_pretty(out);
}

base::Result<PrintLedgerData> read_print_ledger(std::string_view text) {
  Duplicates dups;
  base::JsonReadLimits limits;
  limits.keep_last_repeated = true;
  limits.on_repeated = [&](const base::JsonPath& object, const std::string& name) {
    // Known members of the two records only; a member of "used" given twice keeps its last value.
    const bool data = object.empty() && field_index(name, kDataFields) >= 0;
    // A job's path has two parts, such as "/jobs/2". An object inside an unknown member, say
    // "/extra/a", can match too, but its entry has no effect because no record is looked up under
    // that path.
    const bool job = object.size() == 2 && field_index(name, kJobFields) >= 0;
    // emplace keeps the first duplicate reported for a record; later ones do not replace it.
    if (data || job) dups.emplace(join(object), name);
  };
  auto json = base::json_read_strict(text, limits);
  if (!json) return std::unexpected(json.error());
  auto fields = record_fields(*json, "", kDataFields, "Data", dups);
  if (!fields) return std::unexpected(fields.error());
  const auto& [used, jobs] = *fields;
  if (used == nullptr) return base::fail("missing field `used`");
  if (jobs == nullptr) return base::fail("missing field `jobs`");

  PrintLedgerData data;
  if (!used->is_object()) return std::unexpected(invalid_type(*used, "a map"));
  for (const auto& [key, count] : used->items()) {
    auto value = read_u64(count);
    if (!value) return std::unexpected(value.error());
    data.used[key] = *value;
  }
  if (!jobs->is_array()) return std::unexpected(invalid_type(*jobs, "a sequence"));
  // In the array form the jobs are the second element, so the third job's path is "/1/2".
  const std::string jobs_path = json->is_object() ? "/jobs" : "/1";
  for (std::size_t i = 0; i < jobs->size(); ++i) {
    auto job = read_job((*jobs)[i], jobs_path + "/" + std::to_string(i), dups);
    if (!job) return std::unexpected(job.error());
    data.jobs.push_back(std::move(*job));
  }
  return data;
}

std::expected<void, LedgerSaveError> save_print_ledger(const std::filesystem::path& path,
                                                       const PrintLedgerData& data) {
  auto failure = [](base::Error error, bool replaced = false) {
    return std::unexpected(LedgerSaveError{std::move(error), replaced});
  };
  // A bare file name has no parent folder and is refused before the disk is touched.
  if (!path.has_parent_path()) return failure(base::Error("Missing state directory"));
  std::error_code ec;
  // A folder that already exists is no error here.
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return failure(os_error(ec.value()));

  // Under a name of the ledger's own, which a later start recognises; the folder is flushed
  // after the rename, without which a reservation could vanish in a crash.
  base::AtomicWriteOptions options;
  options.mode = 0600;
  options.temp_prefix = kPrintLedgerTempPrefix;
  base::AtomicWriteFailure step;
  options.failure = &step;
  if (auto written = base::atomic_write_file(path, print_ledger_file_text(data), options); !written) {
    const int err = written.error().os_error;
    // Only a failure at the SyncDir step counts as replaced, since the rename is done by then and
    // the new text is in place. update() needs the flag to keep memory in step with the file. An
    // error number of 0 means there is no system error to describe, so the writer's own message is
    // passed on.
    return failure(err != 0 ? os_error(err) : written.error(), step.step == base::AtomicWriteStep::SyncDir);
  }
  return {};
}

base::Result<std::shared_ptr<PrintLedger>> load_print_ledger(const std::filesystem::path& state_folder) {
  auto ledger = std::make_shared<PrintLedger>();
  ledger->path = state_folder / kPrintLedgerFileName;
  // A save that a killed process left half done: never the ledger itself, only its temporary.
  (void)base::remove_stale_temp_files(ledger->path, kPrintLedgerTempPrefix);

  struct stat st {};
  if (::stat(ledger->path.c_str(), &st) != 0) {
    // A missing file is an empty ledger. Any other failure, a file that does not parse included,
    // fails the load, so that counting does not start again from zero.
    if (errno == ENOENT) return ledger;
    return base::fail(base::os_error_text(errno), errno);
  }
  base::UniqueFd fd(::open(ledger->path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::fail(base::os_error_text(errno), errno);
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is tried again.
      if (errno == EINTR) continue;
      return base::fail(base::os_error_text(errno), errno);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  auto data = read_print_ledger(text);
  if (!data) return std::unexpected(data.error());

  bool changed = false;
  for (auto& job : data->jobs) {
    // Nothing recorded how this job ended, so its copies stay counted: with 3 of 5 copies
    // reserved, 2 remain after the load. It also counts as finalized from here on, and
    // finalize_print_job refuses it.
    if (job.status == "reserved") {
      job.status = "unknown";
      job.detail = kUnfinishedJobDetail;
      changed = true;
    }
  }
  if (changed) {
    // Any failed save ends the load, even one that had already replaced the file; the new statuses
    // may then be on disk, and a later load has nothing left to change.
    if (auto saved = save_print_ledger(ledger->path, *data); !saved) return std::unexpected(saved.error().error);
  }
  **ledger->data.lock() = std::move(*data);
  return ledger;
}

std::optional<std::uint64_t> remaining_copies(PrintLedger& ledger, std::string_view document_hash,
                                              std::uint64_t document_index, const DocumentPolicy& policy) {
  // No value means the policy sets no limit, which is different from 0, no copies left.
  if (!policy.copies) return std::nullopt;
  auto data = lock_or_fault(ledger.data);
  std::uint64_t used = 0;
  // Looked up with find, so that asking about a document adds no entry for it.
  if (auto it = data->used.find(usage_key(document_hash, document_index)); it != data->used.end()) {
    used = it->second;
  }
  // With a limit of 5, 3 used copies leave 2, and 7 used copies leave 0 instead of wrapping
  // around. The lock is released on return, so the figure may be outdated by the time of a
  // reservation, which checks its quota again.
  return used >= *policy.copies ? 0 : *policy.copies - used;
}

std::vector<PrintJob> document_print_jobs(PrintLedger& ledger, std::string_view document_hash) {
  std::vector<PrintJob> found;
  auto data = lock_or_fault(ledger.data);
  // Walks back from the newest job, so the limit cuts off the oldest matches.
  for (auto it = data->jobs.rbegin(); it != data->jobs.rend() && found.size() < kMaxStatusJobs; ++it) {
    if (it->document_hash == document_hash) found.push_back(*it);
  }
  return found;
}

base::Result<PrintJob> reserve_print_job(PrintLedger& ledger, std::string_view document_hash,
                                         std::uint64_t document_index, std::uint32_t copies,
                                         std::optional<std::uint32_t> quota, std::int64_t now) {
  // Made before the lock is taken, so a failure here leaves the ledger untouched.
  auto id = new_session_id();
  if (!id) return std::unexpected(id.error());
  return update(ledger, [&](PrintLedgerData& data) -> base::Result<PrintJob> {
    // A pair not seen before starts at 0. With a quota of 5 and 3 used, 2 copies pass and 3 are
    // refused; with 9 used, the first test refuses before 5 - 9 could wrap.
    std::uint64_t& used = data.used[usage_key(document_hash, document_index)];
    // A count near the top of its range (a ledger changed by hand) neither wraps around the
    // quota check nor past zero.
    if (quota && (used > *quota || copies > *quota - used)) return base::fail(kQuotaExceededText);
    used = used > UINT64_MAX - copies ? UINT64_MAX : used + copies;
    PrintJob job;
    job.id = std::move(*id);
    job.document_hash = std::string(document_hash);
    job.document_index = document_index;
    job.copies = copies;
    job.status = "reserved";
    job.created_at = now;
    data.jobs.push_back(job);
    // Drops the oldest jobs beyond the limit, whatever their status. Their copies stay in `used`,
    // so trimming the list does not give any back, and their ids are unknown to finalize_print_job
    // afterwards.
    if (data.jobs.size() > kMaxLedgerJobs) {
      data.jobs.erase(data.jobs.begin(), data.jobs.begin() + static_cast<std::ptrdiff_t>(data.jobs.size() - kMaxLedgerJobs));
    }
    return job;
  });
}

base::Result<PrintJob> finalize_print_job(PrintLedger& ledger, std::string_view job_id,
                                          const std::string& status,
                                          std::optional<std::string> printer_job,
                                          std::optional<std::string> detail) {
  return update(ledger, [&](PrintLedgerData& data) -> base::Result<PrintJob> {
    auto it = std::find_if(data.jobs.begin(), data.jobs.end(), [&](const PrintJob& j) { return j.id == job_id; });
    if (it == data.jobs.end()) return base::fail("Unknown print job");
    // Lets a job leave "reserved" only once; without this, a second "failed" would give the same
    // copies back twice.
    if (it->status != "reserved") return base::fail("Print job is already finalized");
    it->status = status;
    it->printer_job = std::move(printer_job);
    it->detail = std::move(detail);
    if (status == "failed") {
      std::uint64_t& used = data.used[usage_key(it->document_hash, it->document_index)];
      // Stops at zero: 5 used less a job of 2 leaves 3, but 1 used less 2 leaves 0, as can happen
      // when the file's count was changed by hand.
      used = used > it->copies ? used - it->copies : 0;
    }
    return *it;
  });
}

}  // namespace ofd
