#include "hal_generic/sender_http.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "hal_generic/http_client.h"
#include "hal_generic/url.h"
#include "logging/logging.h"
#include "support/error.h"
#include "support/json_writer.h"

namespace hal_generic {

namespace {

constexpr std::chrono::milliseconds kRequestTimeout{1000};

// What the configured URL allows, decided once when the sender starts. Error texts built here
// never contain the URL's password: the URL appears only with its password masked.
struct Target {
  enum class Kind {
    kSendable,      // an http URL, or an https one with TLS; handed to the client
    kNotBuildable,  // cannot be parsed: no request can be built
    kNotSendable,   // empty, without a usable scheme or host, or not http: the send fails
  };
  Kind kind = Kind::kNotSendable;
  support::Error err;  // for kNotBuildable and kNotSendable
  Url url;             // for kSendable
};

Target ClassifyUrl(const std::string& text, bool tls) {
  Target target;
  ParsedUrl parsed = ParseUrl(text);
  switch (parsed.fault) {
    case UrlFault::kNone:
      break;
    case UrlFault::kMalformed:
      target.kind = Target::Kind::kNotBuildable;
      target.err = parsed.err;
      return target;
    case UrlFault::kEmpty:
    case UrlFault::kNoScheme:
    case UrlFault::kNoHost:
      target.kind = Target::Kind::kNotSendable;
      target.err = parsed.err;
      return target;
  }
  if (parsed.url.scheme != (tls ? "https" : "http")) {
    target.kind = Target::Kind::kNotSendable;
    if (parsed.url.scheme == "https") {
      target.err = support::Error::Format("PUT {}: https needs TLS settings", parsed.url.masked);
    } else if (parsed.url.scheme == "http") {
      target.err =
          support::Error::Format("PUT {}: TLS settings need an https URL", parsed.url.masked);
    } else {
      target.err = support::Error::Format("PUT {}: unsupported scheme", parsed.url.masked);
    }
    return target;
  }
  target.kind = Target::Kind::kSendable;
  target.url = std::move(parsed.url);
  return target;
}

}  // namespace

boost::asio::awaitable<void> SenderHTTP(SenderTarget settings, support::Channel<Message>& queue,
                                        watch::Chain& chain) {
  const auto executor = co_await boost::asio::this_coro::executor;
  Target target;
  std::unique_ptr<PutClient> client;
  // What the client was made with.
  std::shared_ptr<const Credentials> inUse =
      settings.credentials != nullptr ? settings.credentials->Get() : nullptr;
  support::Error clientErr;
  // Makes the client for the credentials in use.
  const auto makeClient = [&] {
    const std::string authorization =
        Authorization(target.url, inUse != nullptr ? inUse->bearerToken : "");
    if (inUse == nullptr || inUse->tls == nullptr) {
      client = std::make_unique<HttpClient>(executor, target.url, kRequestTimeout, authorization);
    } else {
      client =
          inUse->tls->newClient(executor, target.url, kRequestTimeout, authorization, inUse->tls);
    }
  };
  try {
    target = ClassifyUrl(settings.url, inUse != nullptr && inUse->tls != nullptr);
    // One client as long as the credentials stay the same; it keeps the connection to the HAL
    // layer open between messages.
    if (target.kind == Target::Kind::kSendable) makeClient();
  } catch (const std::exception& e) {
    clientErr = support::Error::Format("could not create the HTTP client: {}", e.what());
  }

  for (;;) {
    auto [ec, message] =
        co_await queue.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) break;  // the channel was closed
    const auto started = std::chrono::steady_clock::now();
    chain.sender.Begin();
    // Counts the delivery as failed with the error text (which never holds the password).
    auto failed = [&](std::string_view error) {
      chain.DeliveryFailed(std::chrono::steady_clock::now() - started, error);
      chain.sender.End();
    };
    if (!clientErr.ok()) {
      logging::WithError(clientErr).Error("failed to create http put request");
      failed(clientErr.message());
      continue;
    }
    if (target.kind == Target::Kind::kNotBuildable) {
      logging::WithError(target.err).Error("failed to create http put request");
      failed(target.err.message());
      continue;
    }
    if (target.kind == Target::Kind::kNotSendable) {
      logging::WithError(target.err).Error("failed to send content to HAL layer");
      failed(target.err.message());
      continue;
    }

    // New TLS material or a new token (a reload) takes effect with a new client and connection.
    if (settings.credentials != nullptr) {
      if (std::shared_ptr<const Credentials> current = settings.credentials->Get();
          current != inUse || client == nullptr) {
        inUse = std::move(current);
        client.reset();
        try {
          makeClient();
        } catch (const std::exception& e) {
          const support::Error err =
              support::Error::Format("could not create the HTTP client: {}", e.what());
          logging::WithError(err).Error("failed to create http put request");
          failed(err.message());
          continue;
        }
      }
    }
    // The message, and with it the body, lives until the PUT has completed.
    const support::Result<int> put = co_await client->Put(message.Body());
    if (!put.ok()) {
      const support::Error sendErr =
          support::Error::Format("PUT {}: {}", target.url.masked, put.error().message());
      logging::WithError(sendErr).Error("failed to send content to HAL layer");
      failed(sendErr.message());
      continue;
    }
    const int status = put.value();
    if (status != 200 && status != 204) {
      logging::Error("HAL layer didn't accept our message, response {}", status);
      failed(fmt::format("HAL layer didn't accept our message, response {}", status));
    } else {
      chain.Delivered(std::chrono::steady_clock::now() - started);
      chain.sender.End();
    }
    logging::Debug("Message sent to HAL layer, response code {}", status);
  }
}

boost::asio::awaitable<void> SenderHTTP(std::string url, support::Channel<Message>& queue,
                                        watch::Chain& chain) {
  return SenderHTTP(SenderTarget{std::move(url), nullptr}, queue, chain);
}

}  // namespace hal_generic
