#pragma once
// The options on tarnwell-app's command line; every other argument names a document.
//
//   --help      prints a short usage and ends with status 0
//   --version   prints the program's version and ends with status 0
//   --          ends the options: every argument after it names a document
//
// Options are read up to the first "--"; the first one decides. Any other argument there that
// begins with "-" is refused with one line and status 2: a document whose name begins with "-"
// is named as ./-name, or after "--". A start that prints or is refused neither runs the app nor
// hands anything to a running one.

#include <string>
#include <string_view>
#include <vector>

namespace command_line {

// How the program names itself in what it prints.
struct Names {
  std::string_view program;  // "tarnwell-app"
  std::string_view product;  // "Tarnwell"
  std::string_view version;  // "1.8.1"
};

enum class Action {
  Run,      // start (or hand over): the documents are read by pending_documents
  Help,     // print `text` on standard output, status 0
  Version,  // print `text` on standard output, status 0
  Refuse,   // print `text` on standard error, status kRefusedStatus
};

inline constexpr int kRefusedStatus = 2;

struct Reading {
  Action action = Action::Run;
  std::string text;  // whole lines, each ending in a line feed
};

// `command_line` begins with the program path, which is not read.
Reading read(const std::vector<std::string>& command_line, const Names& names);

std::string usage_text(const Names& names);

}  // namespace command_line
