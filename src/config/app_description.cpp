/*
 * Turns the build's inputs into the application description and the package information.
 * build_app_description fills the sections in turn and returns the first error from the security
 * settings or, in development builds, from parse_dev_server_url. That parser lets libcurl split
 * the address and then tests the parts one by one. The version is parsed only by
 * build_package_info; the description carries its text as given.
 */
#include "src/config/app_description.hpp"

#include <curl/curl.h>

#include <memory>


namespace config {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// An absent part is reported by libcurl as an error code, so it comes back as nullopt. libcurl
// allocates the text, and the owner frees it even if the copy throws.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  CurlString owned(raw);
  return std::string(owned.get());
}

}  // namespace

base::Result<DevServerUrl> parse_dev_server_url(std::string_view text) {
  auto fail_with = [&](const std::string& why) {
    return base::fail("development server address \"" + std::string(text) + "\": " + why);
  };
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return fail_with("out of memory");
  // libcurl needs a terminated string, which a string_view does not promise.
  std::string copy(text);
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0); rc != CURLUE_OK) {
    return fail_with(curl_url_strerror(rc));
  }
  auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  if (!scheme || *scheme != "http") return fail_with("not a plain-HTTP address");
  if (url_part(url.get(), CURLUPART_USER) || url_part(url.get(), CURLUPART_PASSWORD)) {
    return fail_with("carries user information");
  }
  auto host = url_part(url.get(), CURLUPART_HOST);
  if (!host || (*host != "127.0.0.1" && *host != "[::1]" && *host != "localhost")) {
    return fail_with("not on the loopback interface");
  }
  // With flags 0 libcurl does not fill in the scheme's default port, so an address without one is
  // refused here.
  auto port = url_part(url.get(), CURLUPART_PORT);
  if (!port) return fail_with("names no port");
  auto path = url_part(url.get(), CURLUPART_PATH);
  if (!path || *path != "/" || url_part(url.get(), CURLUPART_QUERY) || url_part(url.get(), CURLUPART_FRAGMENT)) {
    return fail_with("the path must be \"/\"");
  }
  auto number = std::stoul(*port);  // curl has checked it is a number of 1 to 65535
  return DevServerUrl{"http://" + *host + ":" + *port + "/", *host, static_cast<std::uint16_t>(number)};
}

// Returns the first match. The pointer leads into app.windows, so it must not outlive the
// description or a change to that list.
const WindowConfig* AppDescription::window(std::string_view label) const {
  for (const WindowConfig& w : app.windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

base::Result<AppDescription> build_app_description(const BuildInputs& in) {
  AppDescription d;
  d.product_name = in.brand.display_name;
  d.main_binary_name = in.brand.desktop_executable;
  d.version = std::string(in.version_text);
  d.identifier = in.brand.identifier;

  d.app.windows.push_back(main_window_config(in.brand.display_name));
  auto security = security_settings(in.maker_origin);
  if (!security) return std::unexpected(security.error());
  d.app.security = std::move(*security);

  // The address is not looked at in release builds, so even a malformed one does no harm there.
  if (in.development_build) {
    auto dev = parse_dev_server_url(in.dev_server_url);
    if (!dev) return std::unexpected(dev.error());
    d.build.dev_url = std::move(*dev);
  }
  d.build.frontend_dist = std::string(kBuiltContentFolder);

  d.bundle.icons = {"icons/icon.ico", "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png"};
  d.bundle.external_bin = {"binaries/" + in.brand.cli_program, "binaries/" + std::string(kDocumentServiceProgram)};

  base::OrderedJson updater = base::OrderedJson::object();
  // The path is appended as it stands, so the origin must not end in "/".
  updater["endpoints"] = base::OrderedJson::array({std::string(in.maker_origin) + "/updates/latest.json"});
  updater["pubkey"] = std::string(in.updater_public_key);
  // A braced list holding one pair that starts with a string becomes a JSON object, not an array.
  updater["windows"] = base::OrderedJson{{"installMode", "passive"}};
  d.plugins["updater"] = std::move(updater);
  return d;
}

base::Result<PackageInfo> build_package_info(const BuildInputs& in) {
  auto version = parse_semver(in.version_text);
  if (!version) return std::unexpected(version.error());
  return PackageInfo{in.brand.display_name, std::move(*version), kPackageAuthors, kPackageDescription,
                     kPackageName};
}

}  // namespace config
