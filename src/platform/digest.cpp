/*
 * Computes a digest over data handed in as pieces, with one State behind the class that is defined
 * twice, once for each system library. The constructor prepares the library's context, update
 * feeds it and finish takes the bytes out. A single failed flag links them: the first error sets
 * it, nothing clears it, and later calls check it before touching the context.
 */
#include "platform/digest.h"

#include <algorithm>
#include <limits>

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on
#else
#include <openssl/evp.h>
#endif

namespace tolv::platform {

#ifdef _WIN32

namespace {

LPCWSTR cng_algorithm(DigestKind kind) {
    switch (kind) {
        case DigestKind::Sha256:
            return BCRYPT_SHA256_ALGORITHM;
        case DigestKind::Sha1:
            return BCRYPT_SHA1_ALGORITHM;
        case DigestKind::Md5:
            return BCRYPT_MD5_ALGORITHM;
    }
    // Reached only by a value outside the enumerators, which is then hashed as SHA-256.
    return BCRYPT_SHA256_ALGORITHM;
}

bool succeeded(NTSTATUS status) {
    // NTSTATUS is signed, with errors and warnings negative, so a warning counts as failure too.
    return status >= 0;
}

}  // namespace

struct Digest::State {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    DWORD length = 0;
    bool failed = false;

    // The hash goes before the provider it was created from. Either handle is still null if the
    // constructor's chain stopped early.
    ~State() {
        if (hash) BCryptDestroyHash(hash);
        if (algorithm) BCryptCloseAlgorithmProvider(algorithm, 0);
    }
};

Digest::Digest(DigestKind kind) : state_(std::make_unique<State>()) {
    State& s = *state_;
    DWORD got = 0;
    // A hash object of null and size 0: the system keeps the object's memory itself.
    s.failed = !succeeded(BCryptOpenAlgorithmProvider(&s.algorithm, cng_algorithm(kind), nullptr, 0)) ||
               !succeeded(BCryptGetProperty(s.algorithm, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&s.length),
                                            sizeof(s.length), &got, 0)) ||
               !succeeded(BCryptCreateHash(s.algorithm, &s.hash, nullptr, 0, nullptr, 0, 0));
}

Digest::~Digest() = default;

bool Digest::ok() const {
    return !state_->failed;
}

void Digest::update(const char* data, std::size_t size) {
    State& s = *state_;
    while (!s.failed && size > 0) {
        // CNG takes a 32-bit length, so larger input goes in slices: 5368709120 bytes become
        // 4294967295 and then 1073741825.
        const ULONG n = static_cast<ULONG>(std::min<std::size_t>(size, std::numeric_limits<ULONG>::max()));
        s.failed = !succeeded(
            BCryptHashData(s.hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data)), n, 0));
        data += n;
        size -= n;
    }
}

QByteArray Digest::finish() {
    State& s = *state_;
    if (s.failed) return {};
    QByteArray out(static_cast<qsizetype>(s.length), Qt::Uninitialized);
    if (!succeeded(BCryptFinishHash(s.hash, reinterpret_cast<PUCHAR>(out.data()), s.length, 0))) {
        s.failed = true;
        return {};
    }
    // After a successful finish ok() is false as well, so success shows in the returned bytes
    // being non-empty.
    s.failed = true;  // a finished hash takes no more data
    return out;
}

#else

namespace {

const EVP_MD* evp_algorithm(DigestKind kind) {
    switch (kind) {
        case DigestKind::Sha256:
            return EVP_sha256();
        case DigestKind::Sha1:
            return EVP_sha1();
        case DigestKind::Md5:
            return EVP_md5();
    }
    return EVP_sha256();
}

}  // namespace

struct Digest::State {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool failed = false;

    ~State() { EVP_MD_CTX_free(ctx); }
};

Digest::Digest(DigestKind kind) : state_(std::make_unique<State>()) {
    State& s = *state_;
    // The null test comes first, so a context that could not be allocated is never initialised.
    s.failed = !s.ctx || EVP_DigestInit_ex(s.ctx, evp_algorithm(kind), nullptr) != 1;
}

Digest::~Digest() = default;

bool Digest::ok() const {
    return !state_->failed;
}

void Digest::update(const char* data, std::size_t size) {
    State& s = *state_;
    if (!s.failed && size > 0) s.failed = EVP_DigestUpdate(s.ctx, data, size) != 1;
}

QByteArray Digest::finish() {
    State& s = *state_;
    if (s.failed) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Set before the final call, so the context counts as used up whether or not that call
    // succeeds.
    s.failed = true;  // a finished context takes no more data
    if (EVP_DigestFinal_ex(s.ctx, digest, &length) != 1) return {};
    return QByteArray(reinterpret_cast<const char*>(digest), static_cast<qsizetype>(length));
}

#endif

}  // namespace tolv::platform
