#pragma once
// "updater": signed updates from the application's update feed (library framework_updater).
//
// Settings come only from the application's configuration, AppConfig::plugins["updater"]:
//   {"endpoints": ["https://host/updates/latest.json"],   exactly one https address
//    "pubkey": "<Base64 of a minisign public-key file>",
//    "windows": {"installMode": "passive" | "basicUi" | "quiet"}}   optional, "passive"
// Settings that are absent or malformed do not stop the application: set-up writes one
// "updater: " line on standard error and every command then fails with
// "updates are unavailable: <reason>".
//
// Commands (each admitted by the application's access check like every plugin command):
//   check {} -> null (the feed's version is not newer than the package version) or
//       {rid, version, currentVersion, date (pub_date or null), notes (or null)}
//       The feed (at most kMaxFeedBytes) is fetched over HTTPS only, redirects only to https
//       (and, away from the host they came from, only to public addresses; so is the update).
//       The rid names the update for the window that asked, until its page loads again or
//       "plugin:resources|close" {rid}.
//   download {rid} -> null. Refuses an update whose signature's trusted comment does not name
//       the feed's version, newer than the running one (update_feed::check_signed_version).
//       Then fetches the update for this platform (update_feed::platform_name)
//       within the size limit into an unnamed file of the private folder "updates" in the
//       application's cache folder, sending the calling page "updater://download-progress"
//       {rid, downloaded, total} events (total null while unknown; the last one has
//       downloaded == total), and keeps it only when its minisign signature verifies against
//       the configured key. A download that stalls (under 1 KiB a second for 30 seconds) fails,
//       and so does one that takes longer than a minute plus its announced size at 16 KiB a
//       second (without an announced size: that falls behind 16 KiB a second after its first
//       minute), so a trickle just above the stall floor cannot hold the updater for an hour.
//   install {rid} -> null. Installs the downloaded and verified update: on Linux the archive
//       replaces the program folder (update_install.hpp); the old one is kept until the new
//       program starts, which removes it.
//   download_and_install {rid} -> null: both, in order.
// One download or install runs at a time.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "framework/app.hpp"

namespace framework {

inline constexpr std::size_t kMaxFeedBytes = 256u * 1024u;
inline constexpr std::uint64_t kMaxUpdateBytes = 1024ull * 1024u * 1024u;
inline constexpr const char* kDownloadProgressEvent = "updater://download-progress";

struct UpdaterOptions {
  // Trusted instead of the system's CA store when set (tests serve the feed on loopback).
  std::filesystem::path ca_file;
  // The program folder that install replaces; empty: the folder of the running program.
  std::filesystem::path program_dir;
  // The program an update's folder must hold; empty: the running program's file name.
  std::string program_name;
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(15);
  std::chrono::milliseconds feed_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds download_timeout = std::chrono::hours(1);
  // An update download that moves fewer bytes a second than this, on average over the period,
  // fails (and the updater is free again) long before the download timeout.
  std::size_t download_least_bytes_per_second = 1024;
  std::chrono::seconds download_least_speed_period = std::chrono::seconds(30);
  // The whole download (its connection and redirects included) may take `download_grace` plus
  // the time its announced size (Content-Length) takes at `download_average_bytes_per_second`;
  // without an announced size, the size that has arrived so far counts.
  std::size_t download_average_bytes_per_second = 16u * 1024u;
  std::chrono::milliseconds download_grace = std::chrono::minutes(1);
  std::uint64_t max_update_bytes = kMaxUpdateBytes;
};

std::unique_ptr<Plugin> updater_plugin(UpdaterOptions options = {});

}  // namespace framework
