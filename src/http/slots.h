#pragma once
// What a session tells the listener that accepted it, while it lives. The sessions reach the
// listener through this interface alone, so that the TLS module's sessions (tls_session.cpp) do
// not link against the listener.
#include <boost/intrusive/list_hook.hpp>

namespace http {

// A session's place in the list of sessions that wait for a request header.
class IdleLink : public boost::intrusive::list_base_hook<
                     boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
 public:
  virtual void Evict() = 0;  // closes the connection to make room for a new one

 protected:
  ~IdleLink() = default;
};

class ConnectionSlots {
 public:
  // The session counts against the connection cap from now until it ends.
  virtual void SessionBegins() = 0;
  virtual void SessionEnded() = 0;
  // The session waits for a request header (or a TLS handshake): it may be closed to make room
  // from now until it unlinks itself.
  virtual void WaitsForRequest(IdleLink& session) = 0;

 protected:
  ~ConnectionSlots() = default;
};

}  // namespace http
