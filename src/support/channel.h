#pragma once
// Channel<T>: an unbuffered hand-off between coroutines on one io_context. Made with capacity 0,
// a send completes only when a receive has taken the item; waiting senders are served first come,
// first served. Not thread-safe: every sender and receiver runs on the io_context's one thread.
//
//   support::Channel<T> channel(ioc, 0);
//   co_await channel.async_send(boost::system::error_code(), item, boost::asio::use_awaitable);
//   auto [ec, item] = co_await channel.async_receive(
//       boost::asio::as_tuple(boost::asio::use_awaitable));   // ec set once the channel closed
#include <boost/asio/experimental/channel.hpp>
#include <boost/system/error_code.hpp>

namespace support {

template <typename T>
class Channel : public boost::asio::experimental::channel<void(boost::system::error_code, T)> {
 public:
  using Base = boost::asio::experimental::channel<void(boost::system::error_code, T)>;
  using Base::Base;
};

}  // namespace support
