#pragma once

#include <QString>

// A download's partial file: several connections write it at their own offsets through their
// own handles, without seeking and without a lock.
namespace tolv::platform {

class PartFile {
  public:
    PartFile() = default;
    ~PartFile();
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    // Opens `path` for reading and writing, creating it (empty) when `create` is set and it is
    // missing; never truncates. A symbolic link at `path` is never followed: with `create` it is
    // replaced by a new empty file, without it the open fails. False on failure (error() says why).
    bool open(const QString& path, bool create);
    bool is_open() const;
    void close();

    // Writes all `n` bytes at `offset`; false on failure.
    bool write_at(long long offset, const char* data, long long n);
    // From now on, once this handle has written `bytes` in one run of consecutive offsets (or
    // leaves such a run for other offsets), the system starts writing that run to the disk
    // without waiting for it, so a later sync_data() has little left to wait for. 0 turns it
    // off. Where the system offers no such thing this does nothing.
    void write_back_every(long long bytes);
    // Flushes the file's data to the disk.
    bool sync_data();
    // Current length, -1 on failure.
    long long size() const;
    // Reserves disk space for bytes 0..n-1 without changing what they read as (holes only).
    // False when the file system cannot (the caller may go on without).
    bool allocate(long long n);
    // Sets the length to `n` (extending with unwritten, zero-reading space, or cutting).
    bool resize(long long n);
    // Whether the file lives in memory (a tmpfs). Reserving its space there costs a page of
    // zeros for every page before the first byte arrives, and a mapping (PartMapping) lets
    // several writers in at once where writes through the handle take turns.
    bool in_memory() const;
    // Whether the file system has room for the file at `n` bytes: its free space covers the part
    // the file does not take up yet. True when that cannot be told.
    bool has_room_for(long long n) const;

    // The system's description of the last failure.
    const QString& error() const { return error_; }
    // Whether the last failure was a full disk (or an exhausted quota).
    bool no_space() const { return no_space_; }
    // Whether the last failure was a size beyond what the file system can hold.
    bool too_large() const { return too_large_; }

  private:
    friend class PartMapping;
    void set_error();
    void start_write_back();
    long long write_back_every_ = 0;
    long long run_start_ = 0, run_end_ = 0;  // the consecutive bytes written since the last start
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
    QString error_;
    bool no_space_ = false;
    bool too_large_ = false;
};

// The whole partial file mapped for writing, shared by every connection of a download: each
// copies what it receives straight to its own offsets, without a piece in between and without
// waiting for the others. Meant for a file in memory (PartFile::in_memory()), whose mapped pages
// are the file itself: a byte copied in is written, and sync_data() has nothing to add.
class PartMapping {
  public:
    PartMapping() = default;
    ~PartMapping();
    PartMapping(const PartMapping&) = delete;
    PartMapping& operator=(const PartMapping&) = delete;

    // Maps bytes 0..n-1 of the open `file`, which is at least that long (n > 0). False when the
    // system cannot (error() says why); nothing is mapped then.
    bool map(const PartFile& file, long long n);
    void unmap();
    bool is_mapped() const { return data_ != nullptr; }
    char* data() const { return data_; }
    long long size() const { return size_; }
    // Gives bytes offset..offset+n-1 their pages ahead of a copy into them, so the copy never
    // meets a full file system (which would end the process). False when it failed: `no_space`
    // says whether for want of room, `why` describes it. Safe from several threads at once.
    bool prepare(long long offset, long long n, bool& no_space, QString& why) const;
    // Lets go of the pages wholly inside bytes offset..offset+n-1, which stay in the file: a
    // later copy into them finds them there again. Keeps the process's memory to the bytes in
    // flight, and the unmapping at the end short. Safe from several threads at once.
    void release(long long offset, long long n) const;
    const QString& error() const { return error_; }

  private:
    char* data_ = nullptr;
    long long size_ = 0;
    QString error_;
};

// Length of the file at `path`, or -1 when it does not exist (or is no regular file; a symbolic
// link counts as none, whatever it points to).
long long file_length(const QString& path);

}  // namespace tolv::platform
