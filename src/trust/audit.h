#pragma once
// The audit of security events: every refused handshake and every request refused for its
// credential (401, 403) is counted, by listener and reason, and logged as one warning line with
// the peer, the listener, the route where one was read, the reason and the certificate's subject
// where known. At most kAuditLinesPerSecond lines are written a second; the next line after a
// second with more says how many were left out, so that a flood cannot fill the disk. Any thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "trust/access.h"

namespace trust {

inline constexpr int kAuditLinesPerSecond = 10;

struct HandshakeRefusal {
  std::string_view listener;  // "main" or "views"
  std::string_view peer;      // "address:port"
  std::string_view label;     // as DescribeHandshakeFailure gives it
  std::string_view reason;
  std::string_view subject;  // empty when unknown
};
void AuditHandshake(const HandshakeRefusal& refusal);

struct RequestRefusal {
  std::string_view listener;
  std::string_view peer;
  std::string_view route;
  Role role;
  Verdict verdict;
  unsigned status;  // 401 or 403
  std::string_view subject;
};
void AuditRequest(const RequestRefusal& refusal);

// The counts so far, for /metrics.
struct AuditCount {
  std::string listener, role, reason;  // role is empty for handshakes
  std::uint64_t count = 0;
};
struct AuditCounts {
  std::vector<AuditCount> handshakes, requests;
};
AuditCounts CountsSoFar();

}  // namespace trust
