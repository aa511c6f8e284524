// The "fs" plugin: file access inside the file-system scope.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/atomic_file.hpp"
#include "base/utf8.hpp"
#include "framework/args.hpp"
#include "framework/core.hpp"
#include "framework/plugins.hpp"

namespace framework {

namespace {

namespace fs = std::filesystem;
using base::Json;
using base::Result;
using detail::Resources;

// Serves the page's file commands. A call is moved into a task of the runtime, where one function
// picks the command by name and returns a reply or an error text. Commands that take a path first
// pass it through the application's file-system scope; those that work on an open file name a
// resource id which an earlier command handed out. Such a resource belongs to the window that
// opened it. Its mutex is held while the file offset or the line buffer is in use, because calls
// run as separate tasks.
constexpr std::uint64_t kMaxReadLength = 64u << 20;

// The file offset lives in the descriptor, so a read or write goes on where the last one on the
// same id stopped.
struct File : Resources::Resource {
  Fd fd;
};

// Bytes read past the line just returned stay in `buffer` for the next call. `eof` says that the
// file has ended, while the buffer may still hold lines.
struct LineReader : Resources::Resource {
  Fd fd;
  std::string buffer;
  bool eof = false;
};

// Callers go on with the path that comes back from the scope, not with the text the page sent.
Result<fs::path> scoped(const Invoke& call, std::string_view key) {
  auto path = args::text(call, key);
  if (!path) return std::unexpected(path.error());
  return call.app().fs_scope().resolve(*path);
}

// For a link itself `is_link` turns off isFile and isDirectory, so at most one of the three is
// true; a device or a socket has none of them.
Json stat_json(const struct stat& st, bool is_link) {
  auto ms = [](const struct timespec& t) -> Json {
    // Milliseconds since the epoch with the rest cut off: 12 s and 345678901 ns give 12000 + 345 =
    // 12345.
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec / 1000000);
  };
  // readonly looks at the write bits alone: mode 0444 gives true and 0644 false, whoever the
  // process runs as.
  return {{"isFile", S_ISREG(st.st_mode) && !is_link},
          {"isDirectory", S_ISDIR(st.st_mode) && !is_link},
          {"isSymlink", is_link},
          {"size", static_cast<std::uint64_t>(st.st_size)},
          {"mtime", ms(st.st_mtim)},
          {"atime", ms(st.st_atim)},
          {"birthtime", nullptr},
          {"readonly", (st.st_mode & 0222) == 0},
          {"mode", st.st_mode},
          {"uid", st.st_uid},
          {"gid", st.st_gid},
          {"dev", static_cast<std::uint64_t>(st.st_dev)},
          {"ino", static_cast<std::uint64_t>(st.st_ino)},
          {"nlink", static_cast<std::uint64_t>(st.st_nlink)},
          {"rdev", static_cast<std::uint64_t>(st.st_rdev)},
          {"blksize", static_cast<std::uint64_t>(st.st_blksize)},
          {"blocks", static_cast<std::uint64_t>(st.st_blocks)}};
}

// With `follow` a link is looked through and not reported as one; without it the link's own
// metadata comes back.
Result<Json> stat_path(const fs::path& path, bool follow) {
  struct stat st {};
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return base::fail_errno("cannot read the metadata of " + path.string());
  return stat_json(st, !follow && S_ISLNK(st.st_mode));
}

// A resource of the calling window; another window's is as unknown as one never opened.
template <class T>
Result<std::shared_ptr<T>> resource(const Invoke& call, std::uint32_t rid) {
  auto r = std::dynamic_pointer_cast<T>(call.core->resources.get(call.window_instance, rid));
  if (!r) return base::fail("invalid resource id " + std::to_string(rid));
  return r;
}

// The new resource's id, as the calling window's.
Result<Reply> added(const Invoke& call, std::shared_ptr<Resources::Resource> r) {
  auto rid = call.core->resources.add(call.window_instance, std::move(r));
  if (!rid) return base::fail("the window that asked has closed");
  return Reply::value(*rid);
}

// The body of a binary call is taken up by the bytes to write, so the resource id travels in the
// x-rid header; a JSON call has it among its arguments.
Result<std::uint32_t> rid_of(const Invoke& call) {
  if (call.binary) {
    const std::string* header = call.headers.get("x-rid");
    if (header == nullptr) return base::fail("the binary call carries no x-rid header");
    std::uint32_t rid = 0;
    for (char c : *header) {
      if (c < '0' || c > '9' || rid > 429496729u) return base::fail("invalid x-rid header");
      rid = rid * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return rid;
  }
  return args::u32(call, "rid");
}

// Reads until the end instead of relying on a size asked for beforehand, so files that grow or
// report size 0, as many under /proc do, come back whole.
Result<std::string> read_all(int fd, const std::string& what) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal came before any byte was read, so asking again loses nothing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail_errno("cannot read " + what);
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// O_NOFOLLOW makes the open fail when the last component of the path is a link. O_CLOEXEC keeps
// the descriptor out of programs the process starts.
Result<Fd> open_existing(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return base::fail_errno("cannot open " + path.string());
  return fd;
}

// write() may take only part of the data: if 4 of 10 bytes are accepted, the next turn offers the
// other 6. On an error the part already written stays in the file. Empty data succeeds without a
// system call.
base::Status write_all(int fd, const char* data, std::size_t size, const std::string& what) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail_errno("cannot write " + what);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// The x-options header and the JSON arguments both fall back to these same defaults.
struct WriteOptions {
  bool append = false;
  bool create = true;
  bool create_new = false;
};

// Plain replacement goes through the atomic writer. Append and create-new open the file itself:
// the one has to keep the old contents, the other has to fail when the name is taken.
base::Status write_file(const fs::path& path, const std::string& data, const WriteOptions& o) {
  if (!o.append && !o.create_new) {
    // The atomic writer is not told about `create`, so this check is what turns a missing file
    // into an error.
    if (!o.create && !fs::exists(path)) {
      return base::fail("cannot write " + path.string() + ": the file does not exist");
    }
    base::AtomicWriteOptions atomic;
    atomic.keep_mode = true;
    return base::atomic_write_file(path, data, atomic);
  }
  int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW;
  if (o.append) flags |= O_APPEND;
  if (o.create) flags |= O_CREAT;
  // O_EXCL fails if the name exists, even as a link. O_CREAT comes with it, so create-new works
  // with create=false too.
  if (o.create_new) flags |= O_CREAT | O_EXCL;
  if (!o.append) flags |= O_TRUNC;
  // 0644 counts only when this call creates the file, and the umask narrows it.
  Fd fd(::open(path.c_str(), flags, 0644));
  if (!fd) return base::fail_errno("cannot open " + path.string());
  return write_all(fd.get(), data.data(), data.size(), path.string());
}

// Fills `out` from either form a JSON call may use: a string gives its bytes, so "é" gives two,
// and other values are read as a byte array. The null returned only means success.
Result<Json> json_bytes(const Invoke& call, std::string_view key, std::string& out) {
  auto v = args::value(call, key);
  if (!v) return std::unexpected(v.error());
  if (v->is_string()) {
    out = v->get<std::string>();
    return Json(nullptr);
  }
  auto bytes = args::byte_array(call, key);
  if (!bytes) return std::unexpected(bytes.error());
  out.assign(bytes->begin(), bytes->end());
  return Json(nullptr);
}

// A name that matches no branch falls through to the error at the end.
Result<Reply> run(std::string_view command, Invoke& call) {
  auto ok = [](Json v) -> Result<Reply> { return Reply::value(std::move(v)); };
  auto err = [](const base::Error& e) -> Result<Reply> { return std::unexpected(e); };

  if (command == "exists") {
    auto p = scoped(call, "path");
    if (!p) return err(p.error());
    struct stat st {};
    // lstat does not look through links, so a dangling link exists. A failure of any kind answers
    // false.
    return ok(::lstat(p->c_str(), &st) == 0);
  }
  if (command == "stat" || command == "lstat") {
    auto p = scoped(call, "path");
    if (!p) return err(p.error());
    auto info = stat_path(*p, command == "stat");
    if (!info) return err(info.error());
    return ok(*info);
  }
  if (command == "read_file" || command == "read_text_file") {
    auto p = scoped(call, "path");
    if (!p) return err(p.error());
    auto fd = open_existing(*p);
    if (!fd) return err(fd.error());
    auto data = read_all(fd->get(), p->string());
    if (!data) return err(data.error());
    if (command == "read_file") return Reply::raw(base::Bytes(data->begin(), data->end()));
    if (!base::utf8_valid(*data)) return base::fail(p->string() + " is not valid UTF-8 text");
    return ok(std::move(*data));
  }
  if (command == "read_dir") {
    auto p = scoped(call, "path");
    if (!p) return err(p.error());
    std::error_code ec;
    Json entries = Json::array();
    std::vector<Json> list;
    // The constructor and increment both report through `ec`, which ends the loop; the test after
    // it then fails the command, so a partly read folder is not returned as a whole one.
    for (fs::directory_iterator it(*p, ec), end; !ec && it != end; it.increment(ec)) {
      // The type of the entry itself: a link to a folder is a link here, not a directory.
      auto status = it->symlink_status(ec);
      if (ec) break;
      list.push_back({{"name", it->path().filename().string()},
                      {"isFile", fs::is_regular_file(status)},
                      {"isDirectory", fs::is_directory(status)},
                      {"isSymlink", fs::is_symlink(status)}});
    }
    if (ec) return base::fail("cannot read the folder " + p->string() + ": " + ec.message());
    // The system lists entries in no fixed order. Names compare by bytes, so "Z" comes before "a".
    std::sort(list.begin(), list.end(),
              [](const Json& a, const Json& b) { return a["name"] < b["name"]; });
    for (auto& e : list) entries.push_back(std::move(e));
    return ok(entries);
  }
  if (command == "mkdir") {
    auto p = scoped(call, "path");
    if (!p) return err(p.error());
    auto recursive = args::optional_boolean(call, "recursive");
    if (!recursive) return err(recursive.error());
    auto mode = args::optional_u64(call, "mode");
    if (!mode) return err(mode.error());
    auto m = static_cast<mode_t>(mode->value_or(0777) & 07777);
    // create_directories takes no mode, so chmod sets it afterwards, on the last folder only.
    // chmod ignores the umask and mkdir applies it: with umask 022, mode 0777 stays 0777 here and
    // becomes 0755 in the other branch. A folder that exists already is a success here and an
    // error there.
    if (recursive->value_or(false)) {
      std::error_code ec;
      fs::create_directories(*p, ec);
      if (ec) return base::fail("cannot create " + p->string() + ": " + ec.message());
      ::chmod(p->c_str(), m);
    } else if (::mkdir(p->c_str(), m) != 0) {
      return base::fail_errno("cannot create " + p->string());
    }
    return ok(nullptr);
  }
  if (command == "write_file") {
    std::string data;
    fs::path path;
    WriteOptions o;
    if (call.binary) {
      // A body cut at the limit would otherwise be stored as if it were whole.
      if (call.body_truncated) return base::fail("the body of write_file is too large");
      const std::string* header = call.headers.get("x-path");
      if (header == nullptr) return base::fail("the binary call carries no x-path header");
      // Header values cannot carry arbitrary text, so the path and the options come
      // percent-encoded.
      auto decoded = percent_decode(*header);
      if (!decoded) return base::fail("the x-path header is not percent-encoded");
      auto r = call.app().fs_scope().resolve(*decoded);
      if (!r) return err(r.error());
      path = *r;
      if (const std::string* opts = call.headers.get("x-options")) {
        auto text = percent_decode(*opts);
        // A header that does not decode gets an empty error here, so that it ends in the same
        // message as bad JSON.
        auto parsed = text ? base::json_read_strict(*text) : base::Result<Json>(base::fail(""));
        if (!parsed || !parsed->is_object()) return base::fail("the x-options header is not a JSON object");
        o.append = parsed->value("append", false);
        o.create = parsed->value("create", true);
        o.create_new = parsed->value("createNew", false);
      }
      data.assign(call.body.begin(), call.body.end());
    } else {
      auto r = scoped(call, "path");
      if (!r) return err(r.error());
      path = *r;
      if (auto b = json_bytes(call, "contents", data); !b) return err(b.error());
      auto append = args::optional_boolean(call, "append");
      auto create = args::optional_boolean(call, "create");
      auto create_new = args::optional_boolean(call, "createNew");
      if (!append) return err(append.error());
      if (!create) return err(create.error());
      if (!create_new) return err(create_new.error());
      o = {append->value_or(false), create->value_or(true), create_new->value_or(false)};
    }
    if (auto st = write_file(path, data, o); !st) return err(st.error());
    return ok(nullptr);
  }
  if (command == "open") {
    auto p = scoped(call, "path");
    if (!p) return err(p.error());
    const char* keys[] = {"read", "write", "append", "truncate", "create", "createNew"};
    bool v[6] = {};
    bool given[6] = {};
    for (int i = 0; i < 6; ++i) {
      auto f = args::optional_boolean(call, keys[i]);
      if (!f) return err(f.error());
      given[i] = f->has_value();
      v[i] = f->value_or(false);
    }
    auto mode = args::optional_u64(call, "mode");
    if (!mode) return err(mode.error());
    // Without an explicit `read`, the file is readable only if neither write nor append was asked
    // for: no flags give O_RDONLY, write alone O_WRONLY, read with append O_RDWR and O_APPEND.
    bool read = given[0] ? v[0] : !(v[1] || v[2]);
    bool write = v[1] || v[2];
    int flags = O_CLOEXEC | O_NOFOLLOW;
    flags |= read && write ? O_RDWR : (write ? O_WRONLY : O_RDONLY);
    if (v[2]) flags |= O_APPEND;
    if (v[3]) flags |= O_TRUNC;
    if (v[4]) flags |= O_CREAT;
    if (v[5]) flags |= O_CREAT | O_EXCL;
    auto file = std::make_shared<File>();
    file->fd = Fd(::open(p->c_str(), flags, static_cast<mode_t>(mode->value_or(0644) & 07777)));
    if (!file->fd) return base::fail_errno("cannot open " + p->string());
    return added(call, std::move(file));
  }
  if (command == "read") {
    auto rid = args::u32(call, "rid");
    if (!rid) return err(rid.error());
    auto len = args::u64(call, "len");
    if (!len) return err(len.error());
    // Checked before the buffer is allocated, as the page picks the length. The limit is 64 << 20
    // = 67108864 bytes, and exactly that many are allowed.
    if (*len > kMaxReadLength) {
      return base::fail("read length " + std::to_string(*len) + " is larger than " +
                        std::to_string(kMaxReadLength));
    }
    auto file = resource<File>(call, *rid);
    if (!file) return err(file.error());
    std::lock_guard lock((*file)->mutex);
    base::Bytes out(static_cast<std::size_t>(*len));
    std::size_t done = 0;
    // Goes on after short reads, so a reply with fewer bytes than asked for means that the file
    // ended.
    while (done < out.size()) {
      ssize_t n = ::read((*file)->fd.get(), out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::fail_errno("cannot read the file");
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return Reply::raw(std::move(out));
  }
  if (command == "write") {
    auto rid = rid_of(call);
    if (!rid) return err(rid.error());
    std::string data;
    if (call.binary) {
      if (call.body_truncated) return base::fail("the body of write is too large");
      data.assign(call.body.begin(), call.body.end());
    } else if (auto b = json_bytes(call, "data", data); !b) {
      return err(b.error());
    }
    auto file = resource<File>(call, *rid);
    if (!file) return err(file.error());
    std::lock_guard lock((*file)->mutex);
    if (auto st = write_all((*file)->fd.get(), data.data(), data.size(), "the file"); !st) {
      return err(st.error());
    }
    // write_all either takes everything or fails, so the count is the full size.
    return ok(data.size());
  }
  if (command == "seek") {
    auto rid = args::u32(call, "rid");
    if (!rid) return err(rid.error());
    auto offset = args::i64(call, "offset");
    if (!offset) return err(offset.error());
    auto whence = args::u32(call, "whence");
    if (!whence) return err(whence.error());
    // Keeps the index into `how` within its three entries.
    if (*whence > 2) return base::fail("whence must be 0 (start), 1 (current) or 2 (end)");
    auto file = resource<File>(call, *rid);
    if (!file) return err(file.error());
    std::lock_guard lock((*file)->mutex);
    static const int how[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    off_t pos = ::lseek((*file)->fd.get(), static_cast<off_t>(*offset), how[*whence]);
    if (pos < 0) return base::fail_errno("cannot seek");
    return ok(static_cast<std::uint64_t>(pos));
  }
  if (command == "fstat") {
    auto rid = args::u32(call, "rid");
    if (!rid) return err(rid.error());
    auto file = resource<File>(call, *rid);
    if (!file) return err(file.error());
    struct stat st {};
    if (::fstat((*file)->fd.get(), &st) != 0) return base::fail_errno("cannot read the metadata");
    return ok(stat_json(st, false));
  }
  if (command == "read_text_file_lines") {
    auto p = scoped(call, "path");
    if (!p) return err(p.error());
    auto fd = open_existing(*p);
    if (!fd) return err(fd.error());
    auto reader = std::make_shared<LineReader>();
    reader->fd = std::move(*fd);
    return added(call, std::move(reader));
  }
  if (command == "read_text_file_lines_next") {
    auto rid = args::u32(call, "rid");
    if (!rid) return err(rid.error());
    auto reader = resource<LineReader>(call, *rid);
    if (!reader) return err(reader.error());
    std::unique_lock lock((*reader)->mutex);
    auto& r = **reader;
    for (;;) {
      auto nl = r.buffer.find('\n');
      // A line ends at a newline, or at the end of the file if the last line has none. The
      // contents a, CR, LF, b give "a", "b" and then null; a newline at the very end adds no empty
      // line.
      if (nl != std::string::npos || (r.eof && !r.buffer.empty())) {
        std::size_t end = nl == std::string::npos ? r.buffer.size() : nl;
        std::string line = r.buffer.substr(0, end);
        r.buffer.erase(0, nl == std::string::npos ? end : end + 1);
        if (line.ends_with('\r')) line.pop_back();
        return ok(base::utf8_lossy(line));
      }
      if (r.eof) {
        // Nothing is left, so the reader closes itself and the page need not. The lock is released
        // first, so that closing does not run with the reader's mutex held.
        lock.unlock();
        call.core->resources.close(call.window_instance, *rid);
        return ok(nullptr);
      }
      char buf[65536];
      ssize_t n = ::read(r.fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::fail_errno("cannot read the file");
      if (n == 0) r.eof = true;
      r.buffer.append(buf, static_cast<std::size_t>(n > 0 ? n : 0));
    }
  }
  return base::fail(unsupported_text(call.command));
}

class FsPlugin : public Plugin {
 public:
  std::string name() const override { return "fs"; }
  // The work runs as a task of the async runtime: the file system may be slow.
  void invoke(std::string_view command, Invoke& call) override {
    std::string cmd(command);  // `command` views into `call`, which moves below
    Responder responder = call.responder;
    auto shared = std::make_shared<Invoke>(std::move(call));
    // spawn_command has the responder and answers with what the task returns; the call held by the
    // task carries none.
    shared->responder = Responder();
    shared->core->runtime.spawn_command(responder, [shared, cmd]() -> Reply {
      auto r = run(cmd, *shared);
      if (!r) return Reply::failure(r.error().message);
      return std::move(*r);
    });
  }
};

}  // namespace

std::unique_ptr<Plugin> fs_plugin() { return std::make_unique<FsPlugin>(); }

}  // namespace framework
