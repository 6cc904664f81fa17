#pragma once
// The identity of the rolling-stock unit, read once from the environment at start-up.
#include <optional>
#include <string>

namespace rollingstock {

// Each value is absent when its variable is not set; start-up decides what an absence means.
struct Identity {
  std::optional<std::string> trainType;     // ZUMI_RSU_VRK_TYPE, upper-cased
  std::optional<std::string> trainSubType;  // ZUMI_RSU_VRK_SUBTYPE, upper-cased
  std::optional<std::string> number;        // ZUMI_RSU_NR unchanged
};

// Reads the three variables.
Identity ReadIdentity();

// True for a 5-car unit: the last "_" piece of the train subtype reads as the decimal integer 5.
bool IsFiveCarSubType(const std::string& subType);

// The simple one-to-one upper-case mapping of every character of a UTF-8 text; bytes that are
// not valid UTF-8 stay as they are.
std::string ToUpper(const std::string& text);

}  // namespace rollingstock
