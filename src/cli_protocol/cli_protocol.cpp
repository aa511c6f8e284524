/*
 * Carries one request and one response between two programs over a loopback stream socket, and
 * converts their JSON text to records and back. A client takes the address and token from the
 * handshake file, connects with connect_control_socket and sends with write_frame; the peer reads
 * with read_request_frame and answers the same way. Incoming bytes pass a size limit, a UTF-8
 * check, read_document and then a RecordReader, and the first failure is returned as an error
 * value. The frame functions take their Socket by value and close it, so a side that both reads
 * and writes must duplicate the handle before its first frame call.
 */
#include "src/cli_protocol/cli_protocol.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "base/folders.hpp"
#include "base/utf8.hpp"

namespace cli_protocol {

namespace {

// The compiled brand profile and the second profile's values.
constexpr std::string_view kProductName = "Tarnwell";
// Each fallback below is used only when the value before it is blank after trimming, so with these
// values the first of each pair wins.
constexpr std::string_view kAppIdentifier = "com.morvane.office";
constexpr std::string_view kAppIdentifierFallback = "com.dulvick.office-editor";
constexpr std::string_view kCliName = "tarnwell";
constexpr std::string_view kCliNameFallback = "vesk-office-desktop";
constexpr std::string_view kAppExecutableStem = "tarnwell-app";
constexpr std::string_view kAppExecutableStemFallback = "vesk-office-desktop-app";

// ---- Reading JSON with repeated members noted ----------------------------------------------

// A parsed frame: the value with the last of repeated members kept, and for the root object
// and the objects directly inside it (where records live) the first member name given twice.
struct Document {
  Json value;
  // "" for the root object, "/name" for an object member of the root.
  std::map<std::string, std::string> repeated;
};

// The reader quotes the whole token it was reading when it failed; a cut-off string of 8 MiB
// would make an 8 MiB message. Keep its start only.
std::string shorten_last_read(std::string message) {
  // This has to match the wording of the JSON reader's message exactly; when it is not found the
  // message passes through unshortened.
  constexpr std::string_view kMarker = "; last read: '";
  constexpr std::size_t kKeep = 40;
  auto at = message.find(kMarker);
  if (at == std::string::npos) return message;
  const std::size_t start = at + kMarker.size();
  // The 1 allows for the closing quote: a token of up to 40 bytes plus its quote stays whole,
  // while one of 100 bytes leaves 101 and is cut.
  if (message.size() - start <= kKeep + 1) return message;
  // The loop below steps back while the first dropped byte is a UTF-8 continuation byte, so a
  // multi-byte character is dropped whole rather than split.
  std::size_t cut = start + kKeep;
  while (cut > start && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
  message.resize(cut);
  // The cut removed the closing quote, so it is put back after the ellipsis.
  return message + "\u2026'";
}

// Repeated members do not fail the parse here. They are only noted, because a free value tolerates
// them while a record refuses them, and RecordReader::check makes that decision later.
base::Result<Document> read_document(std::string_view text) {
  Document doc;
  base::JsonReadLimits limits;
  limits.max_depth = JSON_NESTING_LIMIT;
  limits.keep_last_repeated = true;
  // The callback writes into doc by reference, so doc must stay in place until the parse below has
  // returned.
  limits.on_repeated = [&doc](const base::JsonPath& object, const std::string& name) {
    // An empty path is the root and a path of one name is an object directly inside it; deeper
    // ones are ignored. try_emplace keeps the first name reported for each object. For
    // {"ok":false,"error":{"code":"A","code":"B"}} this stores "/error" with "code", and
    // error_from then fails with "duplicate field `code`".
    if (object.size() <= 1) doc.repeated.try_emplace(object.empty() ? "" : "/" + object.front(), name);
  };
  auto value = base::json_read_strict(text, limits);
  if (!value) return base::fail(shorten_last_read(value.error().message));
  doc.value = std::move(*value);
  return doc;
}

// ---- Record reading ------------------------------------------------------------------------

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::string: return "string " + json_string(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// Reads the members of one record object. `pointer` locates the object in its document for
// the repeated-member check; `repeated` is null when that cannot be told.
class RecordReader {
 public:
  // The pointer must have the form read_document uses for its keys, "" or "/name", or the
  // duplicate lookup silently finds nothing.
  RecordReader(const Json& value, const char* record, std::string pointer,
               const std::map<std::string, std::string>* repeated)
      : value_(value), record_(record), pointer_(std::move(pointer)), repeated_(repeated) {}

  // Must be called before the getters: they assume an object and do not look at the repeated
  // members themselves.
  base::Status check() const {
    if (!value_.is_object()) {
      return base::fail("invalid type: " + describe(value_) + ", expected struct " + record_);
    }
    // With a null map the duplicate check is skipped, which is the case for values that were
    // parsed elsewhere.
    if (repeated_ != nullptr) {
      if (auto it = repeated_->find(pointer_); it != repeated_->end()) {
        return base::fail("duplicate field `" + it->second + "`");
      }
    }
    return {};
  }

  // The member, or null when it is missing.
  const Json* find(const char* name) const {
    auto it = value_.find(name);
    return it == value_.end() ? nullptr : &*it;
  }

  // Only absence counts as missing. A member that is present as null passes here and then fails
  // the caller's type check.
  base::Result<const Json*> required(const char* name) const {
    const Json* v = find(name);
    if (v == nullptr) return base::fail(std::string("missing field `") + name + "`");
    return v;
  }

  // Builds the shared type error. For {"ok":1} read as a Response it gives "invalid type for field
  // `ok`: integer `1`, expected a boolean".
  static base::Error wrong(const char* name, const Json& v, const char* expected) {
    return base::Error(std::string("invalid type for field `") + name + "`: " + describe(v) +
                       ", expected " + expected);
  }

  base::Result<std::string> text(const char* name) const {
    auto v = required(name);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_string()) return std::unexpected(wrong(name, **v, "a string"));
    return (*v)->get<std::string>();
  }

  // Absent and null both give an empty optional, but any other non-string is an error and is not
  // treated as absent.
  base::Result<std::optional<std::string>> optional_text(const char* name) const {
    const Json* v = find(name);
    if (v == nullptr || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return std::unexpected(wrong(name, *v, "a string"));
    return std::optional<std::string>(v->get<std::string>());
  }

  base::Result<bool> boolean(const char* name) const {
    auto v = required(name);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_boolean()) return std::unexpected(wrong(name, **v, "a boolean"));
    return (*v)->get<bool>();
  }

  base::Result<std::uint32_t> u32(const char* name) const {
    auto v = required(name);
    if (!v) return std::unexpected(v.error());
    auto n = base::json_u32(**v);
    // A value json_u32 refuses is reported as a type error that quotes it, instead of being
    // converted or clamped.
    if (!n) return std::unexpected(wrong(name, **v, "u32"));
    return *n;
  }

  // An optional free value: a missing member and JSON null are both absent.
  std::optional<Json> optional_value(const char* name) const {
    const Json* v = find(name);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return *v;
  }

  const std::map<std::string, std::string>* repeated() const { return repeated_; }

 private:
  // Held by reference, and find() returns pointers into it, so the parsed document must outlive
  // both the reader and those pointers.
  const Json& value_;
  const char* record_;
  std::string pointer_;
  const std::map<std::string, std::string>* repeated_;
};

// Evaluates the expression once, returns its error from the enclosing function, or moves its value
// into the target. The do/while makes it a single statement, so it can stand in an unbraced
// branch. The enclosing function must return a type that can be built from std::unexpected of the
// same error.
#define TRY_ASSIGN(target, expr)                         \
  do {                                                   \
    auto result_ = (expr);                               \
    if (!result_) return std::unexpected(result_.error()); \
    target = std::move(*result_);                        \
  } while (0)

base::Result<ClientIdentity> client_from(const Json& value, const std::string& pointer,
                                         const std::map<std::string, std::string>* repeated) {
  RecordReader r(value, "ClientIdentity", pointer, repeated);
  if (auto st = r.check(); !st) return std::unexpected(st.error());
  ClientIdentity c;
  TRY_ASSIGN(c.id, r.text("id"));
  TRY_ASSIGN(c.version, r.optional_text("version"));
  TRY_ASSIGN(c.label, r.optional_text("label"));
  return c;
}

base::Result<ResponseError> error_from(const Json& value, const std::string& pointer,
                                       const std::map<std::string, std::string>* repeated) {
  RecordReader r(value, "ResponseError", pointer, repeated);
  if (auto st = r.check(); !st) return std::unexpected(st.error());
  ResponseError e;
  TRY_ASSIGN(e.code, r.text("code"));
  TRY_ASSIGN(e.message, r.text("message"));
  e.details = r.optional_value("details");
  return e;
}

// The reader does not tie `ok` to the other members: a response with ok false and no error object
// is accepted, so callers must test the optional before using it.
base::Result<Response> response_from(const Json& value,
                                     const std::map<std::string, std::string>* repeated) {
  RecordReader r(value, "Response", "", repeated);
  if (auto st = r.check(); !st) return std::unexpected(st.error());
  Response resp;
  TRY_ASSIGN(resp.ok, r.boolean("ok"));
  resp.data = r.optional_value("data");
  // A null error is treated as absent; without this test error_from would refuse it as not being
  // an object.
  if (const Json* e = r.find("error"); e != nullptr && !e->is_null()) {
    TRY_ASSIGN(resp.error, error_from(*e, "/error", repeated));
  }
  return resp;
}

std::string read_failure_text(int errnum) { return base::os_error_text(errnum); }

// ---- Sockets -------------------------------------------------------------------------------

IoResult<void> set_timeout(int fd, int option, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) {
    return std::unexpected(io_error_from_errno(errno));
  }
  return {};
}

// send may accept only part of the bytes, so the loop drops what went out and continues with the
// rest. A failure can therefore leave the peer with part of a frame.
IoResult<void> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE would by
    // default end the process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_from_errno(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// After the answer is out: no more sending, and whatever the peer still sends is read and
// dropped for a short while, so closing does not turn into a reset that could overtake the
// answer on the peer's side.
void shutdown_and_drain(int fd) {
  constexpr auto kDrainTime = std::chrono::milliseconds(1000);
  // Caps the work a fast sender can cause within the time limit. The total is tested before each
  // read, so it may pass the cap by less than one buffer.
  constexpr std::size_t kDrainBytes = 1024 * 1024;
  ::shutdown(fd, SHUT_WR);
  // The deadline is fixed once, so a peer that keeps sending small pieces cannot extend the drain.
  const auto deadline = std::chrono::steady_clock::now() + kDrainTime;
  std::size_t drained = 0;
  char scratch[READ_BUFFER_SIZE];
  while (drained < kDrainBytes) {
    // Rounds down, so less than a millisecond left ends the drain. Stopping at 0 also keeps a
    // negative timeout, which would wait forever, away from poll.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    // poll can report a socket as readable when the read would still block; MSG_DONTWAIT keeps
    // such a case from waiting past the deadline.
    ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero means the peer has closed its side; other errors just end the drain, because the answer
    // has already been sent.
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
}

IoResult<void> write_frame_text(Socket handle, std::string text, AfterWrite after) {
  // The line feed ends the frame for the reader. JSON escapes line feeds inside strings, so
  // compact text holds no earlier one.
  text.push_back('\n');
  auto sent = send_all(handle.fd(), text);
  // Draining makes sense only after a complete send; after a failure the handle is closed at once
  // and the send error is returned.
  if (sent && after == AfterWrite::ShutdownAndDrain) shutdown_and_drain(handle.fd());
  handle.close();
  return sent;
}

template <class Record>
IoResult<Record> read_record_frame(Socket handle,
                                   base::Result<Record> (*reader)(std::string_view)) {
  // Passes no deadline, so waiting is limited only by a read timeout already set on the handle.
  auto text = read_frame_text(std::move(handle));
  if (!text) return std::unexpected(text.error());
  auto record = reader(*text);
  // Malformed JSON and a badly formed record both become InvalidData with os_error 0, which tells
  // them apart from errors of the system calls.
  if (!record) return std::unexpected(IoError{IoErrorKind::InvalidData, record.error().message, 0});
  return std::move(*record);
}

}  // namespace

// ---- Brand names ---------------------------------------------------------------------------

std::string brand_value(std::string_view compiled, std::string_view fallback) {
  // The trimmed view points into the compiled text and is copied into a string before returning.
  std::string_view trimmed = base::trim_unicode(compiled);
  return std::string(trimmed.empty() ? fallback : trimmed);
}

// There is no second product name, so the same constant serves as its own fallback.
std::string product_name() { return brand_value(kProductName, kProductName); }
std::string app_identifier() { return brand_value(kAppIdentifier, kAppIdentifierFallback); }
std::string cli_name() { return brand_value(kCliName, kCliNameFallback); }
std::string app_executable_stem() {
  return brand_value(kAppExecutableStem, kAppExecutableStemFallback);
}

std::string with_exe_suffix(std::string_view name) {
  std::string out(name);
  // The size test keeps the subtraction from wrapping on short names. The comparison is
  // case-sensitive: "a.exe" is unchanged, while "a.EXE" becomes "a.EXE.exe".
  if (name.size() >= 4 && name.substr(name.size() - 4) == EXE_SUFFIX) return out;
  return out + EXE_SUFFIX;
}

std::string platform_executable_name(std::string_view stem) {
#ifdef _WIN32
  return with_exe_suffix(stem);
#else
  return std::string(stem);
#endif
}

std::string cli_executable_name() { return platform_executable_name(cli_name()); }

// ---- Records -------------------------------------------------------------------------------

Response error_response(std::string code, std::string message) {
  Response r;
  r.ok = false;
  r.error = ResponseError{std::move(code), std::move(message), std::nullopt};
  return r;
}

// Discards the notes on repeated members, so duplicates are accepted here and the last one counts.
base::Result<Json> read_json_value(std::string_view text) {
  auto doc = read_document(text);
  if (!doc) return std::unexpected(doc.error());
  return std::move(doc->value);
}

base::Result<Request> read_request(std::string_view text) {
  auto doc = read_document(text);
  if (!doc) return std::unexpected(doc.error());
  RecordReader r(doc->value, "Request", "", &doc->repeated);
  if (auto st = r.check(); !st) return std::unexpected(st.error());
  Request req;
  TRY_ASSIGN(req.token, r.text("token"));
  TRY_ASSIGN(req.op, r.text("op"));
  // Taken as it is, with no type check. Unlike the optional members, an explicit null is copied,
  // which equals the default, so null and absent look the same to the caller.
  if (const Json* p = r.find("params")) req.params = *p;
  if (const Json* c = r.find("client"); c != nullptr && !c->is_null()) {
    // The pointer selects the duplicates noted inside the client object; those of the root were
    // already checked above.
    TRY_ASSIGN(req.client, client_from(*c, "/client", &doc->repeated));
  }
  return req;
}

base::Result<Response> read_response(std::string_view text) {
  auto doc = read_document(text);
  if (!doc) return std::unexpected(doc.error());
  return response_from(doc->value, &doc->repeated);
}

base::Result<Handshake> read_handshake(std::string_view text) {
  auto doc = read_document(text);
  if (!doc) return std::unexpected(doc.error());
  RecordReader r(doc->value, "Handshake", "", &doc->repeated);
  if (auto st = r.check(); !st) return std::unexpected(st.error());
  Handshake h;
  TRY_ASSIGN(h.version, r.u32("version"));
  TRY_ASSIGN(h.socket, r.text("socket"));
  TRY_ASSIGN(h.token, r.text("token"));
  TRY_ASSIGN(h.pid, r.u32("pid"));
  return h;
}

// The null map turns off the duplicate check, since a parsed value no longer shows that a name was
// repeated.
base::Result<Response> response_from_json(const Json& value) { return response_from(value, nullptr); }

// The argument pointer is null when the key was not given at all. Both failures carry the same
// prefix, followed by the specific reason.
base::Result<Response> deserialize_response(const Json* argument) {
  const std::string prefix = "invalid argument \"response\" of command cli_control_respond: ";
  if (argument == nullptr) return base::fail(prefix + "missing required key response");
  auto r = response_from_json(*argument);
  if (!r) return base::fail(prefix + r.error().message);
  return r;
}

#undef TRY_ASSIGN

// ---- JSON writing --------------------------------------------------------------------------

std::string json_string(std::string_view text) { return base::json_compact(Json(std::string(text))); }

// Built by hand because a Json object would sort its members by name. An optional holding an empty
// string is still written, as "".
std::string write_client_identity(const ClientIdentity& client) {
  std::string out = "{\"id\":" + json_string(client.id);
  if (client.version) out += ",\"version\":" + json_string(*client.version);
  if (client.label) out += ",\"label\":" + json_string(*client.label);
  out += "}";
  return out;
}

std::string write_request(const Request& request) {
  std::string out;
  out.reserve(128);
  out += "{\"token\":" + json_string(request.token);
  out += ",\"op\":" + json_string(request.op);
  // Always written, as null when there are no parameters; read_request turns that back into the
  // same null value.
  out += ",\"params\":" + base::json_compact(request.params);
  if (request.client) out += ",\"client\":" + write_client_identity(*request.client);
  out += "}";
  return out;
}

// Writes whatever is set without checking that data and error exclude each other, so the caller
// decides which members appear.
std::string write_response(const Response& response) {
  std::string out = response.ok ? "{\"ok\":true" : "{\"ok\":false";
  if (response.data) out += ",\"data\":" + base::json_compact(*response.data);
  if (response.error) {
    const ResponseError& e = *response.error;
    out += ",\"error\":{\"code\":" + json_string(e.code) + ",\"message\":" + json_string(e.message);
    if (e.details) out += ",\"details\":" + base::json_compact(*e.details);
    out += "}";
  }
  out += "}";
  return out;
}

// The version and pid are written as bare numbers because read_handshake reads them with u32 and
// refuses quoted ones.
std::string handshake_text(const Handshake& h) {
  return "{\n  \"version\": " + std::to_string(h.version) + ",\n  \"socket\": " +
         json_string(h.socket) + ",\n  \"token\": " + json_string(h.token) +
         ",\n  \"pid\": " + std::to_string(h.pid) + "\n}";
}

Json response_error_to_json(const ResponseError& error) {
  Json e = Json::object();
  e["code"] = error.code;
  e["message"] = error.message;
  if (error.details) e["details"] = *error.details;
  return e;
}

Json response_to_json(const Response& response) {
  Json out = Json::object();
  out["ok"] = response.ok;
  if (response.data) out["data"] = *response.data;
  if (response.error) out["error"] = response_error_to_json(*response.error);
  return out;
}

// ---- The handshake file --------------------------------------------------------------------

std::optional<std::filesystem::path> handshake_dir() {
  auto roaming = base::roaming_data_dir();
  if (!roaming) return std::nullopt;
  return *roaming / app_identifier();
}

std::optional<std::filesystem::path> handshake_file_path() {
  auto dir = handshake_dir();
  if (!dir) return std::nullopt;
  return *dir / HANDSHAKE_FILE_NAME;
}

std::string not_published_text() {
  return product_name() +
         " has not published its control handshake. Is the app still starting, or did it just "
         "quit? Try again once it is running.";
}

// The record is read in full before the version is compared, so a handshake of another version
// that lacks a required member is reported as unreadable, not as a version mismatch.
base::Result<Handshake> parse_handshake_text(std::string_view text, HandshakeWording wording) {
  auto h = read_handshake(text);
  if (!h) {
    return base::fail((wording == HandshakeWording::Mcp ? "unreadable handshake: "
                                                        : "the handshake file is unreadable: ") +
                      h.error().message);
  }
  // Needs exact equality, so older and newer versions are both refused. With 2 in the file and 3
  // here, the command-line text says the app speaks protocol 2 but this CLI speaks 3.
  if (h->version != CONTROL_PROTOCOL_VERSION) {
    const std::string theirs = std::to_string(h->version);
    const std::string ours = std::to_string(CONTROL_PROTOCOL_VERSION);
    if (wording == HandshakeWording::Mcp) {
      return base::fail("the app speaks control protocol " + theirs + " but this build speaks " + ours);
    }
    return base::fail("the app speaks protocol " + theirs + " but this CLI speaks " + ours +
                      ". Rebuild them together.");
  }
  return h;
}

base::Result<Handshake> load_handshake_file(HandshakeWording wording, bool* not_found) {
  // Cleared first, so a caller reusing the flag never sees the result of an earlier call.
  if (not_found != nullptr) *not_found = false;
  auto path = handshake_file_path();
  if (!path) return base::fail("no home directory");
  // A path may hold bytes that are not UTF-8; the lossy copy is for messages only, and the file is
  // opened by its real path.
  const std::string shown = base::utf8_lossy(path->string());
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // errno is saved at once, because building the message may make calls that change it.
    int err = errno;
    // A missing file and a parent that is not a directory both count as not published, and they
    // are the only failures that set the flag.
    if (err == ENOENT || err == ENOTDIR) {
      if (not_found != nullptr) *not_found = true;
      return base::fail(not_published_text(), err);
    }
    return base::fail("could not read " + shown + ": " + read_failure_text(err), err);
  }
  std::string text;
  char buf[READ_BUFFER_SIZE];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which can overwrite errno.
      int err = errno;
      ::close(fd);
      return base::fail("could not read " + shown + ": " + read_failure_text(err), err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked on the whole text, since a character may be split between two reads.
  if (!base::utf8_valid(text)) {
    return base::fail("could not read " + shown + ": stream did not contain valid UTF-8");
  }
  return parse_handshake_text(text, wording);
}

// ---- I/O errors and connections ------------------------------------------------------------

IoError io_error_from_errno(int errnum) {
  IoErrorKind kind = IoErrorKind::Other;
  switch (errnum) {
    // A blocking socket whose read or write timeout runs out reports EAGAIN, so those timeouts
    // arrive as WouldBlock; a connect that gives up arrives as TimedOut.
    case EAGAIN: kind = IoErrorKind::WouldBlock; break;
    case ETIMEDOUT: kind = IoErrorKind::TimedOut; break;
    case ECONNREFUSED: kind = IoErrorKind::ConnectionRefused; break;
    case ENOENT:
    case ENOTDIR: kind = IoErrorKind::NotFound; break;
    case EINVAL: kind = IoErrorKind::InvalidInput; break;
    default: break;
  }
  return IoError{kind, base::os_error_text(errnum), errnum};
}

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this test a self-move would close the descriptor and leave the object empty.
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

// Hands the descriptor to the caller, who must then close it; this object is left empty, so its
// destructor does nothing.
int Socket::release() { return std::exchange(fd_, -1); }

void Socket::close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting makes a second close harmless. Otherwise the destructor could close an unrelated
  // descriptor that had been given the same number.
  fd_ = -1;
}

IoResult<Socket> Socket::duplicate() const {
  // Both descriptors refer to one socket: the connection stays open until both are closed, while
  // timeouts and a shutdown made through one affect the other.
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(io_error_from_errno(errno));
  return Socket(fd);
}

IoResult<void> Socket::set_read_timeout(std::chrono::milliseconds limit) const {
  return set_timeout(fd_, SO_RCVTIMEO, limit);
}

IoResult<void> Socket::set_write_timeout(std::chrono::milliseconds limit) const {
  return set_timeout(fd_, SO_SNDTIMEO, limit);
}

IoResult<SocketAddress> parse_control_socket(std::string_view text) {
  auto unreachable = [&] {
    return std::unexpected(IoError{IoErrorKind::InvalidInput,
                                   "\u201c" + std::string(text) +
                                       "\u201d is not an address this build can reach",
                                   0});
  };
  // Searches from the right because an IPv6 address has colons of its own: "[::1]:5000" splits
  // into "[::1]" and "5000".
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return unreachable();
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  // At most five digits keeps the sum at 99999 or less, so it cannot overflow; "70000" gets
  // through the loop and is refused by the range test after it.
  if (port_text.empty() || port_text.size() > 5) return unreachable();
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return unreachable();
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return unreachable();

  SocketAddress out;
  bool loopback = false;
  if (!host.empty() && host.front() == '[') {
    // The shortest form has one character between the brackets, and the length test also keeps
    // size() - 2 from wrapping.
    if (host.size() < 3 || host.back() != ']') return unreachable();
    // Copied because inet_pton needs a terminated string and the view is not terminated at the
    // bracket.
    std::string inner(host.substr(1, host.size() - 2));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, inner.c_str(), &a.sin6_addr) != 1) return unreachable();
    loopback = IN6_IS_ADDR_LOOPBACK(&a.sin6_addr);
    std::memcpy(&out.storage, &a, sizeof a);
    out.length = sizeof a;
  } else {
    std::string inner(host);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, inner.c_str(), &a.sin_addr) != 1) return unreachable();
    loopback = (ntohl(a.sin_addr.s_addr) >> 24) == 127;
    std::memcpy(&out.storage, &a, sizeof a);
    out.length = sizeof a;
  }
  if (!loopback) {
    return std::unexpected(
        IoError{IoErrorKind::InvalidInput, "the control channel only talks to this machine", 0});
  }
  return out;
}

IoResult<Socket> connect_control_socket(std::string_view socket_text,
                                        std::chrono::milliseconds limit) {
  auto address = parse_control_socket(socket_text);
  if (!address) return std::unexpected(address.error());
  // Non-blocking, so that connect returns at once and the wait can be limited by poll. The Socket
  // owner closes the descriptor on each early return below.
  Socket sock(::socket(address->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock.valid()) return std::unexpected(io_error_from_errno(errno));
  int rc = ::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&address->storage), address->length);
  // An interrupted connect carries on in the background just like one in progress, so both go on
  // to the wait; calling connect again would be wrong.
  if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
    return std::unexpected(io_error_from_errno(errno));
  }
  if (rc != 0) {
    // An absolute deadline keeps interrupted polls from restarting the full limit. A limit of 0
    // still succeeds if connect finished at once, because this branch is then skipped.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(io_error_from_errno(ETIMEDOUT));
      pollfd p{sock.fd(), POLLOUT, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return std::unexpected(io_error_from_errno(errno));
      // Goes back to the top, where the time left is measured again and the timeout has its single
      // exit.
      if (ready == 0) continue;
      int err = 0;
      socklen_t len = sizeof err;
      // Writable only means the attempt has finished; SO_ERROR tells whether it succeeded or, for
      // instance, was refused.
      if (::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) return std::unexpected(io_error_from_errno(err));
      break;
    }
  }
  int flags = ::fcntl(sock.fd(), F_GETFL);
  // send_all and read_frame_text need a blocking socket: left non-blocking, recv would fail with
  // EAGAIN whenever the answer had not yet arrived. No read or write timeout is set here; that is
  // left to the caller.
  if (flags < 0 || ::fcntl(sock.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(io_error_from_errno(errno));
  }
  return sock;
}

// ---- Frames --------------------------------------------------------------------------------

IoResult<std::string> read_frame_text(Socket handle,
                                      std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::string collected;
  std::size_t taken = 0;
  char buf[READ_BUFFER_SIZE];
  bool line_end = false;
  // Reaching the limit without a line feed ends the loop without an error, and the text collected
  // so far is returned.
  while (!line_end && taken < FRAME_READ_LIMIT) {
    if (deadline) {
      // Rounds up, so a remaining 0.3 ms becomes 1 ms; rounding down would give up slightly before
      // the deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      // Uses EAGAIN so that callers see the same error as when the socket's own read timeout runs
      // out.
      if (left.count() <= 0) return std::unexpected(io_error_from_errno(EAGAIN));
      pollfd p{handle.fd(), POLLIN, 0};
      // Waits in slices of at most 60 seconds, so a distant deadline still fits poll's int
      // argument; after an empty slice the loop measures again.
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return std::unexpected(io_error_from_errno(errno));
      if (ready == 0) continue;
    }
    // Shrinks the last read so that the total never passes the limit.
    const std::size_t want = std::min(sizeof buf, FRAME_READ_LIMIT - taken);
    ssize_t n = ::recv(handle.fd(), buf, want, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_from_errno(errno));
    }
    // The end of the stream also ends a frame, so a final line feed is not required.
    if (n == 0) break;
    taken += static_cast<std::size_t>(n);
    std::string_view got(buf, static_cast<std::size_t>(n));
    if (auto lf = got.find('\n'); lf != std::string_view::npos) {
      // Whatever arrived behind the line feed is dropped, as a connection carries one frame in
      // each direction.
      got = got.substr(0, lf + 1);
      line_end = true;
    }
    collected.append(got);
  }
  // Closes this handle only; a duplicate made earlier keeps the connection open for the answer.
  handle.close();
  if (!base::utf8_valid(collected)) {
    return std::unexpected(
        IoError{IoErrorKind::InvalidData, "stream did not contain valid UTF-8", 0});
  }
  // Only a stream with no bytes at all counts as empty; a lone line feed is returned and left for
  // the parser to refuse.
  if (collected.empty()) {
    return std::unexpected(
        IoError{IoErrorKind::UnexpectedEof, "connection closed before a frame arrived", 0});
  }
  return collected;
}

IoResult<Request> read_request_frame(Socket handle) {
  return read_record_frame<Request>(std::move(handle), &read_request);
}

IoResult<Response> read_response_frame(Socket handle) {
  return read_record_frame<Response>(std::move(handle), &read_response);
}

// The record becomes text before anything is sent, and the handle is closed whether or not the
// send succeeds.
IoResult<void> write_frame(Socket handle, const Request& request, AfterWrite after) {
  return write_frame_text(std::move(handle), write_request(request), after);
}

IoResult<void> write_frame(Socket handle, const Response& response, AfterWrite after) {
  return write_frame_text(std::move(handle), write_response(response), after);
}

}  // namespace cli_protocol
