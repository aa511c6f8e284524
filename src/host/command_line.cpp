/*
 * Decides from the argument list alone whether a start runs the program or just prints a text.
 * read walks the arguments and stops at the first option it meets, and its Reading carries both
 * the action and the finished text, so the caller needs only to print it. Nothing is printed and
 * no state is kept here.
 */
#include "src/host/command_line.hpp"

#include "base/utf8.hpp"

namespace command_line {

std::string usage_text(const Names& names) {
  const std::string program(names.program);
  const std::string product(names.product);
  return "Usage: " + program + " [--] [DOCUMENT...]\n" +
         "       " + program + " --help | --version\n"
         "\n"
         "Starts " + product + " and opens the documents, each as a tab. While " + product +
         " runs, a start hands its documents to it and ends.\n"
         "\n"
         "  --help      show this text and end\n"
         "  --version   show the version and end\n"
         "  --          take every argument after it as a document\n"
         "\n"
         "A document whose name begins with \"-\" is named as ./-name, or after --.\n";
}

namespace {

// The argument as it can stand in one line of text.
std::string shown(const std::string& arg) {
  // Control characters become "?", so that "-line\nbreak" is shown as "-line?break" and a refusal
  // stays one line. Without the unsigned cast, bytes of 0x80 and above would be negative where
  // char is signed and would be replaced too.
  std::string out = base::utf8_lossy(arg);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

}  // namespace

Reading read(const std::vector<std::string>& command_line, const Names& names) {
  for (std::size_t i = 1; i < command_line.size(); ++i) {
    const std::string& arg = command_line[i];
    if (arg == "--") break;
    // An empty argument does not begin with "-", so it passes as a document; a lone "-" does, and
    // is refused below.
    if (!arg.starts_with('-')) continue;
    if (arg == "--help") return {Action::Help, usage_text(names)};
    if (arg == "--version") return {Action::Version, std::string(names.program) + " " + std::string(names.version) + "\n"};
    const std::string option = shown(arg);
    return {Action::Refuse, std::string(names.program) + ": unknown option \"" + option +
                                "\"; a document whose name begins with \"-\" is named as ./" + option +
                                " or after --; see " + std::string(names.program) + " --help\n"};
  }
  return {};
}

}  // namespace command_line
