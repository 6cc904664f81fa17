#pragma once
// The request router: exact, case-sensitive matching of path and method, with the router's own
// answers 301 (path not in canonical form), 404 (no route has the path) and 405 (a route has the
// path but not the method). Middlewares run, in the order registered, only on matched requests.
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"

namespace http {

class Router {
 public:
  // A middleware does its part around next (or answers itself and does not call it). next
  // lives as long as the router.
  using Middleware = std::function<boost::asio::awaitable<Response>(Request r, Exchange& exchange,
                                                                    const Handler& next)>;

  // Middlewares wrap the handlers of the routes added after them.
  void Use(Middleware middleware);
  void Handle(std::string path, std::vector<std::string> methods, Handler handler);

  // Dispatches one request. The router outlives the answer.
  boost::asio::awaitable<Response> Serve(Request r, Exchange& exchange) const;

  // The methods of every route with exactly this path, joined by "," in registration order, when
  // they include "OPTIONS"; empty otherwise. Valid as long as the router.
  std::string_view AllowMethods(std::string_view path) const;

 private:
  struct Route {
    std::string path;
    std::vector<std::string> methods;
    Handler handler;           // wrapped in the middlewares
    std::string allowMethods;  // AllowMethods of the path
  };

  std::vector<Middleware> middlewares;
  std::vector<Route> routes;
};

// The path part of a request target (everything before the first '?') and the query after it.
std::string_view TargetPath(std::string_view target);
std::string_view TargetQuery(std::string_view target);

// The canonical form of a path: a leading "/", no repeated slashes, no "." or ".." segments,
// an empty path becomes "/"; a trailing slash is kept.
std::string CleanPath(std::string_view path);

// Sets "Access-Control-Allow-Methods" to the methods of the routes with the request's path,
// joined by ",", when they include "OPTIONS". The router must outlive the middleware.
Router::Middleware CorsMethodMiddleware(const Router& router);

}  // namespace http
