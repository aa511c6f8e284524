/*
 * Keeps one atomic count of taken places and a map of tokens for those reserved ahead. Long
 * admissions, reservations and releases first sweep out expired tokens, so a lapsed one can
 * neither block a place nor be claimed. Claiming a token leaves the count alone: the place passes
 * to the upload, whose give_back lowers it later, or release lowers it at once.
 */
#include "packages/ofd-host/native/src/long_requests.hpp"

#include "packages/ofd-host/native/src/protocol.hpp"

namespace ofd {

bool is_place_method(std::string_view method) { return method == kReserveMethod || method == kReleaseMethod; }

namespace {

// Null when params is no object or the member is missing or not a string, so {"reservation": 1}
// names nothing. The result points into params.
const std::string* reservation_of(const base::Json& params) {
  if (!params.is_object()) return nullptr;
  auto it = params.find("reservation");
  if (it == params.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

LongRequests::LongRequests(std::function<Clock::time_point()> now, std::chrono::milliseconds reservation_life)
    : now_(std::move(now)), reservation_life_(reservation_life) {}

void LongRequests::expire() {
  const Clock::time_point now = now_();
  for (auto it = reserved_.begin(); it != reserved_.end();) {
    if (now - it->second >= reservation_life_) {
      it = reserved_.erase(it);
      give_back();
    } else {
      ++it;
    }
  }
}

bool LongRequests::take() {
  // Only the request loop's thread adds: the test and the addition need not be one step.
  if (taken_.load() >= kMaxLongRequests) return false;
  // A give_back from another thread since the test only lowers the count, so the limit still
  // holds.
  taken_.fetch_add(1);
  return true;
}

bool LongRequests::claim(const base::Json& params) {
  const std::string* token = reservation_of(params);
  if (token == nullptr) return false;
  auto it = reserved_.find(*token);
  if (it == reserved_.end()) return false;
  reserved_.erase(it);
  return true;
}

LongRequests::Admission LongRequests::admit(std::string_view method, const base::Json& params) {
  if (!is_long_request(method)) return Admission::Short;
  expire();
  // The method is tested first because claim uses up the token, which another long method must not
  // do.
  if (method == "upload.accept" && claim(params)) return Admission::Admitted;
  return take() ? Admission::Admitted : Admission::Busy;
}

base::Result<base::Json> LongRequests::reserve() {
  expire();
  if (!take()) return base::fail(kBusyText);
  std::string token = std::to_string(next_token_++);
  reserved_.emplace(token, now_());
  return base::Json{{"reservation", std::move(token)}};
}

base::Json LongRequests::release(const base::Json& params) {
  expire();
  const bool held = claim(params);
  if (held) give_back();
  return base::Json{{"released", held}};
}

void LongRequests::give_back() { taken_.fetch_sub(1); }

}  // namespace ofd
