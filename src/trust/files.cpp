/*
 * Reads small secret files whole and cuts a password or tokens out of their text. ReadPasswordFile
 * and ReadTokenFile both go through ReadSecretFile, which checks the file's type and mode before
 * it opens it. Errors name the path and, for tokens, the line, but not the text found there.
 */
#include "trust/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace trust {

namespace {

// The first letter is lowered because the text follows a path and a colon, as in "no such file or
// directory".
std::string Reason(int error) {
  std::string text = std::strerror(error);  // NOLINT(concurrency-mt-unsafe): start-up only
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The result is a view into the caller's bytes and lives no longer than they do.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

support::Error CheckNotWorldAccessible(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so the mode of the target counts and not that of the link.
  if (::stat(path.c_str(), &st) != 0) return support::Error::Format("{}: {}", path, Reason(errno));
  if (!S_ISREG(st.st_mode)) return support::Error::Format("{}: not a regular file", path);
  // Mode 0640 has no bits for other users and passes; 0644 leaves 4 and is refused.
  if ((st.st_mode & S_IRWXO) != 0) {
    return support::Error::Format(
        "{}: readable by every user (mode {:04o}); allow the owner and group only (chmod o-rwx)",
        path, st.st_mode & 07777);
  }
  return support::Error();
}

support::Result<std::string> ReadSecretFile(const std::string& path) {
  if (support::Error err = CheckNotWorldAccessible(path); !err.ok()) return err;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return support::Error::Format("{}: {}", path, Reason(errno));
  std::string bytes;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may change errno.
      const int error = errno;
      ::close(fd);
      return support::Error::Format("{}: {}", path, Reason(error));
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
    // Checked after each chunk, so a file that grows while it is read is stopped too. Exactly
    // kMaxSecretFileBytes still passes.
    if (bytes.size() > kMaxSecretFileBytes) {
      ::close(fd);
      return support::Error::Format("{}: larger than {} bytes", path, kMaxSecretFileBytes);
    }
  }
  ::close(fd);
  return bytes;
}

support::Result<std::string> ReadPasswordFile(const std::string& path) {
  support::Result<std::string> bytes = ReadSecretFile(path);
  if (!bytes.ok()) return bytes;
  std::string_view text = bytes.value();
  // Without a line end, find gives npos and the whole text is taken. Blanks stay, as they may
  // belong to the password.
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return std::string(text);
}

support::Result<std::vector<std::string>> ReadTokenFile(const std::string& path,
                                                        std::size_t minLength) {
  support::Result<std::string> bytes = ReadSecretFile(path);
  if (!bytes.ok()) return bytes.error();
  std::vector<std::string> tokens;
  std::string_view rest = bytes.value();
  int line = 0;
  while (!rest.empty()) {
    ++line;
    const std::size_t end = rest.find('\n');
    std::string_view text = Trim(rest.substr(0, end));
    // The last line may lack a line end. Without this case npos + 1 would wrap to 0 and the loop
    // would read the same line for ever.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // A "#" further along a line is part of the token. Skipped lines are still counted, so that
    // errors give the line an editor shows.
    if (text.empty() || text.front() == '#') continue;
    if (text.find_first_of(" \t") != std::string_view::npos) {
      return support::Error::Format("{}: line {}: a token holds no blanks", path, line);
    }
    if (minLength > 0 && text.size() < minLength) {
      return support::Error::Format("{}: line {}: token shorter than {} characters", path, line,
                                    minLength);
    }
    tokens.emplace_back(text);
  }
  if (tokens.empty()) return support::Error::Format("{}: no token in the file", path);
  return tokens;
}

}  // namespace trust
