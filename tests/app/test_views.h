#pragma once
// The operator's views with a chain and TLS material of their own, for tests.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "app/status.h"
#include "app/tls_status.h"
#include "watch/chain.h"

namespace app {

struct TestViews {
  explicit TestViews(TrainIdentity train = {}, std::vector<std::string> ringGeometry = {},
                     std::chrono::nanoseconds staleThreshold = {},
                     std::vector<std::string> secrets = {})
      : model(chain, tls, std::move(train), std::move(ringGeometry), staleThreshold,
              std::move(secrets)) {}

  watch::Chain chain;
  TlsStatus tls{chain.history};
  StatusModel model;
};

}  // namespace app
