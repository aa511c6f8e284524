// profile-service-stub: a stand-in for tarnwell-ofd-service that speaks its line protocol and
// misbehaves on request, for the tests of the document service host. Methods:
//   "stub.reply"   {result} or {error}: answers with them
//   "stub.lines"   {lines}: writes each text as one line ("$ID" becomes the request id), nothing else
//   "stub.sized"   {size}: one reply line of exactly `size` bytes, its line feed included
//   "stub.hold"    never answers
//   "stub.held"    answers how many "stub.hold" requests it has read
//   "stub.exit"    ends the process at once
//   "stub.close-stdin"  closes its standard input, answers, and keeps running
//   "stub.linger"  answers; from now on the end of its input does not end it
//   "stub.busy"    {busy}: from now on uploads find the service busy (or no longer)
//   "stub.seen"    answers the methods it has read so far, in order ("stub." ones left out)
//   "upload.reserve"  {reservation} ("r1", "r2", ...), or the busy text while uploads find it busy
//   "upload.release"  {reservation}: {released} (whether it was one handed out and not used)
//   "upload.accept" {inputId, meta, reservation}: the upload file's size and mode, its id (the
//                  inputId) and the reservation, or {error} when meta.refuse; the busy text while
//                  uploads find it busy, unless it names a reservation
//   anything else: {argv, method, params, pid}
// Its environment can set it up before the first request: STUB_UPLOADS_BUSY=1 starts it busy,
// STUB_ACCEPT_DELAY_MS=N answers each "upload.accept" N ms late, and STUB_LOG=FILE appends each
// method it reads to FILE, one line each, as it reads it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"

namespace {

using base::Json;

void write_all(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::_Exit(3);
    }
    done += static_cast<std::size_t>(n);
  }
}

void reply(const Json& id, const Json& result) { write_all(base::json_compact(Json{{"id", id}, {"result", result}}) + "\n"); }
void fail(const Json& id, const std::string& error) {
  write_all(base::json_compact(Json{{"error", error}, {"id", id}}) + "\n");
}

std::string option(const std::vector<std::string>& args, const std::string& name) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) return args[i + 1];
  }
  return "";
}

}  // namespace

// The service's answer to a long request while its four places are taken.
constexpr const char* kBusy = "文档服务繁忙，请稍后重试";

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  bool linger = false;
  int held = 0;
  const char* env_busy = std::getenv("STUB_UPLOADS_BUSY");
  bool busy = env_busy != nullptr && std::string(env_busy) == "1";
  const char* env_delay = std::getenv("STUB_ACCEPT_DELAY_MS");
  const int accept_delay_ms = env_delay != nullptr ? std::atoi(env_delay) : 0;
  const char* log = std::getenv("STUB_LOG");
  Json seen = Json::array();
  std::set<std::string> reservations;
  int reserved = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    Json request = Json::parse(line, nullptr, false);
    if (!request.is_object()) return 2;
    const Json id = request.value("id", Json());
    const std::string method = request.value("method", std::string());
    const Json params = request.value("params", Json::object());
    if (!method.starts_with("stub.")) seen.push_back(method);
    if (log != nullptr) std::ofstream(log, std::ios::app) << method << std::endl;

    if (method == "stub.reply") {
      if (params.contains("error")) {
        fail(id, params["error"].get<std::string>());
      } else {
        reply(id, params.value("result", Json()));
      }
    } else if (method == "stub.lines") {
      for (const Json& text : params["lines"]) {
        std::string out = text.get<std::string>();
        for (std::size_t at; (at = out.find("$ID")) != std::string::npos;) out.replace(at, 3, id.dump());
        write_all(out + "\n");
      }
    } else if (method == "stub.sized") {
      const std::string head = "{\"id\":" + id.dump() + ",\"result\":\"";
      const std::string tail = "\"}\n";
      const std::size_t size = params["size"].get<std::size_t>();
      write_all(head + std::string(size - head.size() - tail.size(), 'x') + tail);
    } else if (method == "stub.hold") {
      ++held;
      continue;
    } else if (method == "stub.held") {
      reply(id, held);
    } else if (method == "stub.exit") {
      std::_Exit(0);
    } else if (method == "stub.close-stdin") {
      // Closed before the answer: the host's next write meets a pipe without a reader.
      ::close(STDIN_FILENO);
      reply(id, true);
      for (;;) ::pause();
    } else if (method == "stub.linger") {
      linger = true;
      reply(id, true);
    } else if (method == "stub.busy") {
      busy = params.value("busy", false);
      reply(id, busy);
    } else if (method == "stub.seen") {
      reply(id, seen);
    } else if (method == "upload.reserve") {
      if (busy) {
        fail(id, kBusy);
        continue;
      }
      const std::string token = "r" + std::to_string(++reserved);
      reservations.insert(token);
      reply(id, Json{{"reservation", token}});
    } else if (method == "upload.release") {
      reply(id, Json{{"released", reservations.erase(params.value("reservation", std::string())) == 1}});
    } else if (method == "upload.accept") {
      const Json reservation = params.value("reservation", Json());
      const bool placed = reservation.is_string() && reservations.erase(reservation.get<std::string>()) == 1;
      if (busy && !placed) {
        fail(id, kBusy);
        continue;
      }
      if (accept_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(accept_delay_ms));
      const Json meta = params.value("meta", Json());
      if (meta.is_object() && meta.value("refuse", false)) {
        fail(id, "stub refused the upload");
        continue;
      }
      const std::string path = option(args, "--input-dir") + "/" + params.value("inputId", std::string());
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) {
        fail(id, "no upload file");
        continue;
      }
      reply(id, Json{{"id", params["inputId"]}, {"inputId", params["inputId"]}, {"meta", meta}, {"mode", st.st_mode & 07777},
                     {"reservation", reservation}, {"size", st.st_size}});
    } else {
      reply(id, Json{{"argv", args}, {"method", method}, {"params", params}, {"pid", ::getpid()}});
    }
  }
  if (linger) ::sleep(60);
  return 0;
}
