#pragma once
// Error values and results. An operation that can only fail returns a support::Error: empty
// (ok()) on success, otherwise one of the system's fixed texts. An operation that yields a value
// returns a support::Result<T>: the value, or the Error that stopped it.
//
//   auto decoded = Decode(body);
//   if (!decoded.ok()) return decoded.error();
//   Use(std::move(decoded).value());
#include <fmt/format.h>

#include <cassert>
#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace support {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message)
      : text(std::make_shared<const std::string>(std::move(message))) {}

  // Builds an error from a fmt format string, e.g. Error::Format("device {} not present", name).
  template <typename... Args>
  static Error Format(fmt::format_string<Args...> format, Args&&... args) {
    return Error(fmt::format(format, std::forward<Args>(args)...));
  }

  // True for success (no error).
  bool ok() const { return text == nullptr; }

  // The error's text; empty for success.
  const std::string& message() const {
    static const std::string empty;
    return text ? *text : empty;
  }

  friend bool operator==(const Error& a, const Error& b) { return a.message() == b.message(); }

 private:
  std::shared_ptr<const std::string> text;
};

template <typename T>
class Result;

namespace detail {
// What a Result<T> builds its value from: anything T can be built from, except a Result<T> or an
// Error.
template <typename U, typename T>
concept ResultValueSource =
    !std::is_same_v<std::remove_cvref_t<U>, Result<T>> &&
    !std::is_same_v<std::remove_cvref_t<U>, Error> && std::is_constructible_v<T, U&&>;
}  // namespace detail

// The value of an operation that succeeded, or the error of one that failed; never both, and
// no stand-in value on failure. Converts implicitly from a value and from a non-empty Error, so a
// function returns either one as it is: `return devices;`, `return std::nullopt;`,
// `return Error("invalid device");`.
template <typename T>
class [[nodiscard]] Result {
  static_assert(!std::is_reference_v<T> && !std::is_same_v<std::remove_cv_t<T>, Error>);

 public:
  // A success holding T constructed from value; explicit where that construction is.
  // The concept keeps a Result<T> out, so the copy and move constructors are never hidden.
  template <detail::ResultValueSource<T> U = T>
  explicit(!std::is_convertible_v<U&&, T>)
      Result(U&& value)  // NOLINT(bugprone-forwarding-reference-overload)
      : state(std::in_place_index<0>, std::forward<U>(value)) {}

  // A failure. An empty Error is no failure: building a Result from one is a programming error.
  Result(Error error) : state(std::in_place_index<1>, std::move(error)) {
    assert(!std::get<1>(state).ok() && "Result built from an empty Error");
  }

  bool ok() const { return state.index() == 0; }

  // The value; only for a success.
  const T& value() const& {
    assert(ok() && "value() of a failed Result");
    return std::get<0>(state);
  }
  T& value() & {
    assert(ok() && "value() of a failed Result");
    return std::get<0>(state);
  }
  T&& value() && {
    assert(ok() && "value() of a failed Result");
    return std::get<0>(std::move(state));
  }

  // The failure; an empty Error for a success.
  const Error& error() const {
    static const Error none;
    const Error* failure = std::get_if<1>(&state);
    return failure != nullptr ? *failure : none;
  }

  // Equal when both hold equal values, or both hold errors with the same text.
  friend bool operator==(const Result& a, const Result& b) requires std::equality_comparable<T> {
    return a.state == b.state;
  }

 private:
  std::variant<T, Error> state;
};

}  // namespace support

template <>
struct fmt::formatter<support::Error> : fmt::formatter<std::string_view> {
  auto format(const support::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
