#include "builder_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tolvane {
namespace {

struct ReservationCase {
  std::string name;
  uint64_t value_bytes;
  int64_t length;
  uint64_t gathered;
  uint64_t reserved;
};

// Arrow reserves the mean in doubles times the values gathered, truncated;
// nothing from an empty array. A product past 2^64 is no size at all, and
// saturates instead of converting out of range.
TEST(BuilderMemory, MeanReservationIsArrowsEstimate) {
  const std::vector<ReservationCase> cases = {
      {"mean times gathered", 1000, 10, 7, 700},
      {"a fraction truncated", 10, 3, 2, 6},
      {"no values to gather from", 0, 0, 5, 0},
      {"nothing gathered", 1000, 10, 0, 0},
      {"past 2^64", UINT64_MAX / 2, 1, 4, UINT64_MAX},
  };
  for (const ReservationCase& reservation : cases) {
    SCOPED_TRACE(reservation.name);
    EXPECT_EQ(mean_reservation(reservation.value_bytes, reservation.length, reservation.gathered),
              reservation.reserved);
  }
}

}  // namespace
}  // namespace tolvane
