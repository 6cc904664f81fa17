#include "app/status_page.h"

namespace app {

std::string_view StatusPageHtml() {
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>device_monitoring_logic"
         "</title></head><body><p>Loading&hellip;</p></body></html>\n";
}

}  // namespace app
