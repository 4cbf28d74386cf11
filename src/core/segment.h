#pragma once

#include <QtGlobal>

namespace tolv {

// One stretch of a file: bytes start..end (inclusive), of which `done` are written. The same
// record travels from the engine through its events and the job to the database and the display.
struct Segment {
    qint64 start = 0;
    qint64 end = 0;
    qint64 done = 0;
    qint64 next() const { return start + done; }
    bool finished() const { return next() > end; }
    qint64 size() const { return end - start + 1; }
    bool operator==(const Segment&) const = default;
};

}  // namespace tolv
