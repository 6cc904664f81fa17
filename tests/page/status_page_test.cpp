// The page the binary serves is status_page.html as written, and it loads nothing from elsewhere:
// a train network has no internet.
#include "app/status_page.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace {

TEST(StatusPage, ServesTheHtmlFileAsWritten) {
  std::ifstream file(DML_SOURCE_DIR "/src/app/status_page.html", std::ios::binary);
  ASSERT_TRUE(file) << "status_page.html not found";
  std::ostringstream text;
  text << file.rdbuf();
  EXPECT_EQ(app::StatusPageHtml(), text.str());
  EXPECT_TRUE(app::StatusPageHtml().starts_with("<!doctype html>"));
}

TEST(StatusPage, LoadsNothingFromElsewhere) {
  const std::string page(app::StatusPageHtml());
  // The one absolute address is the SVG namespace, which names and never loads.
  const std::regex absolute(R"((https?:)?//[A-Za-z0-9.-]+)");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), absolute);
       it != std::sregex_iterator(); ++it) {
    EXPECT_EQ(it->str(), "http://www.w3.org") << "at offset " << it->position();
  }
  for (const char* loader : {"<link", "<img", "<iframe", "@import", "url(", "<script src"}) {
    EXPECT_EQ(page.find(loader), std::string::npos) << loader;
  }
  EXPECT_EQ(page.find("innerHTML"), std::string::npos) << "texts go in as text";
}

}  // namespace
