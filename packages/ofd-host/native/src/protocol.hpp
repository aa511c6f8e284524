#pragma once
// The document-service line protocol: one JSON request per line on standard input, one compact
// JSON reply per line on standard output, members in ascending byte order of their names.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace ofd {

inline constexpr std::size_t kRequestLineLimit = 2097152;  // the line feed included
inline constexpr std::size_t kInputBufferSize = 8192;
inline constexpr const char* kVersionLine = "tarnwell-ofd-service 0.1.0\n";
inline constexpr const char* kFatalPrefix = "tarnwell-ofd-service: ";
inline constexpr const char* kBusyText = "文档服务繁忙，请稍后重试";
inline constexpr const char* kMalformedText = "Document service rejected malformed input";
inline constexpr std::size_t kMaxLongRequests = 4;

// One request: "id" (null when absent), "method" (empty unless a string), "params" (null when
// absent). A value that is not an object reads as an object without members.
struct ServiceRequest {
  base::Json id;
  std::string method;
  base::Json params;
};

ServiceRequest read_service_request(const base::Json& value);

// "upload.accept", "signature.verify", "media.prepare" and "print.submit".
bool is_long_request(std::string_view method);

// The reply line, line feed included: {"id","result"} or {"error","id"}.
std::string write_service_reply(const base::Json& id, const base::Result<base::Json>& outcome);

// Reads lines from a descriptor through a buffer of 8,192 bytes, taking at most one byte more
// than the limit for one line.
class LineReader {
 public:
  explicit LineReader(int fd, std::size_t limit = kRequestLineLimit) : fd_(fd), limit_(limit) {}

  enum class Status { Line, End, TooLarge, Error };
  struct Outcome {
    Status status = Status::End;
    std::string line;   // Line: the bytes, line feed included when there was one
    std::string error;  // Error: the OS text
  };

  Outcome next();

 private:
  int fd_;
  std::size_t limit_;
  std::vector<char> buffer_ = std::vector<char>(kInputBufferSize);
  std::size_t start_ = 0, end_ = 0;
};

}  // namespace ofd
