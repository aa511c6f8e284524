/*
 * Checks the description and package information made from this build's constants, then changes
 * single inputs to reach the failures. Expected values are written out in full, so a new version,
 * brand value or window setting has to be changed here too. Further tests cover the rules for
 * development-server addresses and the layout of the update-signing key.
 */
#include "src/config/app_description.hpp"

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "src/config/maker_service.hpp"

namespace config {
namespace {

TEST(AppDescription, IdentityPackagingAndPlugins) {
  auto d = build_app_description(default_build_inputs());
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->product_name, "Tarnwell");
  EXPECT_EQ(d->main_binary_name, "tarnwell-app");
  EXPECT_EQ(d->version, "1.8.1");
  EXPECT_EQ(d->identifier, "com.morvane.office");
  EXPECT_FALSE(d->schema);
  EXPECT_FALSE(d->app.tray_icon);
  EXPECT_FALSE(d->app.macos_private_api || d->app.with_global_script || d->app.enable_gtk_app_id);
  // Holds for constants with kDevelopmentBuild false; linked with development constants, the
  // description would carry an address.
  EXPECT_FALSE(d->build.dev_url) << "release builds carry no development-server address";
  EXPECT_EQ(d->build.frontend_dist, "../dist");
  EXPECT_EQ(d->bundle.icons,
            (std::vector<std::string>{"icons/icon.ico", "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png"}));
  EXPECT_EQ(d->bundle.external_bin,
            (std::vector<std::string>{"binaries/tarnwell", "binaries/tarnwell-ofd-service"}));
  // Compared as compact text, which pins the order of the keys and the lack of spaces as well as
  // the values.
  EXPECT_EQ(base::json_compact(d->plugins),
            "{\"updater\":{\"endpoints\":[\"https://service.tarnwell.example/updates/latest.json\"],\"pubkey\":\"" +
                std::string(build::kUpdaterPublicKey) + "\",\"windows\":{\"installMode\":\"passive\"}}}");
  EXPECT_EQ(d->app.security.csp, content_security_policy(kMakerServiceOrigin));

  auto p = build_package_info(default_build_inputs());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name, "Tarnwell");
  EXPECT_EQ(p->version, (SemVer{1, 8, 1, "", ""}));
  EXPECT_EQ(p->authors, "Dulvick");
  EXPECT_EQ(p->description, "Kestrine Office desktop shell");
  EXPECT_EQ(p->package_name, "vesk-office-desktop-app");
}

TEST(AppDescription, MainWindowEntry) {
  auto d = build_app_description(default_build_inputs());
  ASSERT_TRUE(d);
  ASSERT_EQ(d->app.windows.size(), 1u);
  ASSERT_NE(d->window("main"), nullptr);
  // Document windows have no entry in the description, so looking one up gives null.
  EXPECT_EQ(d->window("document-1"), nullptr);
  base::OrderedJson j = window_config_json(*d->window("main"));
  EXPECT_EQ(j.size(), 61u);
  // The value comparison below does not look at the order of the keys, so the first and last are
  // checked here.
  EXPECT_EQ(j.begin().key(), "label");
  EXPECT_EQ((--j.end()).key(), "generalAutofillEnabled");
  base::Json expected = base::Json::parse(R"({
    "label": "main", "create": false, "url": "index.html", "userAgent": null, "dragDropEnabled": true,
    "center": false, "x": null, "y": null, "width": 1440, "height": 940, "minWidth": 900, "minHeight": 620,
    "maxWidth": null, "maxHeight": null, "preventOverflow": null, "resizable": true, "maximizable": true,
    "minimizable": true, "closable": true, "title": "Tarnwell", "fullscreen": false, "focus": true,
    "focusable": true, "transparent": false, "maximized": false, "visible": true, "decorations": false,
    "alwaysOnBottom": false, "alwaysOnTop": false, "visibleOnAllWorkspaces": false, "contentProtected": false,
    "skipTaskbar": false, "windowClassname": null, "theme": null, "titleBarStyle": "Visible",
    "trafficLightPosition": null, "hiddenTitle": false, "acceptFirstMouse": false, "tabbingIdentifier": null,
    "additionalBrowserArgs": null, "shadow": true, "windowEffects": null, "incognito": false, "parent": null,
    "proxyUrl": null, "zoomHotkeysEnabled": false, "browserExtensionsEnabled": false, "useHttpsScheme": false,
    "devtools": null, "backgroundColor": null, "backgroundThrottling": null, "javascriptDisabled": false,
    "allowLinkPreview": true, "disableInputAccessoryView": false, "dataDirectory": null,
    "dataStoreIdentifier": null, "scrollBarStyle": "default", "activityName": null,
    "createdByActivityName": null, "requestedBySceneIdentifier": null, "generalAutofillEnabled": true})");
  // Writing the entry out and parsing it again gives both sides the type base::Json, so they
  // compare by key and value.
  EXPECT_EQ(base::Json::parse(j.dump()), expected);
}

TEST(AppDescription, DevelopmentBuildsCarryTheParsedAddress) {
  BuildInputs in = default_build_inputs();
  in.development_build = true;
  in.dev_server_url = "http://127.0.0.1:1420/";
  auto d = build_app_description(in);
  ASSERT_TRUE(d) << d.error().message;
  ASSERT_TRUE(d->build.dev_url);
  EXPECT_EQ(d->build.dev_url->port, 1420);
  // The view is pointed at another literal and the rest of the inputs is kept, so the address
  // alone causes the failure.
  in.dev_server_url = "not an address";
  auto bad = build_app_description(in);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("development server address \"not an address\""), std::string::npos);
  // Same bad address, with just the flag cleared: the build succeeds because the parser is not
  // called.
  in.development_build = false;
  EXPECT_TRUE(build_app_description(in)) << "release builds never read the address";
}

TEST(AppDescription, DevServerAddressRules) {
  // The second has no path and is still accepted, because libcurl supplies "/".
  for (const char* ok : {"http://127.0.0.1:1420/", "http://localhost:5173", "http://[::1]:8080/"}) {
    auto u = parse_dev_server_url(ok);
    EXPECT_TRUE(u) << ok << ": " << (u ? "" : u.error().message);
  }
  EXPECT_EQ(parse_dev_server_url("http://localhost:5173")->text, "http://localhost:5173/");
  // In order: empty, no scheme, wrong scheme, host not loopback, no port, a path other than "/", a
  // port above 65535, user information, and a query.
  for (const char* bad : {"", "127.0.0.1:1420", "https://127.0.0.1:1420/", "http://example.com:1420/",
                          "http://127.0.0.1/", "http://127.0.0.1:1420/app", "http://127.0.0.1:99999/",
                          "http://u:p@127.0.0.1:1420/", "http://127.0.0.1:1420/?q"}) {
    EXPECT_FALSE(parse_dev_server_url(bad)) << bad;
  }
}

TEST(AppDescription, VersionThatDoesNotParseFailsThePackageInformation) {
  BuildInputs in = default_build_inputs();
  in.version_text = "1.8";
  // The description copies the version text without parsing it, so "1.8" passes here and fails
  // only in build_package_info.
  EXPECT_TRUE(build_app_description(in));
  auto p = build_package_info(in);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, "version \"1.8\" is not a semantic version: expected major.minor.patch");
}

TEST(AppDescription, UpdateSigningKeyIsAMinisignPublicKeyFile) {
  std::string_view key = build::kUpdaterPublicKey;
  // 152 Base64 characters without padding decode to 152 / 4 * 3 = 114 bytes.
  EXPECT_EQ(key.size(), 152u);
  auto file = base::base64_decode_strict(key);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->size(), 114u);
  std::string text(file->begin(), file->end());
  // The file is two lines of 56 characters, each with a newline: 57 + 57 = 114. The second line
  // therefore starts at 57, where substr takes it without its newline.
  EXPECT_EQ(text.find('\n'), 56u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_TRUE(text.starts_with("untrusted comment: "));
  auto key_line = base::base64_decode_strict(text.substr(57, 56));
  ASSERT_TRUE(key_line);
  // 56 Base64 characters give 42 bytes: in a minisign public key, 2 for the algorithm, 8 for the
  // key number and 32 for the Ed25519 key. The algorithm bytes are "Ed".
  ASSERT_EQ(key_line->size(), 42u);
  EXPECT_EQ((*key_line)[0], 'E');
  EXPECT_EQ((*key_line)[1], 'd');
}

}  // namespace
}  // namespace config
