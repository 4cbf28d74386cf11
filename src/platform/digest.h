#pragma once

#include <cstddef>
#include <memory>

#include <QByteArray>

namespace tolv::platform {

enum class DigestKind { Sha256, Sha1, Md5 };

// A message digest fed in pieces, computed by the system's own cryptography: CNG (BCrypt) on
// Windows, libcrypto elsewhere. Both use the processor's SHA instructions where it has them, so
// hashing a large file keeps up with the disk.
class Digest {
  public:
    explicit Digest(DigestKind kind);
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    // False when the system could not start or feed the digest (update and finish then do
    // nothing), and after finish.
    bool ok() const;
    void update(const char* data, std::size_t size);
    // The raw digest bytes (32, 20 or 16); empty when it failed. Call once.
    QByteArray finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tolv::platform
