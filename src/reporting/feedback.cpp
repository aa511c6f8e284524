/*
 * Checks and sends three kinds of report as JSON over HTTPS: activity, feedback and error logs. A
 * command's JSON argument is first turned into a plain input record. The report functions then
 * check the endpoint and build a body on top of the client identity, and only then is the blocking
 * exchange handed to the runtime. That exchange goes through post_to_collector, which returns just
 * those replies whose "ok" is true; the send functions then look for their own receipt in it.
 * Failures come back as fixed texts in a Result. The only state kept between calls is the
 * error-log limiter, which is asked after validation and before sending.
 */
#include "src/reporting/feedback.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "base/http_client.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"
#include "framework/args.hpp"

namespace feedback {

using base::Json;

namespace {

// ---- Reading the inputs -------------------------------------------------------------------

std::string one_of(std::span<const std::string_view> names) {
  // The wording depends on the count: two names give "`clientId` or `locale`", while six give "one
  // of `title`, `description`, ..." with commas throughout.
  auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

// A record of text members, read from an object by name or from an array in field order. The
// first `required` fields must be present; the others read as empty text when absent.
base::Result<std::vector<std::string>> read_text_record(const Json& value, std::string_view record,
                                                        std::span<const std::string_view> fields,
                                                        std::size_t required) {
  // Slot i belongs to fields[i] in both input forms. The readers below move the texts out by
  // index, so the order of their field tables must match the order of the struct members they
  // fill.
  std::vector<std::string> out(fields.size());
  auto text_of = [](const Json& member, std::string& into) -> base::Status {
    if (!member.is_string()) return base::fail(framework::args::invalid_type_text(member, "a string"));
    into = member.get<std::string>();
    return {};
  };
  if (value.is_object()) {
    // Presence is tracked apart from the text, because a member that is present but empty is valid
    // and would otherwise look the same as a missing one.
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, member] : value.items()) {
      auto it = std::find(fields.begin(), fields.end(), key);
      // Names are compared exactly and before the value is looked at, so "Title" is refused as
      // unknown whatever it holds.
      if (it == fields.end()) return base::fail("unknown field `" + key + "`, expected " + one_of(fields));
      const auto i = static_cast<std::size_t>(it - fields.begin());
      if (auto read = text_of(member, out[i]); !read) return std::unexpected(read.error());
      seen[i] = true;
    }
    // Walks the fields in declared order, so an empty object is reported by its first required
    // field, whatever else is missing.
    for (std::size_t i = 0; i < required; ++i) {
      if (!seen[i]) return base::fail("missing field `" + std::string(fields[i]) + "`");
    }
    return out;
  }
  if (value.is_array()) {
    const std::size_t n = value.size();
    // Types are checked before the length: a lone number given for a two-field record fails as
    // "invalid type", a lone text as "invalid length 1". The min keeps a longer array from writing
    // past the end of out.
    for (std::size_t i = 0; i < std::min(n, fields.size()); ++i) {
      if (auto read = text_of(value[i], out[i]); !read) return std::unexpected(read.error());
    }
    // The text names the full number of fields, not the required number: three elements for
    // feedback give "expected struct FeedbackInput with 6 elements", although four are enough.
    if (n < required) {
      return base::fail("invalid length " + std::to_string(n) + ", expected " + std::string(record) + " with " +
                        std::to_string(fields.size()) + " elements");
    }
    if (n > fields.size()) {
      return base::fail("invalid length " + std::to_string(n) + ", expected fewer elements in array");
    }
    return out;
  }
  return base::fail(framework::args::invalid_type_text(value, record));
}

// ---- Texts --------------------------------------------------------------------------------

bool ascii_id_byte(char c) {
  // Plain ranges keep the test independent of the C locale and well defined for negative char
  // values. Each byte of a non-ASCII character falls outside them, so "é" fails.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx). A three-byte CJK
// character counts once, and so does a four-byte emoji, which base::utf16_length counts as two.
std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The words of a text split at runs of Unicode white space.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // utf8_next moves pos past the code point it decodes, so the start is kept to copy the
    // original bytes from start up to pos.
    const std::size_t start = pos;
    auto cp = base::utf8_next(text, pos);
    if (!cp) {
      // Not UTF-8: the byte is kept as part of a word.
      current.push_back(text[pos++]);
      continue;
    }
    if (base::is_unicode_white_space(*cp)) {
      // The emptiness test makes a run of white space, or white space at the front, produce no
      // empty words. The clear is needed because a moved-from string has an unspecified value.
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text.substr(start, pos - start));
    }
  }
  // A text that does not end in white space still has its last word pending here.
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// "major.minor.build" from the leading digits of a release text ("6.1.0-18-amd64" gives
// "6.1.0"; missing parts are 0); none when it does not begin with a number.
std::optional<std::string> leading_version(std::string_view release) {
  // Starts as zeros, so the parts never reached stay 0: "5.10" becomes 5, 10, 0 and is written as
  // "5.10.0".
  std::array<unsigned long, 3> parts{};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      if (pos >= release.size() || release[pos] != '.') break;
      ++pos;
    }
    const char* begin = release.data() + pos;
    // from_chars stops at the first non-digit and takes no leading space or sign. A number too
    // large for unsigned long is an error too and is treated like missing digits.
    auto [end, ec] = std::from_chars(begin, release.data() + release.size(), parts[i]);
    // Only a failure in the first part means there is no version. Later the part keeps its 0, so
    // "6.x" gives "6.0.0".
    if (ec != std::errc()) {
      if (i == 0) return std::nullopt;
      break;
    }
    pos += static_cast<std::size_t>(end - begin);
  }
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

// The test of a collector address: https, a host, no user name, password or fragment.
bool plain_https(const base::Url& url) {
  // The fragment is tested for presence, not content, so an address that merely ends in "#" is
  // refused as well.
  return url.scheme == "https" && !url.host.empty() && url.user.empty() && url.password.empty() && !url.fragment;
}

// The blocking work, with the text that answers when it does not finish normally.
template <class T, class Work>
base::Result<T> on_blocking_pool(framework::Runtime& runtime, std::string_view interrupted, Work work) {
  // There are two layers of result here: the outer one tells whether the work ran to its end, the
  // inner one is the work's own answer. Only an outer failure is replaced by the interrupted text.
  auto done = runtime.block_on(std::move(work));
  if (!done) return base::fail(std::string(interrupted));
  return std::move(*done);
}

}  // namespace

// ---- Collector client and client identity -------------------------------------------------

base::Result<std::string> check_collector_endpoint(std::optional<std::string_view> endpoint) {
  if (!endpoint) return base::fail("Missing collector endpoint");
  auto url = base::parse_url(*endpoint);
  if (!url) return base::fail("Invalid collector endpoint");
  if (!plain_https(*url)) return base::fail("Collector requires an HTTPS endpoint");
  return std::string(*endpoint);
}

// The path is simply appended to the origin before the check. An origin ending in "/#" would
// therefore turn the path into a fragment, and plain_https refuses that. Both endpoints must pass
// even though each caller uses one of them.
base::Result<CollectorEndpoints> collector_endpoint(const CollectorSettings& settings) {
  auto feedback = check_collector_endpoint(settings.origin + std::string(kFeedbackPath));
  if (!feedback) return std::unexpected(feedback.error());
  auto logs = check_collector_endpoint(settings.origin + std::string(kLogsPath));
  if (!logs) return std::unexpected(logs.error());
  return CollectorEndpoints{std::move(*feedback), std::move(*logs)};
}

OsVersionInfo query_os_version() {
  OsVersionInfo info;
  struct utsname name {};
  // When uname fails the version stays unset, and describe_os_version then gives "Linux Unknown",
  // so a report can still be built.
  if (::uname(&name) != 0) {
    info.type = "Linux";
    return info;
  }
  return os_version_from_uname(name.sysname, name.release);
}

// Copies both texts into strings, since query_os_version passes views of a local utsname that is
// gone once it returns.
OsVersionInfo os_version_from_uname(std::string_view sysname, std::string_view release) {
  return OsVersionInfo{std::string(sysname), leading_version(release), std::nullopt};
}

std::string describe_os_version(const OsVersionInfo& info) {
  // The edition counts only for the type "Windows"; for other types it is ignored. "Windows 11
  // Pro" gives "Windows 11".
  if (info.type == "Windows" && info.edition) {
    std::vector<std::string> w = words(*info.edition);
    // An edition made only of white space gives an empty text here and does not fall back to type
    // and version.
    if (w.empty()) return "";
    if (w.size() == 1) return w[0];
    return w[0] + " " + w[1];
  }
  return info.type + " " + info.version.value_or("Unknown");
}

base::Result<Json> build_client_identity(std::string_view client_id, std::string_view locale,
                                         std::string_view version) {
  // The length is in bytes, but since ascii_id_byte must hold for all of them it is also the
  // number of characters. Both 20 and 80 are allowed.
  const bool id_ok = client_id.size() >= 20 && client_id.size() <= 80 &&
                     std::all_of(client_id.begin(), client_id.end(), ascii_id_byte);
  // The locale is measured in UTF-16 units: 20 emoji make 40 and pass, 21 make 42 and fail. An
  // empty locale is accepted, and the version is not checked at all.
  if (!id_ok || base::utf16_length(locale) > 40) return base::fail("Invalid anonymous client identity");
  Json identity = Json::object();
  identity["client_id"] = std::string(client_id);
  identity["locale"] = std::string(locale);
  identity["version"] = std::string(version);
  identity["platform"] = std::string(kPlatform);
  identity["arch"] = std::string(kArch);
  identity["os_version"] = describe_os_version(query_os_version());
  return identity;
}

base::Result<Json> post_to_collector(const std::string& endpoint, Json body, const CollectorSettings& settings) {
  base::http::Options options;
  options.ca_file = settings.ca_file;
  // A redirect is not followed but ends as a status error, so the report is not posted again to
  // some other address.
  options.redirects = base::http::Redirects::None;
  options.max_response_bytes = kMaxCollectorReplyBytes;
  options.connect_timeout = settings.connect_timeout;
  options.total_timeout = settings.total_timeout;
  auto client = base::http::Client::create(std::move(options));
  // Building the client can fail before anything is sent, for instance when the CA file does not
  // exist.
  if (!client) return base::fail("Could not initialize collector connection");

  base::http::Request request;
  request.method = "POST";
  request.url = endpoint;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = base::json_compact(body);
  body = Json();  // released here, before the exchange

  auto response = client->send(request);
  if (!response) {
    using base::http::ErrorKind;
    // Each kind of failure becomes a fixed text and the transport's own details are dropped. The
    // default covers refused connections, TLS failures and time limits that end before a reply
    // begins.
    switch (response.error().kind) {
      case ErrorKind::Status:
        return base::fail("Collector service unavailable");
      case ErrorKind::TooLarge:
        return base::fail("Collector response too large");
      case ErrorKind::Read:
        return base::fail("Could not read collector response");
      default:
        return base::fail("Collector request failed");
    }
  }
  // A member given twice keeps its last value, as JSON readers commonly do.
  base::JsonReadLimits limits;
  limits.keep_last_repeated = true;
  auto reply = base::json_read_strict(response->body, limits);
  // An empty body is not JSON, so even a 204 reply ends here as invalid.
  if (!reply) return base::fail("Invalid collector response");
  if (!reply->is_object()) return base::fail("Collector did not accept the request");
  auto ok = reply->find("ok");
  // Only the boolean true counts; 1 and "true" are refused. The type is tested first because
  // get<bool> on another type would throw.
  if (ok == reply->end() || !ok->is_boolean() || !ok->get<bool>()) {
    return base::fail("Collector did not accept the request");
  }
  // The whole object is handed back, because each send function reads a different receipt member
  // from it.
  return std::move(*reply);
}

// ---- Inputs -------------------------------------------------------------------------------

base::Result<ActivityInput> read_activity_input(const Json& value) {
  static constexpr std::array<std::string_view, 2> kFields = {"clientId", "locale"};
  auto texts = read_text_record(value, "struct ActivityInput", kFields, 2);
  if (!texts) return std::unexpected(texts.error());
  auto& t = *texts;
  return ActivityInput{std::move(t[0]), std::move(t[1])};
}

base::Result<FeedbackInput> read_feedback_input(const Json& value) {
  static constexpr std::array<std::string_view, 6> kFields = {"title", "description", "type",
                                                              "contact", "clientId", "locale"};
  // Only the first four are required. An absent "clientId" passes here as empty text and is
  // refused later, when build_client_identity finds it shorter than 20.
  auto texts = read_text_record(value, "struct FeedbackInput", kFields, 4);
  if (!texts) return std::unexpected(texts.error());
  auto& t = *texts;
  return FeedbackInput{std::move(t[0]), std::move(t[1]), std::move(t[2]),
                       std::move(t[3]), std::move(t[4]), std::move(t[5])};
}

base::Result<ErrorLogInput> read_error_log_input(const Json& value) {
  static constexpr std::array<std::string_view, 6> kFields = {"source", "message", "stack",
                                                              "occurredAt", "clientId", "locale"};
  auto texts = read_text_record(value, "struct ErrorLogInput", kFields, 4);
  if (!texts) return std::unexpected(texts.error());
  auto& t = *texts;
  return ErrorLogInput{std::move(t[0]), std::move(t[1]), std::move(t[2]),
                       std::move(t[3]), std::move(t[4]), std::move(t[5])};
}

// ---- Activity reports ---------------------------------------------------------------------

base::Result<std::string> report_activity(framework::Runtime& runtime, std::string_view version, ActivityInput input,
                                          const CollectorSettings& settings) {
  const std::string endpoint = settings.origin + std::string(kActivityPath);
  auto url = base::parse_url(endpoint);
  // Unlike collector_endpoint, this gives one text for an unparsable address and for one that is
  // not plain https.
  if (!url || !plain_https(*url)) return base::fail("Invalid activity endpoint");
  auto body = build_client_identity(input.client_id, input.locale, version);
  if (!body) return std::unexpected(body.error());
  // The closure owns its endpoint, body and settings, so it holds no reference to this call's
  // variables. It is mutable because the body is moved on into the request.
  return on_blocking_pool<std::string>(
      runtime, "Activity request interrupted",
      [endpoint, body = std::move(*body), settings]() mutable { return send_activity(endpoint, std::move(body), settings); });
}

base::Result<std::string> send_activity(const std::string& endpoint, Json body, const CollectorSettings& settings) {
  auto reply = post_to_collector(endpoint, std::move(body), settings);
  if (!reply) return std::unexpected(reply.error());
  auto day = reply->find("recorded_day");
  if (day == reply->end() || !day->is_string()) return base::fail("Missing activity receipt");
  const auto& text = day->get_ref<const std::string&>();
  // The size is in bytes and the content is not parsed as a date: "2024-05-06" passes, and so
  // would any other ten bytes.
  if (text.size() != 10) return base::fail("Invalid activity receipt");
  // The reference points into the local reply, so the text is copied out on return.
  return text;
}

// ---- Feedback -----------------------------------------------------------------------------

base::Result<std::string> submit_feedback(framework::Runtime& runtime, std::string_view version, FeedbackInput input,
                                          const CollectorSettings& settings) {
  // The endpoints come first, so a bad origin is reported even when the input is invalid too.
  auto endpoints = collector_endpoint(settings);
  if (!endpoints) return std::unexpected(endpoints.error());
  auto body = build_feedback(std::move(input), version);
  if (!body) return std::unexpected(body.error());
  return on_blocking_pool<std::string>(runtime, "Feedback request interrupted",
                                       [endpoint = std::move(endpoints->feedback), body = std::move(*body),
                                        settings]() mutable { return send_feedback(endpoint, std::move(body), settings); });
}

base::Result<Json> build_feedback(FeedbackInput input, std::string_view version) {
  // These are views into the strings of input, which must stay unchanged until the message and
  // contact have been copied into the body.
  const std::string_view title = base::trim_unicode(input.title);
  const std::string_view description = base::trim_unicode(input.description);
  const std::string_view contact = base::trim_unicode(input.contact);
  // Limits apply to the trimmed texts, in UTF-16 units: 100 emoji fill the title's 200. The
  // contact may be empty, the title and description may not.
  if (title.empty() || base::utf16_length(title) > 200 || description.empty() ||
      base::utf16_length(description) > 7700 || base::utf16_length(contact) > 200) {
    return base::fail("Invalid feedback input");
  }
  // This minimum counts code points instead: ten CJK characters pass, while five emoji, though ten
  // UTF-16 units, are too short.
  if (code_points(description) < 10) return base::fail("Feedback description is too short");
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kCategories = {{
      {"bug", "bug"},
      {"问题反馈", "bug"},
      {"suggestion", "suggestion"},
      {"功能建议", "suggestion"},
      {"question", "question"},
      {"other", "other"},
  }};
  // The type is compared untrimmed and with its case, so " bug" and "Bug" are both refused.
  auto category = std::find_if(kCategories.begin(), kCategories.end(),
                               [&](const auto& entry) { return entry.first == input.type; });
  if (category == kCategories.end()) return base::fail("Invalid feedback type");
  auto body = build_client_identity(input.client_id, input.locale, version);
  if (!body) return std::unexpected(body.error());
  (*body)["category"] = std::string(category->second);
  (*body)["message"] = std::string(title) + "\n\n" + std::string(description);
  (*body)["contact"] = std::string(contact);
  return body;
}

base::Result<std::string> send_feedback(const std::string& endpoint, Json body, const CollectorSettings& settings) {
  auto reply = post_to_collector(endpoint, std::move(body), settings);
  if (!reply) return std::unexpected(reply.error());
  return read_feedback_receipt(*reply);
}

base::Result<std::string> read_feedback_receipt(const Json& reply) {
  auto id = reply.find("feedback_id");
  if (id == reply.end() || !id->is_string()) return base::fail("Missing feedback receipt");
  const auto& text = id->get_ref<const std::string&>();
  // The size is in bytes and nothing is trimmed, so a receipt of blanks counts as a receipt. Empty
  // and overlong ids get the same text as a missing one.
  if (text.empty() || text.size() > 100) return base::fail("Missing feedback receipt");
  return text;
}

// ---- Error logs ---------------------------------------------------------------------------

base::Result<bool> ErrorLogLimit::admit() {
  // The lock is held until return, so pruning, counting and recording form one step. Otherwise two
  // threads could both see nine entries and both take the tenth slot.
  auto starts = starts_.lock();
  if (!starts) return base::fail("Log limiter unavailable");
  const Clock::time_point now = now_();
  std::erase_if(**starts, [now](Clock::time_point start) {
    // The age is cut to whole seconds before the comparison: 59.999 s counts as 59 and stays,
    // exactly 60 s is removed.
    return std::chrono::duration_cast<std::chrono::seconds>(now - start) >= kWindow;
  });
  // A refused attempt is not recorded, so repeated attempts do not lengthen the wait.
  if ((*starts)->size() >= kMaxUploads) return false;
  (*starts)->push_back(now);
  return true;
}

ErrorLogLimit& error_log_limit() {
  // A function-local static is initialised once even when several threads arrive together, so all
  // callers share the same window.
  static ErrorLogLimit limit;
  return limit;
}

base::Status upload_error_log(framework::Runtime& runtime, std::string_view version, ErrorLogInput input,
                              const CollectorSettings& settings, ErrorLogLimit& limit) {
  auto endpoints = collector_endpoint(settings);
  if (!endpoints) return std::unexpected(endpoints.error());
  auto body = build_error_log(std::move(input), version);
  if (!body) return std::unexpected(body.error());
  // The slot is taken only after endpoint and body have passed, so refused reports use none. It is
  // not given back when the upload then fails.
  auto admitted = limit.admit();
  if (!admitted) return std::unexpected(admitted.error());
  if (!*admitted) return {};  // dropped: no request, and the same answer as a sent report
  auto sent = runtime.block_on([endpoint = std::move(endpoints->logs), body = std::move(*body), settings]() mutable {
    return send_error_log(endpoint, std::move(body), settings);
  });
  // As in on_blocking_pool, this outer failure means the work did not finish; the exchange's own
  // outcome is returned below.
  if (!sent) return base::fail("Error log request interrupted");
  return *sent;
}

base::Result<Json> build_error_log(ErrorLogInput input, std::string_view version) {
  static constexpr std::array<std::string_view, 5> kSources = {"vue", "window", "promise", "startup", "operation"};
  // Nothing is trimmed here: a message of one blank is accepted, an empty one is not. The time is
  // limited in length only and may be any text.
  const bool fits = base::utf16_length(input.source) <= 50 && base::utf16_length(input.message) <= 2000 &&
                    base::utf16_length(input.stack) <= 8000 && base::utf16_length(input.occurred_at) <= 50;
  if (!fits || input.message.empty() ||
      std::find(kSources.begin(), kSources.end(), input.source) == kSources.end()) {
    return base::fail("Invalid error log");
  }
  auto body = build_client_identity(input.client_id, input.locale, version);
  if (!body) return std::unexpected(body.error());
  (*body)["level"] = "error";
  (*body)["message"] = std::move(input.message);
  (*body)["stack"] = std::move(input.stack);
  (*body)["context"] = Json{{"source", std::move(input.source)}, {"occurredAt", std::move(input.occurred_at)}};
  return body;
}

base::Status send_error_log(const std::string& endpoint, Json body, const CollectorSettings& settings) {
  auto reply = post_to_collector(endpoint, std::move(body), settings);
  if (!reply) return std::unexpected(reply.error());
  auto id = reply->find("id");
  // The type test comes first and turns away negative, fractional and text ids. It also refuses
  // 1.0, which JSON reads as a floating-point number, and 18446744073709551616, one more than 64
  // bits can hold.
  if (id == reply->end() || !id->is_number_unsigned() || id->get<std::uint64_t>() == 0) {
    return base::fail("Missing error log receipt");
  }
  return {};
}

}  // namespace feedback
