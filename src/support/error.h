#pragma once
// Error values: an operation returns its result beside a support::Error. An empty Error means
// success; otherwise it carries one of the system's fixed texts.
#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace support {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message)
      : message_(std::make_shared<const std::string>(std::move(message))) {}

  // Builds an error from a fmt format string, e.g. Error::Format("device {} not present", name).
  template <typename... Args>
  static Error Format(fmt::format_string<Args...> format, Args&&... args) {
    return Error(fmt::format(format, std::forward<Args>(args)...));
  }

  // True when this is an error (not success).
  explicit operator bool() const { return message_ != nullptr; }
  bool ok() const { return message_ == nullptr; }

  // The error's text; empty for success.
  const std::string& message() const {
    static const std::string empty;
    return message_ ? *message_ : empty;
  }

  friend bool operator==(const Error& a, const Error& b) { return a.message() == b.message(); }

 private:
  std::shared_ptr<const std::string> message_;
};

// A result beside an error: auto [value, err] = Operation(); if (err) { ... }
template <typename T>
using Result = std::pair<T, Error>;

}  // namespace support

template <>
struct fmt::formatter<support::Error> : fmt::formatter<std::string_view> {
  auto format(const support::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
