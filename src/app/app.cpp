#include "app/app.h"

#include "logging/logging.h"

namespace app {

int Main(int, char**) {
  logging::Info("Shutting down");
  return 0;
}

}  // namespace app
