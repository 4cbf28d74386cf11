#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include <QString>

#include "core/checksum.h"
#include "engines/base.h"
#include "engines/throttle.h"
#include "net/curl_session.h"

namespace tolv {

class PartClaim;

inline constexpr qint64 CHUNK = 262144;
inline constexpr int MAX_SEG_RETRIES = 5;
inline constexpr int AUTH_FAIL_CODES[] = {401, 403, 410};
inline constexpr int AUTH_FAIL_THRESHOLD = 4;
inline const QString EXPIRED_PREFIX = QStringLiteral("[[LINK_EXPIRED]] ");

inline constexpr long REQUEST_TIMEOUT_S = 30;

// One run of an HTTP download once its name is settled: where its bytes go, what its requests
// carry, and what its transfer (segmented or single stream) uses of the engine that runs it.
struct HttpRun {
    BaseEngine& engine;  // its pause and stop flags, its job id and its signals
    Throttle& throttle;  // the job's speed limit, shared by every connection
    // A session for a connection (reused for every request that connection makes).
    std::function<std::unique_ptr<CurlSession>()> session;
    QString url;                       // the resolved URL
    QString etag, last_modified;       // the probe's validators ("" when absent)
    QString final_path, partial_path;  // the partial file is the final path + ".part"
    QString journal_path;              // its resume journal, + ".part.meta"
    int connections = 8;
    std::optional<Checksum> checksum;  // what the finished file must hash to (none: not checked)
    PartClaim* claim = nullptr;        // the run's claim on its partial file, if it holds one

    qint64 job_id() const { return engine.job_id; }
    // Applies the speed limit after `n` bytes were written; ends early on a stop.
    std::chrono::microseconds throttle_for(qint64 n) const {
        return throttle.take(n, [this] { return engine.is_stopping(); });
    }
    // The folder the download goes to (for messages).
    QString folder() const;
};

// Thrown by a transfer that finds the file on the server is no longer the one its bytes came
// from (another validator on an answer, or shorter than what is held). It has let go of what it
// held; the engine asks the server again and starts the file anew.
class FileChangedOnServer : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Hashes the complete partial file against the run's checksum (true at once without one).
// False when the run ends here, reported through the engine's signals: paused or stopped while
// hashing, a file that cannot be read, or one that does not match (failed with the mismatch
// text). The file then stays under its partial name, so nothing is passed off as good; a
// mismatch is not retried, since fetching the same bytes again gives the same file.
bool verify_partial(const HttpRun& run);

// Moves the completed partial file of `length` bytes to the final path; a finished file already
// there is kept and the download takes a free name beside it. The finish record that names the
// file takes the journal's place first and stays until the manager has stored the job as done,
// so a run cut off anywhere from here on is finished by the next one without fetching. Returns
// the path it ended at; throws OSError.
QString move_into_place(const HttpRun& run, qint64 length);

// The message of a download whose disk is full.
QString no_space_text(const QString& folder);

// Bytes a connection collects before one write, and libcurl's receive buffer: CHUNK and 64 KiB up
// to 8 connections; beyond that smaller, so 32 connections stay within ~3 MiB.
qint64 piece_bytes(int connections);
long receive_buffer_bytes(int connections);

}  // namespace tolv
