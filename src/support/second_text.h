#pragma once
// A text that names a whole second (the Date header of an answer, the time of a log entry), made
// again only when the clock has moved on to another second. Not thread-safe: its user keeps it on
// one thread or under a mutex.
#include <chrono>
#include <string>

namespace support {

class SecondText {
 public:
  using Format = std::string (*)(std::chrono::sys_seconds second);
  explicit SecondText(Format format) : format(format) {}

  // The text of the second that holds `now`.
  const std::string& At(std::chrono::system_clock::time_point now) {
    const auto second = std::chrono::floor<std::chrono::seconds>(now);
    if (!made || second != madeFor) {
      text = format(second);
      madeFor = second;
      made = true;
    }
    return text;
  }

 private:
  Format format;
  bool made = false;
  std::chrono::sys_seconds madeFor{};
  std::string text;
};

}  // namespace support
