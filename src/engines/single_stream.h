#pragma once

#include <QString>

#include "engines/http_run.h"

namespace tolv {

// The download over one connection, for a server that gives no size or takes no ranges. Beside
// the partial file lies its record (StreamRecord, at the journal's name), written before the
// first byte: the validator of the file the bytes came from. An attempt continues after the bytes
// held when the record is there, the server still gives that validator (sent as If-Range) and
// answers the range, or, without any validator, repeats the last 64 KiB held exactly; a file
// that changed is started anew (FileChangedOnServer), and anything else writes the file anew. Failed attempts are
// retried with growing pauses. Runs on the engine thread and emits the run's terminal signal
// itself, except for a failure it lets escape once its retries are spent.
class SingleStream {
  public:
    explicit SingleStream(const HttpRun& run) : run_(run) {}

    // The retry loop over `session`, for a file of `total` bytes (0: unknown) named `name`.
    void _single_stream(CurlSession& session, qint64 total, const QString& name);
    // One attempt; true when it ended the run (finished, stopped, or the disk full).
    bool _single_stream_once(CurlSession& session, qint64 total);

  private:
    const HttpRun& run_;
};

}  // namespace tolv
