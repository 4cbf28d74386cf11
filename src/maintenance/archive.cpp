/*
 * Reads a zip or gzipped tar archive held in memory and writes the files of one package below a
 * destination folder. extract_package() makes one Writer per archive and hands it to the reader
 * for the format, which offers the members in archive order together with a callback that delivers
 * their bytes. Writer counts the member, has package_member_path() check and shorten its name, and
 * only then asks for the bytes. A throw ends the run and leaves the files written so far, so the
 * caller has to discard the folder.
 */
#include "maintenance/archive.h"

#include <cstring>
#include <functional>

#include <zip.h>
#include <zlib.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include "core/errors.h"

namespace tolv {

namespace {

// Writes accepted members below `dest`, enforcing the caps.
class Writer {
  public:
    Writer(QString package, const QString& dest) : package_(std::move(package)), dest_(QDir(dest).absolutePath()) {}

    // One member. `read` hands over its bytes chunk by chunk (it is given the remaining budget
    // and returns false on a read error).
    void member(const QString& name, bool regular_file,
                const std::function<bool(const std::function<bool(const char*, qint64)>&)>& read) {
        // Counted before any filtering, so skipped links and foreign files use up the cap too:
        // member 20000 passes, member 20001 throws.
        if (++members_ > ARCHIVE_MAX_MEMBERS)
            throw RuntimeError(QStringLiteral("the archive has more than %1 members").arg(ARCHIVE_MAX_MEMBERS));
        // The name is checked before the type, so an unsafe name refuses the archive even on a
        // link or folder entry. `read` is not called for a skipped member, so its bytes never
        // reach unpacked_.
        const QString rel = package_member_path(name, package_);
        if (rel.isEmpty() || !regular_file) return;
        const QString target = dest_ + QLatin1Char('/') + rel;
        if (!QDir().mkpath(QFileInfo(target).path()))
            throw RuntimeError(QStringLiteral("could not create the folder for %1").arg(rel));
        // Truncate lets a second member of the same name replace the first; files_ then counts
        // both.
        QFile out(target);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw RuntimeError(QStringLiteral("could not write %1: %2").arg(rel, out.errorString()));
        const bool ok = read([&](const char* data, qint64 n) {
            // The total runs over all members and grows by the bytes really delivered, not by a
            // size the archive declares. It is checked before the write, so the chunk that crosses
            // the cap does not reach the disk.
            unpacked_ += n;
            if (unpacked_ > ARCHIVE_MAX_UNPACKED)
                throw RuntimeError(
                    QStringLiteral("the archive unpacks to more than %1 bytes").arg(ARCHIVE_MAX_UNPACKED));
            return out.write(data, n) == n;
        });
        if (!ok) throw RuntimeError(QStringLiteral("could not unpack %1").arg(rel));
        ++files_;
    }

    int files() const { return files_; }

  private:
    QString package_;
    QString dest_;
    int members_ = 0;
    int files_ = 0;
    qint64 unpacked_ = 0;
};

void extract_zip_bytes(const QByteArray& data, Writer& w) {
    zip_error_t err;
    zip_error_init(&err);
    // The 0 leaves the buffer in the caller's hands, so `data` has to outlive the zip handle that
    // reads from it.
    zip_source_t* src = zip_source_buffer_create(data.constData(), static_cast<zip_uint64_t>(data.size()), 0, &err);
    if (!src) throw RuntimeError(std::string("the archive cannot be read"));
    zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
    if (!za) {
        // The handle takes over the source only when the open succeeds; after a failure it is
        // still ours to free. The error text belongs to `err`, so it is copied before
        // zip_error_fini().
        zip_source_free(src);
        const std::string why = zip_error_strerror(&err);
        zip_error_fini(&err);
        throw RuntimeError("the archive cannot be read as a zip file (" + why + ")");
    }
    zip_error_fini(&err);
    // w.member() can throw out of the loop below, so a destructor closes the handle. Discarding it
    // also frees the source.
    struct Closer {
        zip_t* za;
        ~Closer() { zip_discard(za); }
    } closer{za};
    const zip_int64_t count = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto idx = static_cast<zip_uint64_t>(i);
        const char* raw = zip_get_name(za, idx, ZIP_FL_ENC_GUESS);
        if (!raw) throw RuntimeError(std::string("the archive has a member without a name"));
        // Links (Unix file type in the external attributes) are never unpacked.
        bool regular = true;
        zip_uint8_t opsys = 0;
        zip_uint32_t attr = 0;
        if (zip_file_get_external_attributes(za, idx, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX) {
            // The upper 16 bits hold the Unix mode. For a plain file with mode 0100644 the mask
            // leaves 0100000, for a symbolic link 0120000. A type of 0 means that the archiver
            // recorded none, and the member counts as a plain file.
            const zip_uint32_t type = (attr >> 16) & 0170000;
            regular = type == 0 || type == 0100000;
        }
        w.member(QString::fromUtf8(raw), regular, [&](const std::function<bool(const char*, qint64)>& sink) {
            zip_file_t* zf = zip_fopen_index(za, idx, 0);
            if (!zf) return false;
            char buf[65536];
            zip_int64_t n = 0;
            bool ok = true;
            // The sink throws when the size cap is crossed, and the open member has to be closed
            // on that way out as well.
            try {
                while ((n = zip_fread(zf, buf, sizeof buf)) > 0)
                    if (!sink(buf, n)) {
                        ok = false;
                        break;
                    }
            } catch (...) {
                zip_fclose(zf);
                throw;
            }
            zip_fclose(zf);
            // zip_fread() returns 0 at the end of a member and a negative number on an error, so a
            // loop that ended on an error makes Writer refuse the member.
            return ok && n == 0;
        });
    }
}

// The whole gzip stream inflated, bounded by the unpacked-size cap.
QByteArray gunzip(const QByteArray& data) {
    z_stream zs{};
    // Adding 16 to the window size makes zlib expect a gzip wrapper; a bare zlib stream is
    // refused.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) throw RuntimeError(std::string("could not start decompression"));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    zs.avail_in = static_cast<uInt>(data.size());
    QByteArray out;
    char buf[65536];
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&zs);
            throw RuntimeError(std::string("the archive cannot be read as a .tar.gz file"));
        }
        out.append(buf, static_cast<qsizetype>(sizeof buf - zs.avail_out));
        // Headers and padding come on top of the members' bytes; allow them a little room.
        if (out.size() > ARCHIVE_MAX_UNPACKED + 64LL * 1024 * 1024) {
            inflateEnd(&zs);
            throw RuntimeError(QStringLiteral("the archive unpacks to more than %1 bytes").arg(ARCHIVE_MAX_UNPACKED));
        }
        // Spare output room with no input left means that inflate() has nothing more to give
        // although the stream has not ended. A full output buffer proves nothing, so then the loop
        // goes round again.
        if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
            inflateEnd(&zs);
            throw RuntimeError(std::string("the .tar.gz archive is cut short"));
        }
    }
    inflateEnd(&zs);
    return out;
}

// Tar keeps numbers as octal text, padded with spaces or NULs. "00000001750" gives 1*512 + 7*64 +
// 5*8 + 0 = 1000; a field without digits gives 0.
qint64 octal(const char* p, int n) {
    qint64 v = 0;
    int i = 0;
    while (i < n && (p[i] == ' ' || p[i] == 0)) ++i;
    for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) v = v * 8 + (p[i] - '0');
    return v;
}

// A tar text field that is completely filled has no closing NUL, hence the bounded length.
QString field(const char* p, int n) {
    return QString::fromUtf8(p, static_cast<qsizetype>(strnlen(p, n)));
}

// The "path" record of a pax extended header, or "".
QString pax_path(const QByteArray& body) {
    qsizetype pos = 0;
    while (pos < body.size()) {
        const qsizetype sp = body.indexOf(' ', pos);
        if (sp < 0) break;
        // A record's length counts its own digits, the space and the line end. In "18
        // path=abc/de.py" plus line end, `sp` is 2, so the record text is 18 - 3 - 1 = 14
        // characters long and the next record starts at 18.
        const qsizetype len = body.mid(pos, sp - pos).toLongLong();
        if (len <= 0 || pos + len > body.size()) break;
        const QByteArray rec = body.mid(sp + 1, len - (sp + 1 - pos) - 1);  // without the line end
        if (rec.startsWith("path=")) return QString::fromUtf8(rec.mid(5));
        pos += len;
    }
    return {};
}

void extract_tar_gz_bytes(const QByteArray& data, Writer& w) {
    const QByteArray tar = gunzip(data);
    qsizetype pos = 0;
    QString long_name;
    while (pos + 512 <= tar.size()) {
        const char* h = tar.constData() + pos;
        if (h[0] == 0) break;  // the end-of-archive blocks
        const qint64 size = octal(h + 124, 12);
        const char type = h[156];
        const qsizetype body = pos + 512;
        // Checked before the body is touched: the slices and pointers below rely on it lying
        // wholly inside `tar`.
        if (size < 0 || body + size > tar.size()) throw RuntimeError(std::string("the .tar.gz archive is cut short"));
        // Bodies are padded to whole 512-byte blocks: a size of 1000 advances by 1024, a size of 0
        // by nothing.
        pos = body + ((size + 511) / 512) * 512;
        if (type == 'L' || type == 'x') {  // the next member's long name
            const QByteArray b = tar.mid(body, size);
            long_name = type == 'L'
                            ? QString::fromUtf8(b.constData(), static_cast<qsizetype>(strnlen(b.constData(), b.size())))
                            : pax_path(b);
            continue;
        }
        if (type == 'g') continue;  // global pax header
        QString name = long_name;
        // A long name holds for one member only; left in place, it would rename the members after
        // it too.
        long_name.clear();
        if (name.isEmpty()) {
            name = field(h, 100);
            // The ustar format splits a long path in two: prefix "a/b" and name "c.py" stand for
            // "a/b/c.py".
            if (std::memcmp(h + 257, "ustar", 5) == 0) {
                const QString prefix = field(h + 345, 155);
                if (!prefix.isEmpty()) name = prefix + QLatin1Char('/') + name;
            }
        }
        // '0', NUL and '7' mark file contents. Links and folders still go to member(), so they are
        // counted and their names checked.
        const bool regular = type == '0' || type == 0 || type == '7';
        w.member(name, regular, [&](const std::function<bool(const char*, qint64)>& sink) {
            return sink(tar.constData() + body, size);
        });
    }
}

}  // namespace

// Cuts a member name down to the part that starts at the package folder:
// "src-1.0/yt_dlp/extractor/common.py" becomes "yt_dlp/extractor/common.py" for the package
// "yt_dlp". Backslashes are turned first, so that "..\x" is recognised as a parent step.
QString package_member_path(const QString& member, const QString& package) {
    QString name = member;
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (name.startsWith(QLatin1Char('/')) || (name.size() >= 2 && name[1] == QLatin1Char(':')))
        throw RuntimeError(QStringLiteral("the archive holds a member with an absolute path: %1").arg(member));
    const QStringList parts = name.split(QLatin1Char('/'));
    // This comes before the package test, so one such name refuses the archive even when the
    // member would have been skipped.
    if (parts.contains(QStringLiteral("..")))
        throw RuntimeError(QStringLiteral("the archive holds a member that leads outside its folder: %1").arg(member));
    const qsizetype at = parts.indexOf(package);
    if (at < 0 || name.endsWith(QLatin1Char('/'))) return {};
    QStringList kept;
    // Empty and "." steps are dropped, so "yt_dlp//./a.py" gives "yt_dlp/a.py".
    for (qsizetype i = at; i < parts.size(); ++i)
        if (!parts[i].isEmpty() && parts[i] != QStringLiteral(".")) kept << parts[i];
    if (kept.size() < 2) return {};  // the package folder itself
    return kept.join(QLatin1Char('/'));
}

// A result of 0 means that nothing matched the package, which is not an error here; the caller has
// to test for it.
int extract_package(const QByteArray& data, bool tar_gz, const QString& package, const QString& dest) {
    Writer w(package, dest);
    if (tar_gz)
        extract_tar_gz_bytes(data, w);
    else
        extract_zip_bytes(data, w);
    return w.files();
}

}  // namespace tolv
