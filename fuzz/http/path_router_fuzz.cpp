// Path cleaning and the router on arbitrary methods and targets: never crashes; cleaning is
// idempotent and yields a path that starts with '/'; every answer is one of the router's.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/router.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string clean = http::CleanPath(input);
  if (clean.empty() || clean[0] != '/') std::abort();
  if (http::CleanPath(clean) != clean) std::abort();

  // First line: method, the rest: the target.
  const std::size_t cut = input.find('\n');
  const std::string_view method = cut == std::string_view::npos ? "GET" : input.substr(0, cut);
  const std::string_view target = cut == std::string_view::npos ? input : input.substr(cut + 1);

  static http::Router* router = [] {
    auto* r = new http::Router();
    r->Use(http::CorsMethodMiddleware(*r));
    auto ok = [](http::Request, http::Exchange&) -> boost::asio::awaitable<http::Response> {
      http::Response response;
      response.body() = "ok";
      co_return response;
    };
    r->Handle("/infoz", {"GET", "OPTIONS"}, ok);
    r->Handle("/livez", {"GET", "OPTIONS"}, ok);
    r->Handle("/readyz", {"GET", "OPTIONS"}, ok);
    r->Handle("/devicestatus", {"PUT", "POST", "OPTIONS"}, ok);
    return r;
  }();
  http::Request request;
  try {
    request.method_string(method);
    request.target(target);
  } catch (...) {
    return 0;  // Beast refuses some method texts; the server never hands such requests on
  }
  // The router answers at once: its coroutine runs to the end on a context of its own.
  static boost::asio::io_context ioc;
  http::Unbounded exchange;
  std::optional<http::Response> response;
  boost::asio::co_spawn(ioc, router->Serve(std::move(request), exchange),
                        [&](std::exception_ptr, http::Response answer) { response = answer; });
  ioc.restart();
  ioc.run();
  if (!response) std::abort();
  const unsigned status = response->result_int();
  if (status != 200 && status != 301 && status != 404 && status != 405) std::abort();
  return 0;
}
