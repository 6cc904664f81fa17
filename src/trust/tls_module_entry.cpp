// The TLS module's one entry point, found by LoadTlsModule with dlsym.
#include "trust/client_tls.h"
#include "trust/server_tls.h"
#include "trust/tls.h"

extern "C" __attribute__((visibility("default"))) const trust::TlsModule* dml_tls_module() {
  static const trust::TlsModule module{&trust::LoadServerTls, &trust::LoadClientTls};
  return &module;
}
