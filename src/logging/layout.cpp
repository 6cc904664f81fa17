#include "logging/layout.h"

#include <ctime>

#include "support/json_writer.h"

namespace logging {

std::string FormatRfc3339Local(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out(buf, n);
  const long offset = local.tm_gmtoff;
  if (offset == 0) {
    out.push_back('Z');
  } else {
    const long abs = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', abs / 3600, (abs % 3600) / 60);
  }
  return out;
}

namespace {
bool IsBareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}
}  // namespace

void AppendConsoleValue(std::string& out, std::string_view value) {
  bool bare = true;
  for (unsigned char c : value) {
    if (!IsBareChar(c)) {
      bare = false;
      break;
    }
  }
  if (bare) {
    out.append(value);
    return;
  }
  out.push_back('"');
  for (unsigned char c : value) {
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\r':
        out.append("\\r");
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

std::string FormatConsoleLine(std::chrono::system_clock::time_point t, Level level,
                              std::string_view message, const support::Error& error) {
  std::string line;
  line.reserve(64 + message.size());
  line.append("time=");
  AppendConsoleValue(line, FormatRfc3339Local(t));
  line.append(" level=");
  line.append(LevelName(level));
  if (!message.empty()) {
    line.append(" msg=");
    AppendConsoleValue(line, message);
  }
  if (error) {
    line.append(" error=");
    AppendConsoleValue(line, error.message());
  }
  line.push_back('\n');
  return line;
}

std::string FormatJsonLine(std::chrono::system_clock::time_point t, Level level,
                           std::string_view message, const support::Error& error) {
  const std::string time = FormatRfc3339Local(t);
  std::vector<std::pair<std::string_view, std::string_view>> members = {
      {"@timestamp", time}, {"level", LevelName(level)}, {"message", message}};
  if (error) members.emplace_back("error", error.message());
  std::string line = support::EncodeStringObject(std::move(members));
  line.push_back('\n');
  return line;
}

}  // namespace logging
