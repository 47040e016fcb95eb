/*
 * Computes a SHA-256 piece by piece with an OpenSSL digest context. The first error is stored and
 * returned by every later call, so a constructor failure surfaces at the first Update or
 * HexDigest.
 */
#include <openssl/evp.h>

#include "modelget/sha256.h"

namespace murmel::modelget {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  Error err;
  // Freeing a null context is allowed, so this also holds when creation failed.
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) {
    impl_->err = Error::New("sha256: cannot initialise the digest");
  }
}

Sha256::~Sha256() = default;

Error Sha256::Update(std::string_view data) {
  if (impl_->err) return impl_->err;
  if (EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) != 1) {
    impl_->err = Error::New("sha256: digest update failed");
  }
  return impl_->err;
}

Result<std::string> Sha256::HexDigest() {
  if (impl_->err) return impl_->err;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, md, &len) != 1) {
    impl_->err = Error::New("sha256: digest final failed");
    return impl_->err;
  }
  // Marks the hasher as spent: finalising ends the context's use, and further calls now get this
  // error.
  impl_->err = Error::New("sha256: digest already taken");
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; i++) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

}  // namespace murmel::modelget
