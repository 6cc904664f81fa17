#pragma once
// LoopThread: an io_context run by a thread of its own, for tests, tools and benchmarks that
// drive coroutines of the chain from another thread. Send, Receive and Close hand items over on
// the loop's thread (Channel is not thread-safe) and block the caller until they are done.
//
// Channels used with the loop must be destroyed after Stop() (or while it runs) and before the
// LoopThread itself: declare the LoopThread before them and call Stop() first.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "support/channel.h"

namespace support {

class LoopThread {
 public:
  // An io_context of its own, run by a thread of its own.
  LoopThread()
      : ownContext(std::in_place, 1),
        loopContext(*ownContext),
        keepRunning(loopContext.get_executor()) {
    runner = std::thread([this] { loopContext.run(); });
  }
  // The helpers below for an io_context that someone else runs on one thread.
  explicit LoopThread(boost::asio::io_context& ioc)
      : loopContext(ioc), keepRunning(loopContext.get_executor()) {}
  ~LoopThread() { Stop(); }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  boost::asio::io_context& context() { return loopContext; }

  // Ends the loop: pending work is dropped; the io_context stays until destruction.
  void Stop() {
    keepRunning.reset();
    if (!runner.joinable()) return;
    loopContext.stop();
    runner.join();
  }

  // Runs f on the loop's thread and returns its result.
  template <typename F>
  auto Call(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    boost::asio::post(loopContext, [&task] { task(); });
    return result.get();
  }

  // Waits until pred() holds on the loop's thread: it is checked between the loop's other work,
  // again and again, until it does.
  template <typename Pred>
  void WaitUntil(Pred pred) {
    std::promise<void> done;
    std::function<void()> check = [&] {
      if (pred()) {
        done.set_value();
      } else {
        boost::asio::post(loopContext, check);
      }
    };
    boost::asio::post(loopContext, check);
    done.get_future().wait();
  }

  // Starts a coroutine on the loop; the future is ready when it has returned.
  template <typename Awaitable>
  std::future<void> Spawn(Awaitable awaitable) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> returned = done->get_future();
    boost::asio::co_spawn(loopContext, std::move(awaitable), [done](std::exception_ptr failure) {
      if (failure) {
        done->set_exception(failure);
      } else {
        done->set_value();
      }
    });
    return returned;
  }

  // Offers item without waiting; on_taken runs on the loop's thread once a receiver took it.
  template <typename T, typename OnTaken>
  void SendAsync(Channel<T>& channel, T item, OnTaken on_taken) {
    boost::asio::post(loopContext, [&channel, item = std::move(item), on_taken]() mutable {
      channel.async_send(boost::system::error_code(), std::move(item),
                         [on_taken](boost::system::error_code ec) {
                           if (!ec) on_taken();
                         });
    });
  }

  // Offers item and waits until a receiver took it; false when the channel was closed first.
  template <typename T>
  bool Send(Channel<T>& channel, T item) {
    std::promise<bool> taken;
    boost::asio::post(loopContext, [&] {
      channel.async_send(boost::system::error_code(), std::move(item),
                         [&taken](boost::system::error_code ec) { taken.set_value(!ec); });
    });
    return taken.get_future().get();
  }

  // Waits for the next item; std::nullopt once the channel is closed.
  template <typename T>
  std::optional<T> Receive(Channel<T>& channel) {
    std::promise<std::optional<T>> received;
    boost::asio::post(loopContext, [&] {
      channel.async_receive([&received](boost::system::error_code ec, T item) {
        received.set_value(ec ? std::nullopt : std::optional<T>(std::move(item)));
      });
    });
    return received.get_future().get();
  }

  // Whether a sender waits on the channel (a receive would complete at once).
  template <typename T>
  bool HasWaitingSender(Channel<T>& channel) {
    return Call([&] { return channel.ready(); });
  }

  // Closes the channel and ends every send and receive waiting on it with an error.
  template <typename T>
  void Close(Channel<T>& channel) {
    Call([&] {
      // In this order: a cancel after the close would complete a waiting send as if taken.
      channel.cancel();
      channel.close();
    });
  }

 private:
  std::optional<boost::asio::io_context> ownContext;
  boost::asio::io_context& loopContext;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keepRunning;
  std::thread runner;
};

}  // namespace support
