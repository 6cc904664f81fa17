#include "hal_generic/sender_http.h"

#include <curl/curl.h>

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "logging/logging.h"
#include "support/error.h"
#include "support/json_writer.h"

namespace hal_generic {

namespace {

constexpr long kRequestTimeoutMs = 1000;
constexpr std::string_view kPasswordMask = "xxxxx";

void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// The response body is of no interest; reading it lets the connection be reused.
size_t DiscardBody(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }

void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (std::size_t pos = text.find(what); pos != std::string::npos;
       pos = text.find(what, pos + with.size())) {
    text.replace(pos, what.size(), with);
  }
}

// What the configured URL allows, decided once when the sender starts. Error texts built here
// never contain the URL's password: the URL appears only with its password masked.
struct Target {
  enum class Kind {
    kSendable,      // parsed; handed to the client
    kNotBuildable,  // cannot be parsed: no request can be built
    kNotSendable,   // empty, or without a usable scheme or host: the send fails
  };
  Kind kind = Kind::kNotSendable;
  support::Error err;    // for kNotBuildable and kNotSendable
  std::string safeUrl;   // for kSendable: the URL with its password masked
  std::string password;  // raw and decoded password, masked in library texts
  std::string decodedPassword;
};

Target ClassifyUrl(const std::string& url) {
  Target target;
  if (url.empty()) {
    target.kind = Target::Kind::kNotSendable;
    target.err = support::Error("no URL configured for the HAL layer");
    return target;
  }
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) {
    target.kind = Target::Kind::kNotBuildable;
    target.err = support::Error("invalid URL: out of memory");
    return target;
  }
  const CURLUcode rc =
      curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  switch (rc) {
    case CURLUE_OK:
      break;
    case CURLUE_BAD_SCHEME:
    case CURLUE_BAD_SLASHES:
      target.kind = Target::Kind::kNotSendable;
      target.err = support::Error("URL without a usable scheme (http or https)");
      return target;
    case CURLUE_NO_HOST:
      target.kind = Target::Kind::kNotSendable;
      target.err = support::Error("URL without a host");
      return target;
    default:
      // The library's text only names the fault; the URL itself is left out.
      target.kind = Target::Kind::kNotBuildable;
      target.err = support::Error::Format("invalid URL: {}", curl_url_strerror(rc));
      return target;
  }

  char* raw = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_PASSWORD, &raw, 0) == CURLUE_OK && raw) {
    CurlString password(raw);
    target.password = password.get();
    raw = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_PASSWORD, &raw, CURLU_URLDECODE) == CURLUE_OK && raw) {
      CurlString decoded(raw);
      target.decodedPassword = decoded.get();
    }
    curl_url_set(handle.get(), CURLUPART_PASSWORD, std::string(kPasswordMask).c_str(), 0);
  }
  raw = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_URL, &raw, 0) == CURLUE_OK && raw) {
    CurlString masked(raw);
    target.safeUrl = masked.get();
  }
  target.kind = Target::Kind::kSendable;
  return target;
}

// Builds the error of a failed transfer from the library's code and its detail text, with the
// password masked wherever it could appear.
support::Error SendError(const Target& target, CURLcode code, const char* detail) {
  std::string text = fmt::format("PUT {}: {}", target.safeUrl, curl_easy_strerror(code));
  if (detail && *detail) {
    std::string extra(detail);
    ReplaceAll(extra, target.password, kPasswordMask);
    ReplaceAll(extra, target.decodedPassword, kPasswordMask);
    text += fmt::format(" ({})", extra);
  }
  return support::Error(std::move(text));
}

}  // namespace

void SenderHTTP(std::string url, support::Handoff<Message>& queue) {
  GlobalInitOnce();
  const Target target = ClassifyUrl(url);

  // One client for the life of the task; its connection cache keeps the connection to the HAL
  // layer open between messages.
  std::unique_ptr<CURL, EasyDeleter> client(curl_easy_init());
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  if (client) {
    curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
    // An empty "Expect:" stops the library from adding "Expect: 100-continue" to large bodies.
    if (list) {
      curl_slist* extended = curl_slist_append(list, "Expect:");
      if (extended) {
        list = extended;
      } else {
        curl_slist_free_all(list);
        list = nullptr;
      }
    }
    headers.reset(list);
    if (!headers) client.reset();
  }
  if (client) {
    CURL* h = client.get();
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, DiscardBody);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    if (target.kind == Target::Kind::kSendable) curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  }

  // The body buffer is reused, so that its memory is allocated once rather than per message.
  std::string body;
  while (auto message = queue.Take()) {
    body.clear();
    try {
      support::AppendObject(body, *message);
    } catch (const std::exception& e) {
      logging::WithError(support::Error(e.what())).Error("failed to marshal content");
      continue;
    }

    if (!client) {
      logging::WithError(support::Error("could not create the HTTP client"))
          .Error("failed to create http put request");
      continue;
    }
    if (target.kind == Target::Kind::kNotBuildable) {
      logging::WithError(target.err).Error("failed to create http put request");
      continue;
    }
    if (target.kind == Target::Kind::kNotSendable) {
      logging::WithError(target.err).Error("failed to send content to HAL layer");
      continue;
    }

    CURL* h = client.get();
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    errorBuffer[0] = '\0';
    const CURLcode rc = curl_easy_perform(h);
    // The body buffer is about to go away: the handle must not keep pointing at it.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
    if (rc != CURLE_OK) {
      logging::WithError(SendError(target, rc, errorBuffer))
          .Error("failed to send content to HAL layer");
      continue;
    }

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200 && status != 204) {
      logging::Error("HAL layer didn't accept our message, response {}", status);
    }
    logging::Debug("Message sent to HAL layer, response code {}", status);
  }
}

}  // namespace hal_generic
