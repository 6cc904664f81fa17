#pragma once
// Test helpers for the tables and fixtures that run in both cycle modes:
//   INSTANTIATE_TEST_SUITE_P(BothModes, PortDropCycle, ::testing::ValuesIn(support::kCycleModes),
//                            support::CycleModeName);
//   for (const support::CycleMode mode : support::kCycleModes) { SCOPED_TRACE(...); ... }
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "support/cycle_mode.h"

namespace support {

inline constexpr CycleMode kCycleModes[] = {CycleMode::kKept, CycleMode::kFromScratch};

inline void PrintTo(CycleMode mode, std::ostream* os) {
  *os << (mode == CycleMode::kKept ? "kept" : "from scratch");
}

// The name of a test's instance for the mode: Kept or FromScratch.
inline std::string CycleModeName(const ::testing::TestParamInfo<CycleMode>& info) {
  return info.param == CycleMode::kKept ? "Kept" : "FromScratch";
}

}  // namespace support
