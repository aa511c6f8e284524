#include "tools/embed/embedder.hpp"

#include <png.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "base/atomic_file.hpp"
#include "base/utf8.hpp"
#include "src/config/content_security_policy.hpp"
#include "src/config/perfect_hash.hpp"

namespace embed {
namespace fs = std::filesystem;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_page(std::string_view path) { return path.ends_with(".html") || path.ends_with(".htm"); }

// Whether the attribute text of a start tag names a "src" attribute.
bool has_src_attribute(std::string_view attrs) {
  std::string a = lower(attrs);
  std::size_t pos = 0;
  while ((pos = a.find("src", pos)) != std::string::npos) {
    bool start = pos == 0 || std::isspace(static_cast<unsigned char>(a[pos - 1]));
    std::size_t after = pos + 3;
    while (after < a.size() && std::isspace(static_cast<unsigned char>(a[after]))) ++after;
    bool end = after >= a.size() || a[after] == '=' || a[after] == '/' ;
    if (start && end) return true;
    pos += 3;
  }
  return false;
}

std::string hex_array(std::span<const std::uint8_t> bytes) {
  std::string out;
  char buf[8];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%u,", bytes[i]);
    out += buf;
    if (i % 32 == 31) out += "\n";
  }
  return out;
}

}  // namespace

std::string cpp_string_literal(std::string_view bytes) {
  std::string out = "\"";
  char buf[8];
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

base::Result<std::vector<DistFile>> collect_dist(const fs::path& dist) {
  std::error_code ec;
  if (!fs::is_directory(dist, ec)) return base::fail("the web application folder " + dist.string() + " does not exist");
  std::vector<DistFile> files;
  for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::string rel = fs::relative(it->path(), dist, ec).generic_string();
    if (ec) break;
    if (!base::utf8_valid(rel)) return base::fail("file name is not valid UTF-8: " + base::utf8_lossy(rel));
    auto content = base::read_file(it->path());
    if (!content) return base::fail("could not read " + it->path().string() + ": " + content.error().message);
    files.push_back({"/" + rel, std::move(*content)});
  }
  if (ec) return base::fail("could not list " + dist.string() + ": " + ec.message());
  std::sort(files.begin(), files.end(), [](const DistFile& a, const DistFile& b) { return a.path < b.path; });
  if (std::none_of(files.begin(), files.end(), [](const DistFile& f) { return f.path == "/index.html"; })) {
    return base::fail("the web application folder " + dist.string() + " has no entry page index.html");
  }
  return files;
}

std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> out;
  std::string low = lower(html);
  std::size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    std::size_t name_end = pos + 7;
    if (name_end < low.size() && !std::isspace(static_cast<unsigned char>(low[name_end])) && low[name_end] != '>') {
      pos = name_end;
      continue;
    }
    std::size_t tag_end = low.find('>', name_end);
    if (tag_end == std::string::npos) break;
    std::size_t close = low.find("</script", tag_end + 1);
    if (close == std::string::npos) break;
    if (!has_src_attribute(html.substr(name_end, tag_end - name_end))) {
      out.emplace_back(html.substr(tag_end + 1, close - tag_end - 1));
    }
    pos = close + 8;
  }
  return out;
}

base::Status verify_stored(std::string_view path, const base::Bytes& stored, std::string_view original) {
  auto back = config::brotli_decompress(stored);
  if (!back) return base::fail("stored stream of " + std::string(path) + " does not decompress: " + back.error().message);
  if (back->size() != original.size() || !std::equal(back->begin(), back->end(), base::as_bytes(original).begin())) {
    return base::fail("stored stream of " + std::string(path) + " does not decompress to the file");
  }
  return {};
}

base::Result<AssetsOutput> generate_assets(const std::vector<DistFile>& files, config::BrotliSettings settings,
                                           const fs::path& blob_path, std::string_view function) {
  AssetsOutput out;
  struct Stored {
    std::size_t offset;
    std::size_t size;
  };
  std::vector<Stored> stored;
  std::string global_text;  // every global hash source, back to back
  std::vector<std::size_t> global_hashes;
  std::vector<std::pair<std::string, std::vector<std::string>>> pages;
  for (const DistFile& f : files) {
    auto compressed = config::brotli_compress(base::as_bytes(f.content), settings);
    if (!compressed) return base::fail(f.path + ": " + compressed.error().message);
    if (auto ok = verify_stored(f.path, *compressed, f.content); !ok) return std::unexpected(ok.error());
    stored.push_back({out.blob.size(), compressed->size()});
    out.blob.insert(out.blob.end(), compressed->begin(), compressed->end());
    if (f.path.ends_with(".js")) {
      global_hashes.push_back(global_text.size());
      global_text += config::csp_sha256_source(base::as_bytes(f.content));
    }
    if (is_page(f.path)) {
      std::vector<std::string> hashes;
      for (const std::string& script : inline_scripts(f.content)) {
        hashes.push_back(config::csp_sha256_source(base::as_bytes(script)));
      }
      pages.emplace_back(f.path, std::move(hashes));
    }
  }

  std::vector<std::string_view> asset_keys, page_keys;
  for (const DistFile& f : files) asset_keys.push_back(f.path);
  for (const auto& p : pages) page_keys.push_back(p.first);
  auto phf = config::phf_build({asset_keys, page_keys});
  if (!phf) return std::unexpected(phf.error());

  const std::string fn(function);
  const std::string blob = "tarnwell_assets_" + fn + "_blob";
  std::string s;
  s += "// Generated by tarnwell-embed from the web application's built folder: do not edit.\n";
  s += "#include <cstdint>\n#include <span>\n#include <string_view>\n\n";
  s += "#include \"src/config/embedded_assets.hpp\"\n\n";
  // The stored streams come in by ".incbin": the compiler never sees them as source.
  std::string asm_path;
  for (char c : blob_path.string()) {
    if (c == '"' || c == '\\') asm_path += '\\';
    asm_path += c;
  }
  const std::string asm_text = ".pushsection .rodata." + blob + ",\"a\",@progbits\n.balign 16\n.globl " + blob +
                               "\n.hidden " + blob + "\n" + blob + ":\n.incbin \"" + asm_path +
                               "\"\n.byte 0\n.popsection\n";
  s += "asm(" + cpp_string_literal(asm_text) + ");\n\n";
  s += "extern \"C\" const std::uint8_t " + blob + "[];\n\n";
  s += "namespace config {\nnamespace {\n\n";
  s += "using namespace std::string_view_literals;\n\n";

  // Hash texts: one run the items point into.
  s += "constexpr std::string_view kHashText = " + cpp_string_literal(global_text) + "sv;\n";
  std::size_t hash_len = global_hashes.empty() ? 0 : global_text.size() / global_hashes.size();
  if (!global_hashes.empty()) {
    s += "const CspHash kGlobalHashes[] = {\n";
    for (std::size_t off : global_hashes) {
      s += "    {CspHashKind::Script, kHashText.substr(" + std::to_string(off) + ", " + std::to_string(hash_len) + ")},\n";
    }
    s += "};\n";
  }
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (pages[i].second.empty()) continue;
    s += "const CspHash kPage" + std::to_string(i) + "[] = {\n";
    for (const std::string& h : pages[i].second) s += "    {CspHashKind::Script, " + cpp_string_literal(h) + "sv},\n";
    s += "};\n";
  }

  auto write_displacements = [&](const char* name, const config::PhfLayout& layout) {
    if (layout.displacements.empty()) return;
    s += std::string("const PhfDisplacement ") + name + "[] = {\n";
    for (const auto& d : layout.displacements) {
      s += "    {" + std::to_string(d.d1) + "u, " + std::to_string(d.d2) + "u},\n";
    }
    s += "};\n";
  };
  write_displacements("kAssetDisplacements", phf->layouts[0]);
  write_displacements("kPageDisplacements", phf->layouts[1]);

  std::vector<std::size_t> asset_order(files.size()), page_order(pages.size());
  for (std::size_t i = 0; i < files.size(); ++i) asset_order[phf->layouts[0].slot_of[i]] = i;
  for (std::size_t i = 0; i < pages.size(); ++i) page_order[phf->layouts[1].slot_of[i]] = i;

  s += "const AssetEntry kAssets[] = {\n";
  for (std::size_t i : asset_order) {
    s += "    {" + cpp_string_literal(files[i].path) + "sv, {" + blob + " + " + std::to_string(stored[i].offset) +
         ", " + std::to_string(stored[i].size) + "}},\n";
  }
  s += "};\n";
  if (!pages.empty()) {
    s += "const PageHashes kPages[] = {\n";
    for (std::size_t i : page_order) {
      std::string list = pages[i].second.empty() ? "{}" : "kPage" + std::to_string(i);
      s += "    {" + cpp_string_literal(pages[i].first) + "sv, " + list + "},\n";
    }
    s += "};\n";
  }
  s += "\n}  // namespace\n\n";
  const std::string key = std::to_string(phf->key) + "ull";
  s += "AssetSource " + fn + "() {\n  return AssetSource{\n";
  s += "      PhfTable<AssetEntry>{" + key + ", kAssetDisplacements, kAssets},\n";
  s += std::string("      ") + (global_hashes.empty() ? "{}" : "kGlobalHashes") + ",\n";
  s += pages.empty() ? "      PhfTable<PageHashes>{" + key + ", {}, {}},\n"
                     : "      PhfTable<PageHashes>{" + key + ", kPageDisplacements, kPages},\n";
  s += "  };\n}\n\n}  // namespace config\n";
  out.source = std::move(s);
  return out;
}

base::Result<std::string> generate_icon(const fs::path& png_path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, png_path.c_str())) {
    return base::fail("could not read the icon " + png_path.string() + ": " + image.message);
  }
  if (image.width != 32 || image.height != 32) {
    png_image_free(&image);
    return base::fail("the icon " + png_path.string() + " is " + std::to_string(image.width) + " x " +
                      std::to_string(image.height) + ", not 32 x 32");
  }
  image.format = PNG_FORMAT_RGBA;
  base::Bytes pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    return base::fail("could not decode the icon " + png_path.string() + ": " + image.message);
  }
  std::string s = "// Generated by tarnwell-embed from the brand's 32x32 icon: do not edit.\n";
  s += "#include \"src/config/build_constants.hpp\"\n\nnamespace config::build {\n\n";
  s += "const std::uint8_t kDefaultIconRgba[kDefaultIconSize * kDefaultIconSize * 4] = {\n";
  s += hex_array(pixels);
  s += "};\n\n}  // namespace config::build\n";
  return s;
}

}  // namespace embed
