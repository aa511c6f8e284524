// The "updater" plugin: check the update feed, download and verify an update, install it.
#include "framework/updater.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <mutex>
#include <optional>

#include "base/folders.hpp"
#include "base/http_client.hpp"
#include "base/unique_fd.hpp"
#include "base/url.hpp"
#include "framework/args.hpp"
#include "framework/core.hpp"
#include "framework/minisign.hpp"
#include "framework/update_feed.hpp"
#include "framework/update_install.hpp"

namespace framework {

namespace {

namespace fs = std::filesystem;
using base::Json;

struct Settings {
  std::string endpoint;
  minisign::PublicKey key;
  update_install::InstallMode install_mode = update_install::InstallMode::Passive;
};

// Stops at the first problem and returns its text, which setup keeps as the reason why updates are
// unavailable. Unknown keys are refused, so a misspelt setting is reported and not silently
// ignored.
base::Result<Settings> read_settings(const Json& plugins) {
  if (!plugins.is_object() || !plugins.contains("updater")) {
    return base::fail("the application description has no updater settings");
  }
  const Json& u = plugins["updater"];
  if (!u.is_object()) return base::fail("the updater settings are not an object");
  for (const auto& [key, value] : u.items()) {
    if (key != "endpoints" && key != "pubkey" && key != "windows") {
      return base::fail("unknown updater setting \"" + key + "\"");
    }
  }
  Settings s;
  // A null pointer stands for a missing key, and the condition below tests it first, before
  // looking at the type, the size and the one element.
  const Json* endpoints = u.contains("endpoints") ? &u["endpoints"] : nullptr;
  if (endpoints == nullptr || !endpoints->is_array() || endpoints->size() != 1 || !(*endpoints)[0].is_string()) {
    return base::fail("the updater settings must name exactly one update feed address in \"endpoints\"");
  }
  s.endpoint = (*endpoints)[0].get<std::string>();
  auto address = base::parse_url(s.endpoint);
  if (!address || address->scheme != "https") {
    return base::fail("the update feed address \"" + s.endpoint + "\" is not an https address");
  }
  if (!u.contains("pubkey") || !u["pubkey"].is_string()) {
    return base::fail("the updater settings carry no update-signing public key (\"pubkey\")");
  }
  auto key = minisign::decode_public_key(u["pubkey"].get<std::string>());
  if (!key) return base::fail("the update-signing key in \"pubkey\" is unusable: " + key.error().message);
  s.key = *key;
  // A "windows" value of null counts as absent, and so does a missing "installMode": both leave
  // the default, Passive.
  if (u.contains("windows") && !u["windows"].is_null()) {
    const Json& w = u["windows"];
    if (!w.is_object()) return base::fail("the updater's \"windows\" setting is not an object");
    if (w.contains("installMode")) {
      if (!w["installMode"].is_string()) return base::fail("the updater's \"installMode\" is not a string");
      auto mode = update_install::parse_install_mode(w["installMode"].get<std::string>());
      if (!mode) return std::unexpected(mode.error());
      s.install_mode = *mode;
    }
  }
  return s;
}

// An update that check found, as a resource of the window that asked.
struct Update : detail::Resources::Resource {
  update_feed::Release release;
  // The parsed form of release.version, filled in by the check command, so that install can
  // compare it with the running version.
  update_feed::Version version;
  // The verified update, in an unnamed file of the private temporary folder.
  base::UniqueFd artifact;
  // Set by a completed install and cleared by a new download, so one downloaded artifact is
  // installed at most once.
  bool installed = false;
};

// Held by shared pointer by the plugin and by each running command, so a command still has its
// data if the plugin goes first. setup fills it in; after that the commands only read it, apart
// from taking the lock, and so need no lock for the other fields.
struct Shared {
  UpdaterOptions options;
  // Empty means that updates are unavailable, and `unavailable` then holds the reason. `current`
  // has a meaning only when this is set, as setup fills both together.
  std::optional<Settings> settings;
  std::string unavailable;
  update_feed::Version current;
  std::string current_text;
  fs::path program_dir;
  std::string program_name;
  fs::path download_dir;
  // Held while a download or an install runs.
  std::mutex busy;
};

// Builds a new client for each transfer with the rules that the feed and the download share: https
// only, also after a redirect, and a bound on size and time. The caller picks the bounds.
base::Result<base::http::Client> client(const Shared& shared, std::size_t limit, std::chrono::milliseconds total,
                                        base::http::LeastSpeed least_speed = {}) {
  base::http::Options o;
  o.schemes = {"https"};
  o.ca_file = shared.options.ca_file;
  o.redirects = base::http::Redirects::HttpsOnly;
  o.max_response_bytes = limit;
  o.connect_timeout = shared.options.connect_timeout;
  o.total_timeout = total;
  o.least_speed = least_speed;
  auto c = base::http::Client::create(std::move(o));
  if (!c) return base::fail(c.error().message);
  return std::move(*c);
}

// Needs shared.settings to be set, which invoke checks before it starts a command. The size limit
// keeps an endless answer from filling memory, since the body is collected in a string.
base::Result<std::string> fetch_feed(const Shared& shared) {
  auto c = client(shared, kMaxFeedBytes, shared.options.feed_timeout);
  if (!c) return base::fail("cannot fetch the update feed: " + c.error().message);
  base::http::Request request{.url = shared.settings->endpoint, .headers = {{"Accept", "application/json"}}};
  auto response = c->send(request);
  if (!response) return base::fail("cannot fetch the update feed: " + response.error().message);
  return std::move(response->body);
}

// An unnamed file in the application's private download folder (the cache folder, where there is
// room for an update, else the private temporary folder): nothing else can open or replace it,
// and it is gone when the last descriptor closes.
base::Result<base::UniqueFd> unnamed_file(const fs::path& download_dir) {
  base::Result<fs::path> dir = download_dir;
  // Without a cache folder the path is empty, and a folder that cannot be made private is not used
  // either. Both cases fall back to the private temporary folder.
  if (download_dir.empty() || !base::ensure_private_dir(download_dir)) dir = base::private_temp_dir();
  if (!dir) return std::unexpected(dir.error());
  base::UniqueFd fd(::open(dir->c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd) return fd;
  // These two errors mean that the file system or the kernel does not support O_TMPFILE, so a
  // named file is tried instead. Others, such as a full disk, would hit the second way as well and
  // are reported at once.
  if (errno != EOPNOTSUPP && errno != EISDIR) return base::fail_errno("cannot create a file for the update");
  // mkostemp writes the chosen name into this buffer, so it must be a writable string, and unlink
  // then needs the changed name. Once the name is removed, the file lives only through the
  // descriptor.
  std::string pattern = (*dir / "update-XXXXXX").string();
  fd = base::UniqueFd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd) return base::fail_errno("cannot create a file for the update");
  ::unlink(pattern.c_str());
  return fd;
}

// Downloads the update into a new unnamed file and keeps it in `update` only once its signature
// verifies; the page of `label` hears of the progress.
base::Status download(const Shared& shared, Update& update, const AppHandle& app, const std::string& label,
                      std::uint32_t rid) {
  // The steps run from cheap to costly: decode the signature, check the signed version, fetch the
  // bytes, then verify them. A failure at one step ends the download before the next.
  auto signature = minisign::decode_signature(update.release.signature);
  if (!signature) return std::unexpected(signature.error());
  // The version travels in the signed trusted comment: before anything is fetched, the signature
  // must vouch for the very version the feed offers, and that version must be newer.
  if (auto signer = minisign::verify_trusted_comment(shared.settings->key, *signature); !signer) return signer;
  if (auto version = update_feed::check_signed_version(signature->trusted_comment, update.release.version,
                                                       shared.current_text);
      !version) {
    return version;
  }
  // Drops an earlier artifact before the transfer starts. If this download then fails, install
  // finds none and refuses, and does not take up the older file.
  update.artifact.reset();

  auto file = unnamed_file(shared.download_dir);
  if (!file) return std::unexpected(file.error());
  auto c = client(shared, static_cast<std::size_t>(shared.options.max_update_bytes), shared.options.download_timeout,
                  {shared.options.download_least_bytes_per_second, shared.options.download_least_speed_period});
  if (!c) return base::fail("cannot download the update: " + c.error().message);

  // `received` counts the bytes stored so far, and `reported` is its value at the last progress
  // event. `any_reported` is needed for an empty body, where both are 0 and the page would
  // otherwise get no event.
  std::uint64_t received = 0, reported = 0;
  bool any_reported = false;
  std::optional<std::uint64_t> total;
  // The body callback can only answer true or false, so the reason for stopping is kept out here,
  // as with `too_slow` below, and read after send returns.
  std::optional<base::Error> write_failure;
  // The whole download's bound, which grows with its size: checked as each piece arrives (a
  // download that brings no piece at all fails by the least speed first).
  const auto started = std::chrono::steady_clock::now();
  // At least 1, because the value is used as a divisor below.
  const std::uint64_t average = std::max<std::uint64_t>(1, shared.options.download_average_bytes_per_second);
  const auto allowed = [&](std::uint64_t size) {
    // Whole seconds and the remainder are worked out apart, so that a large size is not multiplied
    // by 1000 first and overflowed. For 2500000 bytes at 1000000 a second this gives 2 * 1000 +
    // 500000 * 1000 / 1000000 = 2500 ms, and the grace time is added to that.
    const std::uint64_t ms = size / average * 1000 + size % average * 1000 / average;
    return shared.options.download_grace + std::chrono::milliseconds(static_cast<std::int64_t>(ms));
  };
  std::optional<std::string> too_slow;
  auto report = [&] {
    (void)app.emit_to(label, kDownloadProgressEvent,
                      Json{{"rid", rid}, {"downloaded", received}, {"total", total ? Json(*total) : Json(nullptr)}});
    reported = received;
    any_reported = true;
  };
  // The feed names the update's address: held to the public-address rule unless it is on the
  // feed's own origin.
  base::http::Request request{.url = update.release.url, .trusted_origin = shared.settings->endpoint};
  // Stores each piece as it arrives, so the update is never held in memory as a whole. Returning
  // false ends the transfer.
  request.on_body = [&](std::string_view piece, std::optional<std::uint64_t> declared) {
    total = declared;
    for (std::size_t done = 0; done < piece.size();) {
      // write may take fewer bytes than it was given, so the loop goes on from where it stopped. A
      // call interrupted by a signal has written nothing and is repeated.
      ssize_t n = ::write(file->get(), piece.data() + done, piece.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        write_failure = base::fail_errno("cannot store the update").error();
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    received += piece.size();
    // With a declared size the bound is the same for each piece. Without one it is worked out from
    // what has arrived, so it grows during the download and acts as a least average speed after
    // the grace time.
    if (std::chrono::steady_clock::now() - started > allowed(declared.value_or(received))) {
      if (declared) {
        // Adding 999 rounds up to whole seconds, so 2500 ms is reported as 3 seconds and a bound
        // under a second does not read as 0.
        const auto seconds = (allowed(*declared).count() + 999) / 1000;
        too_slow = "its " + std::to_string(*declared) + " bytes did not arrive within the " + std::to_string(seconds) +
                   " seconds allowed for them";
      } else {
        too_slow = "it arrived more slowly than " + std::to_string(average) + " bytes a second after its first " +
                   std::to_string((shared.options.download_grace.count() + 999) / 1000) + " seconds";
      }
      return false;
    }
    // An event goes out after at least 64 KiB or one hundredth of the total, whichever is more.
    // For 50000000 bytes the step is 500000, so the page gets about a hundred events however small
    // the pieces are.
    const std::uint64_t step = std::max<std::uint64_t>(64u * 1024u, total.value_or(0) / 100);
    // The piece that completes a declared size is left to the report after the transfer, so the
    // final count is not sent twice. An unknown total never equals `received`.
    if (received - reported >= step && received != total) report();
    return true;
  };
  auto response = c->send(request);
  // The two causes noted by the callback are looked at before the response, as a transfer stopped
  // by the callback would otherwise be reported with a less exact message.
  if (write_failure) return std::unexpected(*write_failure);
  if (too_slow) return base::fail("cannot download the update: " + *too_slow);
  if (!response) return base::fail("cannot download the update: " + response.error().message);
  // The real size is known now, also when the server declared none, so the last event can show a
  // full bar.
  total = received;
  if (!any_reported || reported != received) report();

  // Checks the bytes through the same descriptor that is later handed to the installer. On failure
  // `file` closes on return, and the unnamed file is gone with it.
  if (auto verified = minisign::verify_file(shared.settings->key, *signature, file->get()); !verified) {
    return verified;
  }
  update.artifact = std::move(*file);
  update.installed = false;
  return {};
}

// Works on the artifact that download left in the update, so a download must have succeeded first.
// The versions are compared again here, against the running program, directly before the folder is
// replaced.
base::Status install(const Shared& shared, Update& update) {
  if (!update.artifact) return base::fail("the update has not been downloaded");
  if (update.installed) return base::fail("the update is already installed");
  // Never a downgrade or a reinstall, whatever the feed said.
  if (update_feed::compare(update.version, shared.current) <= 0) {
    return base::fail("version " + update.release.version + " is not newer than the running version " +
                      shared.current_text);
  }
#if defined(_WIN32)
  return base::fail("installing updates is not available on this platform");
#else
  if (shared.program_dir.empty()) return base::fail("the program folder is unknown");
  if (auto done = update_install::install_program_folder(update.artifact.get(), shared.program_dir, shared.program_name);
      !done) {
    return done;
  }
  // The running version does not change until the program restarts, so the version check alone
  // would let the same update be installed a second time. This flag stops that.
  update.installed = true;
  return {};
#endif
}

// Answers four commands of a window. check reads the feed and stores an Update among the window's
// resources, and the page gets its id back as "rid". download, install and download_and_install
// take that id and work on the stored Update. The work runs in spawned tasks, which hold their own
// copies of what they need, and each answers through the responder it was given.
class UpdaterPlugin : public Plugin {
 public:
  explicit UpdaterPlugin(UpdaterOptions options) : shared_(std::make_shared<Shared>()) {
    shared_->options = std::move(options);
  }

  std::string name() const override { return "updater"; }

  base::Status setup(AppHandle& app) override {
    Shared& s = *shared_;
    s.program_dir = s.options.program_dir;
    // A folder or name given in the options wins; the running program's own is only looked up when
    // the option is empty.
    if (s.program_dir.empty()) {
      if (auto dir = app.path().executable_dir()) s.program_dir = *dir;
    }
    s.program_name = s.options.program_name;
    if (s.program_name.empty()) {
      std::error_code ec;
      // The link leads to the running executable. With the error code passed, a failure throws
      // nothing and leaves an empty name.
      s.program_name = fs::read_symlink("/proc/self/exe", ec).filename().string();
    }
    if (auto cache = app.path().app_cache_dir()) s.download_dir = *cache / "updates";
    s.current_text = app.package_info().version;
    // Both results are taken first, and a bad version is reported before bad settings. Only when
    // both are good are `current` and `settings` filled in.
    auto current = update_feed::parse_version(s.current_text);
    auto settings = read_settings(app.config().plugins);
    if (!current) {
      s.unavailable = "the running " + current.error().message;
    } else if (!settings) {
      s.unavailable = settings.error().message;
    } else {
      s.current = std::move(*current);
      s.settings = std::move(*settings);
    }
    if (!s.settings) std::cerr << "updater: updates are unavailable: " << s.unavailable << "\n";
    // This program runs, so the version an earlier install replaced is no longer needed.
    if (!s.program_dir.empty()) {
      (void)app.runtime().spawn_blocking([dir = s.program_dir] { update_install::remove_install_leftovers(dir); });
    }
    // Success even when updates are unavailable: the reason has been printed, and invoke gives it
    // to a page that asks, so a bad setting does not make setup fail.
    return {};
  }

  // Unknown commands are refused before the availability check, so they get the same answer
  // whether or not updates are set up.
  void invoke(std::string_view command, Invoke& call) override {
    const std::string cmd(command);
    if (cmd != "check" && cmd != "download" && cmd != "install" && cmd != "download_and_install") {
      call.responder.error(unsupported_text(call.command));
      return;
    }
    // The tasks below may still run after this call has returned, so they capture copies of this
    // pointer and of the values below, and not `this` or `call`.
    std::shared_ptr<Shared> shared = shared_;
    if (!shared->settings) {
      call.responder.error("updates are unavailable: " + shared->unavailable);
      return;
    }
    const std::string label = call.window_label;
    // Resources are stored and looked up under this window instance, so an id is used together
    // with the window that ran the check.
    const std::uint64_t owner = call.window_instance;
    std::shared_ptr<detail::Core> core = call.core;
    Responder responder = call.responder;
    if (cmd == "check") {
      core->runtime.spawn_command(responder, [shared, core, owner]() -> Reply {
        // The result has three layers, opened one by one below: whether the task ran, whether the
        // check succeeded, and whether there is an update to offer. Nothing to offer is no error
        // and is answered with null.
        auto found = core->runtime.block_on([&] { return check(*shared); });
        if (!found) return Reply::failure(found.error().message);
        if (!*found) return Reply::failure(found->error().message);
        if (!**found) return Reply::value(nullptr);
        update_feed::Release& release = ***found;
        auto update = std::make_shared<Update>();
        update->version = *update_feed::parse_version(release.version);
        // Must be built before the release is moved into the update, since it copies the texts out
        // of it.
        Json answer{{"version", release.version},
                    {"currentVersion", shared->current_text},
                    {"date", release.date ? Json(*release.date) : Json(nullptr)},
                    {"notes", release.notes ? Json(*release.notes) : Json(nullptr)}};
        update->release = std::move(release);
        auto rid = core->resources.add(owner, update);
        if (!rid) return Reply::failure("the window that asked has closed");
        answer["rid"] = *rid;
        return Reply::value(std::move(answer));
      });
      return;
    }
    auto rid = args::u32(call, "rid");
    if (!rid) {
      call.responder.error(rid.error().message);
      return;
    }
    AppHandle app = call.app();
    core->runtime.spawn_command(responder, [shared, core, app, label, owner, cmd, rid = *rid]() -> Reply {
      // An unknown id and the id of another kind of resource both give null here and the same
      // answer. The pointer also keeps the update alive while the work runs, even if the window
      // closes meanwhile.
      auto update = std::dynamic_pointer_cast<Update>(core->resources.get(owner, rid));
      if (!update) return Reply::failure("invalid resource id " + std::to_string(rid));
      // One lock serves the whole plugin, so a second window is refused as well. It is tried and
      // not waited for, because a download can take long, and it is held until this task has its
      // result.
      std::unique_lock busy(shared->busy, std::try_to_lock);
      if (!busy.owns_lock()) return Reply::failure("an update is already being downloaded or installed");
      auto done = core->runtime.block_on([&]() -> base::Status {
        // "download" runs the first step only, "install" the second only, and
        // "download_and_install" both, ending at the first if that fails.
        if (cmd != "install") {
          if (auto got = download(*shared, *update, app, label, rid); !got) return got;
        }
        if (cmd != "download") return install(*shared, *update);
        return {};
      });
      // The outer result tells whether the task ran, the inner one whether the download or install
      // succeeded.
      if (!done) return Reply::failure(done.error().message);
      if (!*done) return Reply::failure(done->error().message);
      return Reply::value(nullptr);
    });
  }

 private:
  // Gives an empty optional when the feed offers nothing for the running version, which is kept
  // apart from a failure to fetch or read the feed.
  static base::Result<std::optional<update_feed::Release>> check(const Shared& shared) {
    auto feed = fetch_feed(shared);
    if (!feed) return std::unexpected(feed.error());
    return update_feed::read_release(*feed, shared.current);
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace

// Only stores the options; the settings are read and the folders found when setup is called.
std::unique_ptr<Plugin> updater_plugin(UpdaterOptions options) {
  return std::make_unique<UpdaterPlugin>(std::move(options));
}

}  // namespace framework
