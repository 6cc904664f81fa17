#pragma once

namespace app {

// The service entry: the start-up sequence, then the wait for SIGINT or SIGTERM.
int Main(int argc, char** argv);

}  // namespace app
