#pragma once
// A print device for tests: it records every call as a line of text, and the call named by
// `fail` fails ("default": the default printer cannot be read, "none": there is none, "open",
// "start_document", "start_page", "draw", "end_page", "end_document"; "start_document_lost":
// the spooler job's creation is answered by nothing readable).

#include <png.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "packages/ofd-host/native/src/printing.hpp"

namespace ofd {

// Writes an RGBA image (or one of a plain grey) as a PNG file.
inline bool write_png(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                      const std::vector<std::uint8_t>& rgba) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  return png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0, nullptr) != 0;
}
inline bool write_png(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height) {
  return write_png(path, width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4, 0x80));
}

struct FakeDevice final : PrintDevice {
  std::string fail;  // the call that fails: "default", "none", "open", "start_document", ...
  std::vector<std::string> calls;
  PrintableArea area{2480, 3508};
  std::function<void()> after_page;
  std::string default_name = "Office";  // the default printer's name
  std::function<void()> looking_up;  // runs while the default printer is looked up
  std::function<void()> opening;     // runs while the printer is opened
  std::function<void()> starting;    // runs while the spooler job is created
  std::function<void()> drawing;     // runs while an image is drawn
  std::vector<std::uint8_t> first_pixels;  // blue, green, red, x of each drawn image's first pixel

  struct Target final : PrintTarget {
    explicit Target(FakeDevice& d) : device(d) {}
    ~Target() override { device.calls.push_back("close"); }
    std::expected<std::uint32_t, StartFailure> start_document(const std::string& title) override {
      device.calls.push_back("start_document " + title);
      if (device.starting) device.starting();
      if (device.fail == "start_document") return std::unexpected(StartFailure::Refused);
      if (device.fail == "start_document_lost") return std::unexpected(StartFailure::Unknown);
      return 77;
    }
    bool start_page() override { return step("start_page"); }
    PrintableArea printable_area() override { return device.area; }
    bool draw_image(PageImage& image, const PageRect& r) override {
      device.calls.push_back("draw " + image.identity + " " + std::to_string(image.width) + "x" +
                             std::to_string(image.height) + " at " + std::to_string(r.x) + "," + std::to_string(r.y) +
                             " " + std::to_string(r.width) + "x" + std::to_string(r.height));
      device.first_pixels.insert(device.first_pixels.end(), image.pixels.get(), image.pixels.get() + 4);
      if (device.drawing) device.drawing();
      return device.fail != "draw";
    }
    bool end_page() override {
      const bool ok = step("end_page");
      if (device.after_page) device.after_page();
      return ok;
    }
    bool end_document() override { return step("end_document"); }
    void abort_document() override { device.calls.push_back("abort"); }
    bool step(const char* name) {
      device.calls.push_back(name);
      return device.fail != name;
    }
    FakeDevice& device;
  };

  std::string backend() const override { return "fake"; }
  base::Result<std::optional<Printer>> default_printer(const CancelFlag&) override {
    if (looking_up) looking_up();
    if (fail == "default") return base::fail("spooler down");
    if (fail == "none") return std::optional<Printer>();
    return std::optional<Printer>(Printer{default_name, nullptr});
  }
  std::unique_ptr<PrintTarget> open(const Printer& printer, const CancelFlag&) override {
    calls.push_back("open " + printer.name);
    if (opening) opening();
    if (fail == "open") return nullptr;
    return std::make_unique<Target>(*this);
  }
};

}  // namespace ofd
