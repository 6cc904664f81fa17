#pragma once
// The identity of the rolling-stock unit, read from the environment at every call.
#include <string>

namespace rollingstock {

// ZUMI_RSU_VRK_TYPE, upper-cased. Not set: fatal "no ZUMI_RSU_VRK_TYPE defined" (status 1).
std::string GetRollingStockTrainType();
// ZUMI_RSU_VRK_SUBTYPE, upper-cased. Not set: fatal "no ZUMI_RSU_VRK_SUBTYPE defined" (status 1).
std::string GetRollingStockTrainSubType();
// ZUMI_RSU_NR unchanged. Not set: start-up stop "No ZUMI_RSU_NR defined" (status 2).
std::string GetRollingStockNumber();

// True for a 5-car unit: the last "_" piece of the train subtype reads as the decimal integer 5.
bool rsuIs5Car();
// The 5-car test on a given subtype text.
bool IsFiveCarSubType(const std::string& subType);

// The simple one-to-one upper-case mapping of every character of a UTF-8 text; bytes that are
// not valid UTF-8 stay as they are.
std::string ToUpper(const std::string& text);

}  // namespace rollingstock
