#include "rollingstock/rollingstock.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace rollingstock {
namespace {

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

TEST(RollingStock, EnvironmentIsReadAtEveryCallAndUpperCased) {
  setenv("ZUMI_RSU_VRK_TYPE", "tavo", 1);
  EXPECT_EQ(GetRollingStockTrainType(), "TAVO");
  setenv("ZUMI_RSU_VRK_TYPE", " TaVo ", 1);
  EXPECT_EQ(GetRollingStockTrainType(), " TAVO ");
  setenv("ZUMI_RSU_VRK_TYPE", "", 1);
  EXPECT_EQ(GetRollingStockTrainType(), "");
  setenv("ZUMI_RSU_VRK_SUBTYPE", "tavo_5", 1);
  EXPECT_EQ(GetRollingStockTrainSubType(), "TAVO_5");
  EXPECT_TRUE(rsuIs5Car());
  setenv("ZUMI_RSU_NR", "rs-2801", 1);
  EXPECT_EQ(GetRollingStockNumber(), "rs-2801");
}

TEST(RollingStock, UpperCaseIsTheSimpleUnicodeMapping) {
  EXPECT_EQ(ToUpper("tavo_größe"), "TAVO_GRÖßE");  // ß has no single upper-case character
  EXPECT_EQ(ToUpper("éèçñ"), "ÉÈÇÑ");
  EXPECT_EQ(ToUpper(std::string("a\xff"
                                "b",
                                3)),
            std::string("A\xff"
                        "B",
                        3));
}

TEST(RollingStockDeathTest, MissingVariablesEndTheProcess) {
  unsetenv("ZUMI_RSU_VRK_TYPE");
  EXPECT_EXIT(GetRollingStockTrainType(), testing::ExitedWithCode(1),
              "no ZUMI_RSU_VRK_TYPE defined");
  unsetenv("ZUMI_RSU_VRK_SUBTYPE");
  EXPECT_EXIT(rsuIs5Car(), testing::ExitedWithCode(1), "no ZUMI_RSU_VRK_SUBTYPE defined");
  unsetenv("ZUMI_RSU_NR");
  EXPECT_EXIT(GetRollingStockNumber(), testing::ExitedWithCode(2), "^No ZUMI_RSU_NR defined\n$");
}

}  // namespace
}  // namespace rollingstock
