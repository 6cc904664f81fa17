#pragma once
// The operator's page served on GET /: one self-contained HTML document (no external assets)
// that draws the ring and the chain's counters from GET /status.
#include <string_view>

namespace app {

std::string_view StatusPageHtml();

}  // namespace app
