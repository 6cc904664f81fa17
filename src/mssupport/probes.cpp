/*
 * Answers the info and liveness requests of the service and builds the JSON error responses. Both
 * handlers set the cross-origin header first and return early for OPTIONS; after that, info sends
 * the service name as JSON and liveness sends an empty body. ErrorResponse completes a response
 * that the caller has begun, so headers set earlier stay on it.
 */
#include "mssupport/probes.h"

#include <string_view>
#include <utility>

#include "logging/logging.h"
#include "support/json_writer.h"

namespace mssupport {

namespace {

support::Result<std::string> encodeInfoResponse(const InfoResponse& info) {
  return support::EncodeStringObject({{"service_name", info.ServiceName}});
}

}  // namespace

boost::asio::awaitable<http::Response> InfoServiceHandler(http::Request r, http::Exchange&) {
  http::Response response;
  response.set("Access-Control-Allow-Origin", "*");
  // A browser's preflight request needs just the header set above, so it gets no body.
  if (r.method_string() == "OPTIONS") co_return response;
  const support::Result<std::string> body = encodeInfoResponse(InfoResponse{kServiceName});
  // Moving the begun response along keeps its cross-origin header, without which a browser would
  // hide the error from the calling page.
  if (!body.ok()) co_return ErrorResponse(std::move(response), 500, "Json marshalling failed");
  response.set(http::beast_http::field::content_type, "application/json");
  response.set(http::beast_http::field::content_length, std::to_string(body.value().size()));
  response.body() = body.value();
  co_return response;
}

boost::asio::awaitable<http::Response> LiveServiceHandler(http::Request r, http::Exchange&) {
  http::Response response;
  response.set("Access-Control-Allow-Origin", "*");
  if (r.method_string() == "OPTIONS") co_return response;
  response.set(http::beast_http::field::content_type, "application/json");
  response.set(http::beast_http::field::content_length, "0");
  co_return response;
}

support::Result<std::string> errorToResponse(const support::Error& err) {
  return support::EncodeStringObject({{"error", err.message()}});
}

http::Response ErrorResponse(http::Response response, unsigned statusCode,
                             const std::string& message) {
  // The prefix becomes part of the JSON text: "Json marshalling failed" is sent as {"error":
  // "[ERROR] Json marshalling failed"}.
  const support::Error errorText = support::Error::Format("[ERROR] {}", message);
  const support::Result<std::string> body = errorToResponse(errorText);
  // Set before the body is checked, so the client gets the right status even when the error text
  // cannot be encoded and the body stays as it was passed in.
  response.result(statusCode);
  if (!body.ok()) {
    logging::Error("failed to encode error: {}", errorText.message());
    return response;
  }
  response.set(http::beast_http::field::content_type, "application/json");
  response.set(http::beast_http::field::content_length, std::to_string(body.value().size()));
  response.body() = body.value();
  return response;
}

}  // namespace mssupport
