#pragma once
// Where a page goes on a sheet: shrunk to fit the whole sheet (never enlarged) and centred.
// Printer margins are not considered. Any unit, as long as both sizes use the same one.

#include <algorithm>

namespace print_native {

struct PagePlacement {
  double scale = 1.0;
  double x = 0.0;  // offset of the page's top-left corner on the sheet
  double y = 0.0;
};

inline PagePlacement fit_page(double sheet_width, double sheet_height, double page_width, double page_height) {
  PagePlacement p;
  p.scale = std::min({sheet_width / page_width, sheet_height / page_height, 1.0});
  p.x = (sheet_width - p.scale * page_width) / 2.0;
  p.y = (sheet_height - p.scale * page_height) / 2.0;
  return p;
}

}  // namespace print_native
