#pragma once
// Probe endpoints ("/infoz", "/livez", "/readyz") and the JSON error answer.
#include <string>

#include "http/handler.h"
#include "support/error.h"

namespace mssupport {

// The body of "/infoz".
struct InfoResponse {
  std::string ServiceName;  // JSON key "service_name"
};

inline constexpr const char* kServiceName = "zumi_status_trafficker";

// "/infoz": {"service_name":"zumi_status_trafficker"} with "Access-Control-Allow-Origin: *";
// OPTIONS gets 200 with an empty body.
boost::asio::awaitable<http::Response> InfoServiceHandler(http::Request r, http::Exchange&);

// "/livez" and "/readyz": 200 with an empty JSON answer while the server runs.
boost::asio::awaitable<http::Response> LiveServiceHandler(http::Request r, http::Exchange&);

// The response, made statusCode with the body {"error":"[ERROR] <message>"}.
http::Response ErrorResponse(http::Response response, unsigned statusCode,
                             const std::string& message);

// The JSON body of an error answer: {"error":"<error text>"}.
support::Result<std::string> errorToResponse(const support::Error& err);

}  // namespace mssupport
