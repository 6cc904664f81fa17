#pragma once
// The test PKI of scripts/make-test-pki.sh, made once per test program in a temporary directory
// (empty when it could not be made).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <string>

namespace app {

inline const std::string& TestPki() {
  static const std::string dir = [] {
    std::string path = testing::TempDir() + "dml-pki-XXXXXX";
    if (mkdtemp(path.data()) == nullptr) return std::string();
    const std::string command =
        "bash " DML_SOURCE_DIR "/scripts/make-test-pki.sh " + path + " >/dev/null";
    if (std::system(command.c_str()) != 0) return std::string();  // NOLINT(cert-env33-c)
    return path;
  }();
  return dir;
}

}  // namespace app
