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
void InfoServiceHandler(http::ResponseWriter& w, const http::Request& r);

// "/livez" and "/readyz": 200 with an empty JSON answer while the server runs.
void LiveServiceHandler(http::ResponseWriter& w, const http::Request& r);

// Answers statusCode with the body {"error":"[ERROR] <message>"}.
void ErrorResponse(http::ResponseWriter& w, unsigned statusCode, const std::string& message);

// The JSON body of an error answer: {"error":"<error text>"}.
support::Result<std::string> errorToResponse(const support::Error& err);

}  // namespace mssupport
