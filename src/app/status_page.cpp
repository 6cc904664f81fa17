#include "app/status_page.h"

namespace app {

namespace {

// status_page.html, written into a raw string literal by the build (see CMakeLists.txt).
constexpr std::string_view kStatusPageHtml =
#include "status_page_html.inc"
    ;

}  // namespace

std::string_view StatusPageHtml() { return kStatusPageHtml; }

}  // namespace app
