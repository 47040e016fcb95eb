// Test helper: the SHA-256 of some bytes as 64 lower-case hexadecimal digits, computed by OpenSSL
// directly, so that tests and benches check the product's own hashing against an independent
// one. Linux only (the fixtures link OpenSSL there).
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace murmel::testing {

inline std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; i++) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

}  // namespace murmel::testing
