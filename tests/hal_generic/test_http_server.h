#pragma once
// The tests' recording HTTP server under the name the HAL tests first gave it.
#include "../testing/recording_server.h"

namespace hal_test {

using TestHttpServer = dml_testing::RecordingServer;
using RecordedRequest = dml_testing::RecordedRequest;

}  // namespace hal_test
