#pragma once

#include <QByteArray>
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
    // At the end of a run: the claim file becomes the file at `path`, holding `contents` (what
    // was at `path` is replaced in one step, a link there included, never followed). The claim
    // stays held until release(), which then leaves that file in place; the claim's own name is
    // free from here on, so nothing may be written under it afterwards but the final rename.
    // False (and the claim as it was) where the system cannot do this (on Windows the claim
    // file is deleted with its handle) or the file could not be written or moved.
    bool settle_as(const QString& path, const QByteArray& contents);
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
