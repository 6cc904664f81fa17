/*
 * Finds the TLS module's shared object on disk at the first request, opens it and asks its
 * exported entry function for the table of function pointers. Two places are tried in turn, both
 * built from the executable's directory. The outcome, table or error, is stored once and handed to
 * later callers.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <string>

#include "trust/tls.h"

namespace trust {

namespace {

// The directory of the running program.
std::string ProgramDirectory() {
  std::array<char, 4096> path{};
  // readlink writes no terminating zero, so the string below is built from the returned length n.
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (n <= 0) return ".";
  const std::string program(path.data(), static_cast<std::size_t>(n));
  const std::size_t slash = program.rfind('/');
  return slash == std::string::npos ? "." : program.substr(0, slash);
}

support::Result<const TlsModule*> Load() {
  const std::string directory = ProgramDirectory();
  for (const std::string& path :
       {directory + "/" + kTlsModuleName,
        directory + "/../lib/device_monitoring_logic/" + kTlsModuleName}) {
    // An absent file moves the search on to the next place. One that is there but fails to load
    // ends it with an error, so a broken module in the build tree is not passed over for the
    // installed one.
    if (::access(path.c_str(), F_OK) != 0) continue;
    // Loaded once for the life of the process (never closed): its sessions may run until exit.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      const char* reason = ::dlerror();  // NOLINT(concurrency-mt-unsafe): once, under a static
      return support::Error::Format("cannot load the TLS module {}: {}", path,
                                    reason != nullptr ? reason : "unknown error");
    }
    using Entry = const TlsModule* (*)();
    auto entry = reinterpret_cast<Entry>(::dlsym(module, "dml_tls_module"));
    if (entry == nullptr) {
      return support::Error::Format("cannot load the TLS module {}: no entry point", path);
    }
    return entry();
  }
  return support::Error::Format("the TLS module {} is not installed beside {}", kTlsModuleName,
                                directory);
}

}  // namespace

support::Result<const TlsModule*> LoadTlsModule() {
  // Initialising a function-local static runs once even when threads arrive together. A failure is
  // kept too: a module installed later is found after a restart, not by calling again.
  static const support::Result<const TlsModule*> module = Load();
  return module;
}

}  // namespace trust
