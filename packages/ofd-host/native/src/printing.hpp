#pragma once
// Printing: the print capability the service announces.

#include "base/json.hpp"

namespace ofd {

// {"available": true, "backend": "windows-gdi", "format": "png"}, built anew on each call. The
// format decides which print uploads print submission accepts ("png": "print-page" data).
base::Json printing_capabilities();

}  // namespace ofd
