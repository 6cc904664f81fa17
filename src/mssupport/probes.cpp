#include "mssupport/probes.h"

#include <string_view>

#include "logging/logging.h"
#include "support/json_writer.h"

namespace mssupport {

namespace {

support::Result<std::string> encodeInfoResponse(const InfoResponse& info) {
  return support::EncodeStringObject({{"service_name", info.ServiceName}});
}

}  // namespace

void InfoServiceHandler(http::ResponseWriter& w, const http::Request& r) {
  w.Header().set("Access-Control-Allow-Origin", "*");
  if (r.method_string() == "OPTIONS") return;
  const support::Result<std::string> body = encodeInfoResponse(InfoResponse{kServiceName});
  if (!body.ok()) {
    ErrorResponse(w, 500, "Json marshalling failed");
    return;
  }
  w.Header().set(http::beast_http::field::content_type, "application/json");
  w.Header().set(http::beast_http::field::content_length, std::to_string(body.value().size()));
  w.WriteHeader(200);
  w.Write(body.value());
}

void LiveServiceHandler(http::ResponseWriter& w, const http::Request& r) {
  w.Header().set("Access-Control-Allow-Origin", "*");
  if (r.method_string() == "OPTIONS") return;
  w.Header().set(http::beast_http::field::content_type, "application/json");
  w.Header().set(http::beast_http::field::content_length, "0");
  w.WriteHeader(200);
}

support::Result<std::string> errorToResponse(const support::Error& err) {
  return support::EncodeStringObject({{"error", err.message()}});
}

void ErrorResponse(http::ResponseWriter& w, unsigned statusCode, const std::string& message) {
  const support::Error errorText = support::Error::Format("[ERROR] {}", message);
  const support::Result<std::string> body = errorToResponse(errorText);
  if (!body.ok()) {
    logging::Error("failed to encode error: {}", errorText.message());
    w.WriteHeader(statusCode);
    return;
  }
  w.Header().set(http::beast_http::field::content_type, "application/json");
  w.Header().set(http::beast_http::field::content_length, std::to_string(body.value().size()));
  w.WriteHeader(statusCode);
  // The answer is sent by the server after the handler returns; a failed send closes the
  // connection and cannot be reported here.
  w.Write(body.value());
}

}  // namespace mssupport
