#include "http/router.h"

#include <algorithm>
#include <utility>

namespace http {

void Router::Use(Middleware middleware) { middlewares.push_back(std::move(middleware)); }

void Router::Handle(std::string path, std::vector<std::string> methods, Handler handler) {
  // The chain is made once: the first middleware around the second ... around the handler.
  for (auto m = middlewares.rbegin(); m != middlewares.rend(); ++m) {
    handler = [middleware = *m, next = std::move(handler)](Request r, Exchange& exchange) {
      return middleware(std::move(r), exchange, next);
    };
  }
  routes.push_back(Route{std::move(path), std::move(methods), std::move(handler)});
}

std::string_view TargetPath(std::string_view target) { return target.substr(0, target.find('?')); }

std::string_view TargetQuery(std::string_view target) {
  const auto q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  // Segments of the path, resolving "." and ".." against what came before; a rooted path
  // cannot climb above "/".
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(pos, end - pos);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    pos = end + 1;
  }
  std::string cleaned;
  cleaned.reserve(path.size() + 1);
  for (const std::string_view segment : segments) {
    cleaned.push_back('/');
    cleaned.append(segment);
  }
  if (cleaned.empty()) return "/";
  if (path.back() == '/') cleaned.push_back('/');
  return cleaned;
}

std::vector<std::string_view> Router::MethodsForPath(std::string_view path) const {
  std::vector<std::string_view> methods;
  for (const Route& route : routes) {
    if (route.path != path) continue;
    for (const std::string& m : route.methods) methods.push_back(m);
  }
  return methods;
}

namespace {

// A handler's coroutine for an answer that is ready at once.
boost::asio::awaitable<Response> Answer(Response response) { co_return response; }

}  // namespace

boost::asio::awaitable<Response> Router::Serve(Request r, Exchange& exchange) const {
  const std::string_view target = r.target();
  const std::string_view path = TargetPath(target);
  const std::string cleaned = CleanPath(path);
  Response response;
  if (cleaned != path) {
    std::string location = cleaned;
    const std::string_view query = TargetQuery(target);
    if (!query.empty()) {
      location.push_back('?');
      location.append(query);
    }
    response.set(beast_http::field::location, location);
    response.result(beast_http::status::moved_permanently);
    return Answer(std::move(response));
  }

  const std::string_view method = r.method_string();
  bool path_matched = false;
  for (const Route& route : routes) {
    if (route.path != path) continue;
    path_matched = true;
    if (std::find(route.methods.begin(), route.methods.end(), method) == route.methods.end()) {
      continue;
    }
    return route.handler(std::move(r), exchange);
  }
  if (path_matched) {
    response.result(beast_http::status::method_not_allowed);
    return Answer(std::move(response));
  }
  response.set(beast_http::field::content_type, "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.result(beast_http::status::not_found);
  response.body() = "404 page not found\n";
  return Answer(std::move(response));
}

Router::Middleware CorsMethodMiddleware(const Router& router) {
  return [&router](Request r, Exchange& exchange,
                   const Handler& next) -> boost::asio::awaitable<Response> {
    const std::vector<std::string_view> methods = router.MethodsForPath(TargetPath(r.target()));
    std::string joined;
    if (std::find(methods.begin(), methods.end(), "OPTIONS") != methods.end()) {
      for (const std::string_view m : methods) {
        if (!joined.empty()) joined.push_back(',');
        joined.append(m);
      }
    }
    Response response = co_await next(std::move(r), exchange);
    if (!joined.empty()) response.set("Access-Control-Allow-Methods", joined);
    co_return response;
  };
}

}  // namespace http
