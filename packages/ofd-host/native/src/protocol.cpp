/*
 * Splits a descriptor's bytes into request lines and maps JSON to requests and replies. Bytes read
 * past one line feed wait in the reader's buffer for the next call, so a single LineReader has to
 * serve the whole stream.
 */
#include "packages/ofd-host/native/src/protocol.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace ofd {

ServiceRequest read_service_request(const base::Json& value) {
  ServiceRequest request;
  // Not an error: an array or a number yields a null id and an empty method.
  if (!value.is_object()) return request;
  if (auto it = value.find("id"); it != value.end()) request.id = *it;
  if (auto it = value.find("method"); it != value.end() && it->is_string()) {
    request.method = it->get<std::string>();
  }
  if (auto it = value.find("params"); it != value.end()) request.params = *it;
  return request;
}

bool is_long_request(std::string_view method) {
  return method == "upload.accept" || method == "signature.verify" || method == "media.prepare" ||
         method == "print.submit";
}

std::string write_service_reply(const base::Json& id, const base::Result<base::Json>& outcome) {
  base::Json reply = base::Json::object();
  reply["id"] = id;
  if (outcome) {
    reply["result"] = *outcome;
  } else {
    reply["error"] = outcome.error().message;
  }
  std::string line = base::json_compact(reply);
  line.push_back('\n');
  return line;
}

LineReader::Outcome LineReader::next() {
  Outcome out;
  for (;;) {
    // Take what the buffer holds, up to and including a line feed.
    if (start_ < end_) {
      const char* begin = buffer_.data() + start_;
      const char* stop = buffer_.data() + end_;
      const char* feed = std::find(begin, stop, '\n');
      const bool found = feed != stop;
      const char* take_end = found ? feed + 1 : stop;
      // Never hold more than one byte past the limit.
      const std::size_t room = limit_ + 1 - out.line.size();
      const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(take_end - begin), room);
      out.line.append(begin, take);
      start_ += take;
      // With a limit of 100, a line of 100 bytes including its feed passes, while a 101st byte
      // ends it here even if that byte is the feed. What follows stays unconsumed, so another call
      // would resume from there.
      if (out.line.size() > limit_) {
        out.status = Status::TooLarge;
        return out;
      }
      if (found && take == static_cast<std::size_t>(take_end - begin)) {
        out.status = Status::Line;
        return out;
      }
    }
    // Everything buffered is already in the line, so the read may overwrite it.
    start_ = end_ = 0;
    ssize_t n;
    do {
      n = ::read(fd_, buffer_.data(), buffer_.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      out.status = Status::Error;
      out.error = base::os_error_text(errno);
      return out;
    }
    if (n == 0) {
      // An unterminated last line is still served; the following call gathers nothing and reports
      // End.
      out.status = out.line.empty() ? Status::End : Status::Line;
      return out;
    }
    end_ = static_cast<std::size_t>(n);
  }
}

}  // namespace ofd
