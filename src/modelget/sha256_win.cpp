// SHA-256 on Windows' CNG (BCrypt).
#include <windows.h>
#include <bcrypt.h>

#include "base/win32.h"
#include "modelget/sha256.h"

// The provider pseudo-handle of Windows 10 (newer than Debian's mingw-w64 headers).
#ifndef BCRYPT_SHA256_ALG_HANDLE
#define BCRYPT_SHA256_ALG_HANDLE ((BCRYPT_ALG_HANDLE)0x00000041)
#endif

namespace murmel::modelget {

struct Sha256::Impl {
  BCRYPT_HASH_HANDLE hash = nullptr;
  // The first failure stays here and is returned by every later call. The constructor cannot
  // return an error, so its own failure shows up this way too.
  Error err;
  ~Impl() {
    if (hash) ::BCryptDestroyHash(hash);
  }
};

namespace {

// Puts the status into the text as eight hexadecimal digits and also keeps it as the error's code.
Error NtError(const char* what, NTSTATUS st) {
  return Error::WithCode(
      std::string("sha256: ") + what + " (status 0x" +
          [&] {
            char b[16];
            std::snprintf(b, sizeof b, "%08lx", static_cast<unsigned long>(st));
            return std::string(b);
          }() +
          ")",
      static_cast<int>(st));
}

}  // namespace

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  // The pseudo-handle of the SHA-256 provider (Windows 10): nothing to open or close.
  NTSTATUS st =
      ::BCryptCreateHash(BCRYPT_SHA256_ALG_HANDLE, &impl_->hash, nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(st)) {
    // Older systems and emulators without the pseudo-handles: open the provider.
    static BCRYPT_ALG_HANDLE alg = [] {
      // Runs once per process, with concurrent first callers waiting for the result. A failed open
      // is remembered as null, and later hashers do not retry it.
      BCRYPT_ALG_HANDLE a = nullptr;
      if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&a, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
        a = nullptr;
      return a;  // kept for the life of the process
    }();
    // If no provider could be opened, st keeps the failure from the pseudo-handle attempt, and
    // that is what gets reported.
    st = alg ? ::BCryptCreateHash(alg, &impl_->hash, nullptr, 0, nullptr, 0, 0) : st;
    if (!BCRYPT_SUCCESS(st)) {
      // Makes sure the destructor does not destroy a hash that was never created.
      impl_->hash = nullptr;
      impl_->err = NtError("cannot initialise the digest", st);
    }
  }
}

Sha256::~Sha256() = default;

Error Sha256::Update(std::string_view data) {
  if (impl_->err) return impl_->err;
  while (!data.empty()) {
    // The length parameter is 32 bits wide, so larger input is fed in pieces of at most 1 GiB.
    ULONG n = static_cast<ULONG>(std::min<size_t>(data.size(), 1u << 30));
    NTSTATUS st = ::BCryptHashData(impl_->hash,
                                   reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), n, 0);
    if (!BCRYPT_SUCCESS(st)) {
      impl_->err = NtError("digest update failed", st);
      break;
    }
    data.remove_prefix(n);
  }
  return impl_->err;
}

Result<std::string> Sha256::HexDigest() {
  if (impl_->err) return impl_->err;
  // Exactly the 32 bytes of a SHA-256 digest, giving 64 digits.
  unsigned char md[32];
  NTSTATUS st = ::BCryptFinishHash(impl_->hash, md, sizeof md, 0);
  if (!BCRYPT_SUCCESS(st)) {
    impl_->err = NtError("digest final failed", st);
    return impl_->err;
  }
  // Set once the digest is finished, so a second HexDigest or a late Update fails instead of
  // touching the finished hash.
  impl_->err = Error::New("sha256: digest already taken");
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : md) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace murmel::modelget
