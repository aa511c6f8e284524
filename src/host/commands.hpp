#pragma once
// The command dispatcher: the 54 commands of the web application by exact name, each with the
// wrapper that reads its arguments, calls its body and answers the call. Synchronous commands
// run on the main thread inside the dispatcher; asynchronous ones run as tasks of the runtime.

#include <array>
#include <string_view>

#include "framework/app.hpp"

namespace commands {

enum class Mode { Sync, Async };

struct CommandEntry {
  std::string_view name;
  Mode mode;
  void (*run)(framework::Invoke& call);
};

inline constexpr std::size_t kCommandCount = 54;

// The command table, in the order of the owners.
const std::array<CommandEntry, kCommandCount>& command_table();

// The entry whose name equals `name` byte for byte, or null.
const CommandEntry* find_command(std::string_view name);

// The dispatcher: runs a known command (synchronously, or by starting its task) and answers
// true; false for any other name, leaving the call unanswered for the bridge's "not found".
bool invoke_handler(framework::Invoke& call);

}  // namespace commands
