// Streaming SHA-256 (OpenSSL EVP on Linux).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace murmel::modelget {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Error Update(std::string_view data);
  // The digest as 64 lower-case hexadecimal digits; the hasher is spent afterwards.
  Result<std::string> HexDigest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace murmel::modelget
