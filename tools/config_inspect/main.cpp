// tarnwell-config-inspect: prints the application context that start-up assembles, and answers
// access checks and own-content requests against it.
//
//   tarnwell-config-inspect context              the context as JSON
//   tarnwell-config-inspect catalogue            the permission catalogue in full
//   tarnwell-config-inspect check KEY LABEL [own|remote]
//                                                whether the window LABEL may call KEY
//   tarnwell-config-inspect serve PATH           what a web view gets for the request path PATH
//
// The context is built exactly as start-up builds it: a constant that does not parse ends the
// program with status 101 before anything is printed.

#include <cstdio>
#include <string>
#include <string_view>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "src/config/context.hpp"
#include "src/config/context_json.hpp"
#include "src/config/web_assets.hpp"
#include "src/host/framework_context.hpp"
#include "framework/assets.hpp"

namespace {

int usage() {
  std::fputs(
      "usage: tarnwell-config-inspect context | catalogue | check KEY LABEL [own|remote] | serve PATH\n",
      stderr);
  return 2;
}

void print(const base::OrderedJson& value) { std::printf("%s\n", base::json_pretty(value).c_str()); }

}  // namespace

int main(int argc, char** argv) {
  base::ignore_sigpipe();
  if (argc < 2) return usage();
  std::string_view command = argv[1];
  bool known = (command == "context" && argc == 2) || (command == "catalogue" && argc == 2) ||
               (command == "check" && (argc == 4 || argc == 5)) || (command == "serve" && argc == 3);
  if (!known) return usage();
  if (command == "check" && argc == 5 && std::string_view(argv[4]) != "own" && std::string_view(argv[4]) != "remote") {
    return usage();
  }

  config::AppContext context = config::build_context_or_exit(config::embedded_web_assets());

  if (command == "context") {
    print(config::context_json(context));
    return 0;
  }
  if (command == "catalogue") {
    print(config::catalogue_json(context.authority->catalogue()));
    return 0;
  }
  if (command == "check") {
    bool own = argc < 5 || std::string_view(argv[4]) == "own";
    config::CommandCaller caller{argv[3], {}, own, own ? "" : "https://remote.invalid/"};
    auto result = context.authority->check(argv[2], caller);
    base::OrderedJson out = base::OrderedJson::object();
    out["command"] = argv[2];
    out["window"] = argv[3];
    out["content"] = own ? "own" : "remote";
    out["allowed"] = result.has_value();
    if (result) {
      out["grants"] = result->size();
    } else {
      out["error"] = result.error();
    }
    print(out);
    return result ? 0 : 1;
  }
  // serve: exactly what a web view gets for this request, through the framework's own chain.
  framework::Context served_context = host::framework_context(std::move(context));
  std::string served_path;
  framework::HttpResponse served =
      framework::serve_own_content(*served_context.assets, argv[2], served_context.config.csp, &served_path);
  base::OrderedJson out = base::OrderedJson::object();
  out["request"] = argv[2];
  out["status"] = served.status;
  if (served.status != 200) {
    out["error"] = served.body;
    print(out);
    return 1;
  }
  const std::string* type = served.header("Content-Type");
  const std::string* csp = served.header("Content-Security-Policy");
  out["path"] = served_path;
  out["contentType"] = type != nullptr ? *type : "";
  out["size"] = served.body.size();
  out["sha256"] = base::sha256_hex(served.body);
  out["csp"] = csp != nullptr ? base::OrderedJson(*csp) : base::OrderedJson(nullptr);
  print(out);
  return 0;
}
