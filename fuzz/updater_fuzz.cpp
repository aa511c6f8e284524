// Fuzzes what the updater reads from the network: the update feed's release record, the
// minisign signature file it carries (verified against a fixed key) and the version its trusted
// comment names, public-key files, and RFC 3339 dates. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "framework/minisign.hpp"
#include "framework/update_feed.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace framework;
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      static const update_feed::Version current = *update_feed::parse_version("1.8.1");
      auto release = update_feed::read_release(text, current, "linux-x86_64");
      // A release is only ever newer, with an https address and a signature.
      if (release && *release) {
        auto v = update_feed::parse_version((*release)->version);
        if (!v || update_feed::compare(*v, current) <= 0 || (*release)->signature.empty() ||
            !(*release)->url.starts_with("https:")) {
          __builtin_trap();
        }
      }
      break;
    }
    case 1: {
      auto signature = minisign::parse_signature(text);
      if (signature) {
        minisign::PublicKey key;
        key.key_id = signature->key_id;
        (void)minisign::verify(key, *signature, {data, size});
      }
      break;
    }
    case 2:
      (void)minisign::parse_public_key(text);
      (void)minisign::decode_signature(text);
      break;
    default: {
      auto v = update_feed::parse_version(text);
      if (v && update_feed::compare(*v, *v) != 0) __builtin_trap();
      (void)update_feed::valid_date_time(text);
      (void)update_feed::check_signed_version(text, "1.9.0", "1.8.1");
      break;
    }
  }
  return 0;
}
