#include "packages/ofd-host/native/src/printing.hpp"

namespace ofd {

base::Json printing_capabilities() {
  base::Json out = base::Json::object();
  out["available"] = true;
  out["backend"] = "windows-gdi";
  out["format"] = "png";
  return out;
}

}  // namespace ofd
