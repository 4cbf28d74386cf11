#pragma once

#include <QString>

namespace tolv::platform {

// A claim on a name in the file system (the lock file beside a partial file): held while this
// object holds it, given up on release() or destruction (the file goes with it), and by the
// system when the process ends in any way, so a crashed holder never leaves a claim behind.
// Within this process, too, a second claim of the same name is refused. The file holds the
// holder's process id for a person looking at the folder; nothing reads it and it is never
// flushed to the disk (a claim does not outlive its process, so it has nothing to keep).
class ClaimFile {
  public:
    ClaimFile() = default;
    ~ClaimFile();
    ClaimFile(const ClaimFile&) = delete;
    ClaimFile& operator=(const ClaimFile&) = delete;

    // Takes the claim at `path` (giving up any earlier one first); false when someone else holds
    // it or the file cannot be made there. A symbolic link at `path` is never followed.
    bool try_claim(const QString& path);
    void release();
    bool held() const;

  private:
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
    QString path_;
};

}  // namespace tolv::platform
