#pragma once
// A plugin whose commands are entries of a table (internal).

#include <functional>
#include <map>
#include <string>

#include "framework/app.hpp"

namespace framework::detail {

class TablePlugin : public Plugin {
 public:
  using Handler = std::function<base::Result<base::Json>(Invoke& call)>;

  explicit TablePlugin(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }

  // Commands without an entry answer "<key> is not supported on this platform".
  void invoke(std::string_view command, Invoke& call) override;

 protected:
  void on(std::string command, Handler handler) { table_[std::move(command)] = std::move(handler); }

 private:
  std::string name_;
  std::map<std::string, Handler, std::less<>> table_;
};

// JSON forms of geometry.
base::Json to_json(PhysicalSize size);
base::Json to_json(PhysicalPosition position);
base::Json to_json(const Monitor& monitor);

// The window a window-plugin or webview-plugin command acts on: the member "label" when
// given, else the calling window.
base::Result<Window> target_window(const Invoke& call);

}  // namespace framework::detail
