#pragma once
// The places of long requests ("upload.accept", "signature.verify", "media.prepare",
// "print.submit"): at most four run at once, and a long request that finds them all taken is
// answered busy. The host can reserve a place before it writes an upload file
// ("upload.reserve"), so that a busy service costs it no write of up to 64 MiB: the
// "upload.accept" whose params name the reservation runs in the reserved place, and
// "upload.release" gives back a place that no upload will use.
//
// A reservation that no upload has taken once the host's wait for a reply has run out
// (kReservationLife after it was made) is given back: the host has then given up on it (its
// reply was lost, or so was the "upload.release"), and a place held for ever would leave every
// long request busy until the service restarts. An upload that names it later takes a free place
// or is busy, as one that names no reservation.
//
// Admissions, reservations and releases happen on the request loop's thread only; a place is
// given back from the thread that wrote its request's reply.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace ofd {

inline constexpr std::string_view kReserveMethod = "upload.reserve";
inline constexpr std::string_view kReleaseMethod = "upload.release";

// "upload.reserve" and "upload.release": answered by the request loop itself, never dispatched.
bool is_place_method(std::string_view method);

// How long a reservation waits for its upload: the host's longest wait for a reply.
inline constexpr std::chrono::milliseconds kReservationLife = std::chrono::seconds(180);

class LongRequests {
 public:
  using Clock = std::chrono::steady_clock;

  // `now` and `reservation_life` are the product's by default; tests give their own.
  explicit LongRequests(std::function<Clock::time_point()> now = Clock::now,
                        std::chrono::milliseconds reservation_life = kReservationLife);

  enum class Admission {
    Short,     // not a long request: it runs without a place
    Admitted,  // it runs in a place, to be given back once its reply is written
    Busy,      // every place is taken: it is answered busy and not run
  };

  // What becomes of a request of `method` with `params`. An "upload.accept" whose params name a
  // reservation ("reservation") held here takes that place; any other long request (an
  // "upload.accept" naming an unknown reservation included) takes a free place or is busy.
  Admission admit(std::string_view method, const base::Json& params);

  // "upload.reserve": {"reservation": token} for a newly reserved place, or the busy text when
  // every place is taken.
  base::Result<base::Json> reserve();

  // "upload.release": gives back the place reserved under params "reservation";
  // {"released": whether such a reservation was held}.
  base::Json release(const base::Json& params);

  // The place of an admitted request.
  void give_back();

  // Places taken, reserved ones included (expired reservations count until the next admission,
  // reservation or release gives them back).
  std::size_t taken() const { return taken_.load(); }
  std::size_t reserved() const { return reserved_.size(); }

 private:
  bool take();
  // Gives back the places of reservations that have outlived `reservation_life_`.
  void expire();
  // The token named in params "reservation", if it is one held here; it is no longer held.
  bool claim(const base::Json& params);

  std::function<Clock::time_point()> now_;
  std::chrono::milliseconds reservation_life_;
  std::atomic<std::size_t> taken_{0};
  // Each held reservation's token and the time it was made.
  std::map<std::string, Clock::time_point, std::less<>> reserved_;
  std::uint64_t next_token_ = 1;
};

}  // namespace ofd
