/*
 * Picks the handler for a request by exact path and method, trying routes in the order they were
 * added, and itself answers what no route takes with a redirect, 405 or 404. Middlewares are built
 * into a route's handler when the route is added, so Use must come before the Handle calls it
 * should affect, and the router's own answers pass through none of them. Serving only reads the
 * routes, and views into them are held while a request is answered, so routes are added before
 * serving starts.
 */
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
  routes.push_back(Route{std::move(path), std::move(methods), std::move(handler), {}});
  // Every route with this path answers with the methods of them all, joined once here.
  const std::string& added = routes.back().path;
  // With GET on one route and POST, OPTIONS on another of the same path, both get
  // "GET,POST,OPTIONS"; without OPTIONS among them the text stays empty.
  std::string joined;
  bool options = false;
  for (const Route& route : routes) {
    if (route.path != added) continue;
    for (const std::string& m : route.methods) {
      if (!joined.empty()) joined.push_back(',');
      joined.append(m);
      options = options || m == "OPTIONS";
    }
  }
  for (Route& route : routes) {
    if (route.path == added) route.allowMethods = options ? joined : std::string();
  }
}

std::string_view TargetPath(std::string_view target) { return target.substr(0, target.find('?')); }

std::string_view TargetQuery(std::string_view target) {
  const auto q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

// For example "/a/./b/../c/" becomes "/a/c/", "a//b" becomes "/a/b" and "/.." becomes "/".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  // The segments of the path in turn, "." dropped and ".." taking back the segment written
  // before it; a rooted path cannot climb above "/".
  std::string cleaned;
  cleaned.reserve(path.size() + 1);
  std::size_t pos = 0;
  // pos may equal the size, which gives an empty last segment; the step past it then ends the
  // loop.
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(pos, end - pos);
    if (segment == "..") {
      const std::size_t last = cleaned.rfind('/');
      cleaned.resize(last == std::string::npos ? 0 : last);
    } else if (!segment.empty() && segment != ".") {
      cleaned.push_back('/');
      cleaned.append(segment);
    }
    pos = end + 1;
  }
  if (cleaned.empty()) return "/";
  if (path.back() == '/') cleaned.push_back('/');
  return cleaned;
}

std::string_view Router::AllowMethods(std::string_view path) const {
  // Handle gave all routes of one path the same text, so the first match is enough.
  for (const Route& route : routes) {
    if (route.path == path) return route.allowMethods;
  }
  return {};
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
      // A later route may have the same path with this method; 405 is only right once all have
      // been tried.
      continue;
    }
    // target, path and method are views into r, so none of them may be used after this move.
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

// The router is kept by reference and asked on each request, so it must outlive the middleware,
// but its routes may be added afterwards.
Router::Middleware CorsMethodMiddleware(const Router& router) {
  return [&router](Request r, Exchange& exchange,
                   const Handler& next) -> boost::asio::awaitable<Response> {
    // Looked up before r is moved into next, which takes the target with it.
    const std::string_view allowed = router.AllowMethods(TargetPath(r.target()));
    Response response = co_await next(std::move(r), exchange);
    if (!allowed.empty()) response.set("Access-Control-Allow-Methods", allowed);
    co_return response;
  };
}

}  // namespace http
