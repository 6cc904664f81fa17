#pragma once
// What the HAL sender needs of a client: one PUT of a JSON body at a time to one URL.
#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "support/error.h"

namespace hal_generic {

class PutClient {
 public:
  virtual ~PutClient() = default;

  // PUTs body with "Content-Type: application/json". Completes with the answer's status (any
  // status is an answer), or an error whose text names the reason ("connection refused", "timed
  // out after 1000 ms", "certificate verify failed: ...") without the URL.
  //
  // body is sent from the caller's memory: it must stay alive and unchanged until the co_await
  // has completed. One Put at a time: the next starts after the previous one has completed.
  virtual boost::asio::awaitable<support::Result<int>> Put(std::string_view body) = 0;
};

}  // namespace hal_generic
