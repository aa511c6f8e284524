// tarnwell-ofd-service: the process entry. Reads one JSON request per line on standard input,
// runs each on a thread of its own (at most four long ones at a time, places that the host can
// reserve ahead of an upload) and writes one reply line per request on standard output.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/process.hpp"
#include "packages/ofd-host/native/src/long_requests.hpp"
#include "packages/ofd-host/native/src/protocol.hpp"
#include "packages/ofd-host/native/src/service.hpp"

namespace ofd {

namespace {

// What every request thread shares with the main thread for the life of the process.
struct Shared {
  std::shared_ptr<DocumentService> service;
  std::timed_mutex output;
  LongRequests places;
};

// Writes all of the text to a descriptor; failures are ignored.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

[[noreturn]] void exit_now(Shared* shared, int code) {
  // Holding the output lock, no reply is half written when the process ends under the request
  // threads; standard output is written unbuffered, so nothing waits to be flushed. A reply
  // stuck on a reader that has gone away does not keep the process alive.
  if (shared != nullptr) (void)shared->output.try_lock_for(std::chrono::seconds(2));
  ::_exit(code);
}

[[noreturn]] void fatal(Shared* shared, const std::string& message) {
  write_all(STDERR_FILENO, std::string(kFatalPrefix) + message + "\n");
  exit_now(shared, 1);
}

void handle_request(const std::shared_ptr<Shared>& shared, const base::Json& request,
                    bool counted) {
  const ServiceRequest parsed = read_service_request(request);
  base::Result<base::Json> outcome = base::fail(kMalformedText);
  try {
    outcome = dispatch_method(*shared->service, parsed.method, parsed.params);
  } catch (...) {
    outcome = base::fail(kMalformedText);
  }
  std::string line;
  try {
    line = write_service_reply(parsed.id, outcome);
  } catch (...) {
    line = write_service_reply(parsed.id, base::fail(kMalformedText));
  }
  std::lock_guard<std::timed_mutex> hold(shared->output);
  if (!counted) {
    write_all(STDOUT_FILENO, line);
    return;
  }
  // A long request keeps its slot while its reply is written (a reader slow to take a large reply
  // holds the request up) and gives it back before the line feed that completes the reply: whoever
  // has the reply may send the next long request at once and finds the slot free.
  const std::string_view text(line);
  write_all(STDOUT_FILENO, text.substr(0, text.size() - 1));
  shared->places.give_back();
  write_all(STDOUT_FILENO, text.substr(text.size() - 1));
}

std::optional<std::string> option_value(const std::vector<std::string>& args,
                                        std::string_view name) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == name) {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

int service_main(const std::vector<std::string>& args) {
  base::ignore_sigpipe();
  if (args.empty()) fatal(nullptr, "Missing --state-dir");
  if (args.front() == "--version") {
    write_all(STDOUT_FILENO, kVersionLine);
    return 0;
  }
  const auto state = option_value(args, "--state-dir");
  if (!state) fatal(nullptr, "Missing --state-dir");
  const auto input = option_value(args, "--input-dir");
  if (!input) fatal(nullptr, "Missing --input-dir");
  std::filesystem::path resource;
  if (auto given = option_value(args, "--resource-dir")) {
    resource = *given;
  } else if (auto program = current_program_path(); program && program->has_parent_path()) {
    resource = program->parent_path();
  }

  auto created = create_document_service(*state, *input, resource);
  if (!created) fatal(nullptr, created.error().message);

  auto shared = std::make_shared<Shared>();
  shared->service = std::move(*created);

  LineReader reader(STDIN_FILENO);
  for (;;) {
    LineReader::Outcome next = reader.next();
    if (next.status == LineReader::Status::End) break;
    if (next.status != LineReader::Status::Line) {
      shutdown_service(*shared->service);
      fatal(shared.get(), next.status == LineReader::Status::TooLarge ? "RPC request is too large"
                                                                      : next.error);
    }
    // A request is one JSON value; a member given twice keeps its last value.
    base::JsonReadLimits limits;
    limits.keep_last_repeated = true;
    auto request = base::json_read_strict(next.line, limits);
    if (!request) {
      shutdown_service(*shared->service);
      fatal(shared.get(), request.error().message);
    }

    bool counted = false;
    std::string_view method;
    const base::Json* params = nullptr;
    if (request->is_object()) {
      auto it = request->find("method");
      if (it != request->end() && it->is_string()) method = it->get_ref<const std::string&>();
      if (auto p = request->find("params"); p != request->end()) params = &*p;
    }
    const base::Json no_params;
    if (is_place_method(method)) {
      const ServiceRequest head = read_service_request(*request);
      const base::Result<base::Json> answer =
          method == kReserveMethod ? shared->places.reserve() : shared->places.release(head.params);
      std::lock_guard<std::timed_mutex> hold(shared->output);
      write_all(STDOUT_FILENO, write_service_reply(head.id, answer));
      continue;
    }
    switch (shared->places.admit(method, params != nullptr ? *params : no_params)) {
      case LongRequests::Admission::Busy: {
        const ServiceRequest head = read_service_request(*request);
        std::lock_guard<std::timed_mutex> hold(shared->output);
        write_all(STDOUT_FILENO, write_service_reply(head.id, base::fail(kBusyText)));
        continue;
      }
      case LongRequests::Admission::Admitted:
        counted = true;
        break;
      case LongRequests::Admission::Short:
        break;
    }

    try {
      std::thread([shared, value = std::move(*request), counted] {
        handle_request(shared, value, counted);
      }).detach();
    } catch (const std::system_error& error) {
      shutdown_service(*shared->service);
      fatal(shared.get(), std::string("could not start a request thread: ") + error.what());
    }
  }
  shutdown_service(*shared->service);
  exit_now(shared.get(), 0);
}

}  // namespace ofd

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return ofd::service_main(args);
}
