/*
 * Counts every refused handshake and request under a key of listener, role and reason, then logs
 * it as a warning if the current second still has lines left. Both entry points use one
 * process-wide object and count before they ask MayWrite, so a refusal whose line is dropped still
 * shows in the counts. The maps and the rate window share one mutex, which is released before a
 * line is logged.
 */
#include "trust/audit.h"

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "logging/logging.h"
#include "support/mutex.h"

namespace trust {

namespace {

using Key = std::tuple<std::string, std::string, std::string>;

class Audit {
 public:
  void Count(bool handshake, Key key) {
    support::MutexLock lock(mutex);
    ++(handshake ? handshakes : requests)[std::move(key)];
  }

  // Whether a line may be written now; writes the note of lines left out in the last second
  // first.
  bool MayWrite() {
    // Windows are whole seconds of the steady clock, not sliding ones: ten lines at the end of one
    // second and ten at the start of the next can come close together.
    const auto second = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    std::uint64_t leftOut = 0;
    bool write = false;
    {
      support::MutexLock lock(mutex);
      // With 25 refusals in one second, 10 are written and 15 suppressed; the next refusal in a
      // later second, however late, reports the 15 and starts again from zero. The note itself
      // does not use up one of the ten lines.
      if (second != windowStart) {
        windowStart = second;
        leftOut = suppressed;
        suppressed = 0;
        written = 0;
      }
      write = written < kAuditLinesPerSecond;
      if (write) {
        ++written;
      } else {
        ++suppressed;
      }
    }
    if (leftOut > 0) logging::Warn("security audit: {} more refusals were not logged", leftOut);
    return write;
  }

  AuditCounts Counts() {
    AuditCounts counts;
    // The lock is held for the whole copy, so both lists show the same moment.
    support::MutexLock lock(mutex);
    for (const auto& [key, n] : handshakes) {
      counts.handshakes.push_back({std::get<0>(key), std::get<1>(key), std::get<2>(key), n});
    }
    for (const auto& [key, n] : requests) {
      counts.requests.push_back({std::get<0>(key), std::get<1>(key), std::get<2>(key), n});
    }
    return counts;
  }

 private:
  support::Mutex mutex;
  std::map<Key, std::uint64_t> handshakes GUARDED_BY(mutex);
  std::map<Key, std::uint64_t> requests GUARDED_BY(mutex);
  std::chrono::seconds windowStart GUARDED_BY(mutex){-1};
  int written GUARDED_BY(mutex) = 0;
  std::uint64_t suppressed GUARDED_BY(mutex) = 0;
};

Audit& TheAudit() {
  static Audit* audit = new Audit();  // never destroyed: threads may log until the process ends
  return *audit;
}

std::string SubjectNote(std::string_view subject) {
  return subject.empty() ? std::string() : fmt::format(", certificate subject \"{}\"", subject);
}

}  // namespace

void AuditHandshake(const HandshakeRefusal& refusal) {
  Audit& audit = TheAudit();
  // The role stays empty because a refused handshake never gets as far as a request.
  audit.Count(true, {std::string(refusal.listener), "", std::string(refusal.label)});
  if (!audit.MayWrite()) return;
  logging::Warn("security audit: TLS handshake refused on listener {} from {}: {}{}",
                refusal.listener, refusal.peer, refusal.reason, SubjectNote(refusal.subject));
}

void AuditRequest(const RequestRefusal& refusal) {
  Audit& audit = TheAudit();
  audit.Count(false, {std::string(refusal.listener), std::string(RoleName(refusal.role)),
                      std::string(VerdictLabel(refusal.verdict))});
  if (!audit.MayWrite()) return;
  logging::Warn("security audit: {} {} on listener {} from {} (role {}): {}{}", refusal.status,
                refusal.route, refusal.listener, refusal.peer, RoleName(refusal.role),
                VerdictReason(refusal.verdict), SubjectNote(refusal.subject));
}

AuditCounts CountsSoFar() { return TheAudit().Counts(); }

}  // namespace trust
