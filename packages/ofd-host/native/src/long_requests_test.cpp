// The places of long requests: four at once, reservations that hold a place until the upload
// that names them runs in it, they are released, or the host can no longer be waiting for them.
#include "packages/ofd-host/native/src/long_requests.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "packages/ofd-host/native/src/protocol.hpp"

namespace ofd {
namespace {

using base::Json;
using Admission = LongRequests::Admission;

Json with(const std::string& token) { return Json{{"inputId", "x"}, {"reservation", token}}; }

TEST(LongRequests, FourPlacesAndShortRequestsNeedNone) {
  LongRequests places;
  for (const char* method : {"upload.accept", "signature.verify", "media.prepare", "print.submit"}) {
    EXPECT_EQ(places.admit(method, nullptr), Admission::Admitted) << method;
  }
  EXPECT_EQ(places.admit("signature.verify", nullptr), Admission::Busy);
  for (const char* method : {"capabilities", "trust.list", "session.close", ""}) {
    EXPECT_EQ(places.admit(method, nullptr), Admission::Short) << method;
  }
  places.give_back();
  EXPECT_EQ(places.admit("media.prepare", nullptr), Admission::Admitted);
  EXPECT_EQ(places.taken(), 4u);
}

TEST(LongRequests, AReservedPlaceIsTheUploadsThatNamesIt) {
  LongRequests places;
  std::vector<std::string> tokens;
  for (int i = 0; i < 4; ++i) {
    auto reserved = places.reserve();
    ASSERT_TRUE(reserved) << i;
    tokens.push_back((*reserved)["reservation"]);
  }
  EXPECT_EQ(std::set<std::string>(tokens.begin(), tokens.end()).size(), 4u) << "tokens of their own";
  // Every place is reserved: a fifth reservation and any other long request are busy.
  EXPECT_EQ(places.reserve().error().message, kBusyText);
  struct Case {
    const char* method;
    Json params;
    Admission admission;
  };
  const Case cases[] = {
      {"signature.verify", with(tokens[0]), Admission::Busy},  // only uploads run in a reserved place
      {"upload.accept", Json{{"inputId", "x"}}, Admission::Busy},
      {"upload.accept", with("no such reservation"), Admission::Busy},
      {"upload.accept", Json{{"reservation", 1}}, Admission::Busy},
      {"upload.accept", with(tokens[0]), Admission::Admitted},
      {"upload.accept", with(tokens[0]), Admission::Busy},  // a reservation serves one upload
      {"upload.accept", with(tokens[1]), Admission::Admitted},
  };
  for (const Case& c : cases) EXPECT_EQ(places.admit(c.method, c.params), c.admission) << c.method << " " << c.params;
  EXPECT_EQ(places.taken(), 4u);
  EXPECT_EQ(places.reserved(), 2u);

  // A released reservation gives its place back, once.
  EXPECT_EQ(places.release(Json{{"reservation", tokens[2]}}), (Json{{"released", true}}));
  EXPECT_EQ(places.release(Json{{"reservation", tokens[2]}}), (Json{{"released", false}}));
  EXPECT_EQ(places.release(Json{{"reservation", tokens[0]}}), (Json{{"released", false}})) << "already used";
  EXPECT_EQ(places.release(nullptr), (Json{{"released", false}}));
  EXPECT_EQ(places.taken(), 3u);
  // The released reservation is no longer held: an upload naming it takes the free place.
  EXPECT_EQ(places.admit("upload.accept", with(tokens[2])), Admission::Admitted);
  EXPECT_EQ(places.taken(), 4u);
  EXPECT_EQ(places.reserved(), 1u);
  EXPECT_EQ(places.admit("upload.accept", with(tokens[2])), Admission::Busy);

  // The uploads' replies are written: their places are free again.
  places.give_back();
  places.give_back();
  places.give_back();
  EXPECT_TRUE(places.reserve());
  EXPECT_EQ(places.taken(), 2u);
  EXPECT_EQ(places.reserved(), 2u);
}

TEST(LongRequests, AReservationNoUploadTookIsGivenBackOnceTheHostHasStoppedWaiting) {
  // The service's clock, moved by the test.
  auto now = LongRequests::Clock::time_point{} + std::chrono::hours(1);
  LongRequests places([&] { return now; }, std::chrono::seconds(180));
  EXPECT_EQ(kReservationLife, std::chrono::seconds(180)) << "the host's longest wait for a reply";
  // Four reservations whose replies, or whose releases, the host never saw.
  std::vector<std::string> lost;
  for (int i = 0; i < 4; ++i) lost.push_back((*places.reserve())["reservation"]);
  now += std::chrono::seconds(179);
  EXPECT_EQ(places.admit("signature.verify", nullptr), Admission::Busy) << "the host may still be waiting";
  EXPECT_EQ(places.reserve().error().message, kBusyText);
  // One upload takes its place in time; its reply is written.
  EXPECT_EQ(places.admit("upload.accept", with(lost.back())), Admission::Admitted);
  lost.pop_back();
  places.give_back();
  auto fresh = places.reserve();
  ASSERT_TRUE(fresh);

  // The host has stopped waiting for the other three: their places are free again.
  now += std::chrono::seconds(1);
  for (const char* method : {"signature.verify", "media.prepare", "print.submit"}) {
    EXPECT_EQ(places.admit(method, nullptr), Admission::Admitted) << method;
  }
  EXPECT_EQ(places.taken(), 4u);
  EXPECT_EQ(places.reserved(), 1u) << "the reservation made later still waits";
  // A late upload naming an expired reservation is one without a reservation; a late release
  // gives back nothing.
  EXPECT_EQ(places.admit("upload.accept", with(lost[0])), Admission::Busy);
  EXPECT_EQ(places.release(Json{{"reservation", lost[1]}}), (Json{{"released", false}}));
  EXPECT_EQ(places.taken(), 4u);
  places.give_back();
  EXPECT_EQ(places.admit("upload.accept", with(lost[2])), Admission::Admitted);
  EXPECT_EQ(places.taken(), 4u);

  // The later reservation too expires when nothing takes it, 180 s after it was made, and only once.
  now += std::chrono::seconds(178);
  EXPECT_EQ(places.reserve().error().message, kBusyText);
  now += std::chrono::seconds(1);
  EXPECT_EQ(places.admit("media.prepare", nullptr), Admission::Admitted);
  EXPECT_EQ(places.reserved(), 0u);
  EXPECT_EQ(places.release(Json{{"reservation", (*fresh)["reservation"]}}), (Json{{"released", false}}));
  EXPECT_EQ(places.taken(), 4u);
  EXPECT_EQ(places.admit("media.prepare", nullptr), Admission::Busy);
}

TEST(LongRequests, OnlyReservationsAreAnsweredByTheLoop) {
  EXPECT_TRUE(is_place_method("upload.reserve"));
  EXPECT_TRUE(is_place_method("upload.release"));
  for (const char* method : {"upload.accept", "upload", "Upload.reserve", "upload.reserve "}) {
    EXPECT_FALSE(is_place_method(method)) << method;
  }
}

}  // namespace
}  // namespace ofd
