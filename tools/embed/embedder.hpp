#pragma once
// The build step that compiles a web application's built folder into the program: each file
// brotli-compressed and checked by decompressing it again, SHA-256 content-security hashes of
// its scripts (every ".js" file for all pages; each page's inline scripts for that page), and
// perfect-hash tables, written as a C++ source whose data comes in with ".incbin".

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.hpp"
#include "base/error.hpp"
#include "src/config/brotli_stream.hpp"

namespace embed {

struct DistFile {
  std::string path;  // "/" + the path below the folder, "/" separated
  std::string content;
};

// Every regular file below `dist`, sorted by path. Fails on an unreadable file, a name that is
// not valid UTF-8, or a folder without the entry page "index.html".
base::Result<std::vector<DistFile>> collect_dist(const std::filesystem::path& dist);

// The contents of the inline <script> elements of a page (those without a src attribute).
std::vector<std::string> inline_scripts(std::string_view html);

// The stored stream must decompress, to its end, to exactly the original bytes.
base::Status verify_stored(std::string_view path, const base::Bytes& stored, std::string_view original);

struct AssetsOutput {
  std::string source;  // the C++ source
  base::Bytes blob;    // every stored stream, back to back; the source includes it by path
};

// `function` is the name of the generated `config::AssetSource config::<function>()`.
base::Result<AssetsOutput> generate_assets(const std::vector<DistFile>& files, config::BrotliSettings settings,
                                           const std::filesystem::path& blob_path, std::string_view function);

// The C++ source of `config::build::kDefaultIconRgba` from a 32 x 32 PNG.
base::Result<std::string> generate_icon(const std::filesystem::path& png);

// A C++ string literal of any bytes.
std::string cpp_string_literal(std::string_view bytes);

}  // namespace embed
