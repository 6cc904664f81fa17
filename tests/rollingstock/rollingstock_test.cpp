/*
 * Checks how the train's identity is read from environment variables and how its subtype tells a
 * five-car train. ReadIdentity reads the variables anew on each call, so a test can change them
 * and call it again.
 */
#include "rollingstock/rollingstock.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace rollingstock {
namespace {

// The text after the last underscore, or the whole text without one, must parse as 5. "ABC_05"
// passes, "5_ABC" fails on "ABC", and a number too large is just not five.
TEST(RollingStock, FiveCarTestOnTheLastPieceOfTheSubtype) {
  struct Row {
    const char* subtype;
    bool five_car;
  } rows[] = {
      {"ABC_5", true},   {"ABC_05", true}, {"ABC_+5", true},
      {"5", true},       {"X_Y_5", true},  {"_5", true},
      {"ABC_5A", false}, {"ABC-5", false}, {"ABC_5_", false},
      {"ABC_", false},   {"", false},      {"ABC_ 5", false},
      {"ABC_-5", false}, {"ABC_4", false}, {"ABC_99999999999999999999", false},
      {"5_ABC", false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(IsFiveCarSubType(row.subtype), row.five_car) << row.subtype;
}

TEST(RollingStock, IdentityTypesAreUpperCasedAndAbsencesKept) {
  setenv("ZUMI_RSU_VRK_TYPE", " TaVo ", 1);
  setenv("ZUMI_RSU_VRK_SUBTYPE", "tavo_5", 1);
  setenv("ZUMI_RSU_NR", "rs-2801", 1);
  Identity identity = ReadIdentity();
  // Only the case changes: the spaces stay, and the number keeps its small letters.
  EXPECT_EQ(identity.trainType, " TAVO ");
  EXPECT_EQ(identity.trainSubType, "TAVO_5");
  EXPECT_EQ(identity.number, "rs-2801");

  // Set but empty gives "", unset gives nullopt, so a reader can tell them apart.
  setenv("ZUMI_RSU_VRK_TYPE", "", 1);
  unsetenv("ZUMI_RSU_VRK_SUBTYPE");
  unsetenv("ZUMI_RSU_NR");
  identity = ReadIdentity();
  EXPECT_EQ(identity.trainType, "");
  EXPECT_EQ(identity.trainSubType, std::nullopt);
  EXPECT_EQ(identity.number, std::nullopt);
}

TEST(RollingStock, UpperCaseIsTheSimpleUnicodeMapping) {
  EXPECT_EQ(ToUpper("tavo_größe"), "TAVO_GRÖßE");  // ß has no single upper-case character
  EXPECT_EQ(ToUpper("éèçñ"), "ÉÈÇÑ");
  // 0xff is never valid UTF-8: it passes through unchanged and the letters around it are still
  // mapped.
  EXPECT_EQ(ToUpper(std::string("a\xff"
                                "b",
                                3)),
            std::string("A\xff"
                        "B",
                        3));
}

}  // namespace
}  // namespace rollingstock
