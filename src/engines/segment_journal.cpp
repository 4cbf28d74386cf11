#include "engines/segment_journal.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/json_input.h"

namespace tolv {

std::vector<Segment> plan_segment_list(qint64 total, int connections) {
    const qint64 conns = std::max(1, connections);
    if (total <= 0) return {Segment{0, 0, 0}};
    const qint64 target = std::max(conns, std::min(MAX_SEGMENTS, std::max<qint64>(1, total / SEG_TARGET_BYTES)));
    // Rounded up without forming total + target, and never past the last offset: any size fits.
    const qint64 size = std::max(MIN_SEG_BYTES, total / target + (total % target != 0 ? 1 : 0));
    std::vector<Segment> out;
    for (qint64 off = 0;; off += size) {
        const bool last = total - off <= size;
        out.push_back(Segment{off, last ? total - 1 : off + size - 1, 0});
        if (last) break;
    }
    return out;
}

size_t most_segments(qint64 total) {
    return plan_segment_list(total, MAX_CONNECTIONS).size();
}

qint64 max_journal_segments(qint64 total) {
    if (total <= 0) return 1;
    const qint64 pieces = total / MIN_SEG_BYTES + (total % MIN_SEG_BYTES != 0 ? 1 : 0);
    return std::min(SPLIT_SEGMENTS_FACTOR * MAX_SEGMENTS, pieces);
}

std::optional<size_t> split_slowest(Journal& journal, const std::map<qint64, RunningFetch>& running, double idle_bps) {
    auto& segs = journal.segments;
    if (static_cast<qint64>(segs.size()) >= max_journal_segments(journal.total)) return std::nullopt;
    size_t best = segs.size();
    qint64 best_cut = 0;
    double best_time = -1;
    for (const auto& [start, fetch] : running) {
        const auto it =
            std::lower_bound(segs.begin(), segs.end(), start, [](const Segment& g, qint64 s) { return g.start < s; });
        if (it == segs.end() || it->start != start) continue;
        const qint64 from = std::max(fetch.claimed, it->next());
        const qint64 left = it->end - from + 1;
        if (left < MIN_SEG_BYTES) continue;
        // A request too young to show its speed is left alone while the idle connection's is
        // known: halving it blindly could leave a slow one the most its segment may keep.
        if (fetch.bps < 0 && idle_bps > 0) continue;
        // Only two known speeds can say the halves should differ.
        const bool known = fetch.bps >= 0 && idle_bps > 0;
        const double keep_share = known ? fetch.bps / (fetch.bps + idle_bps) : 0.5;
        qint64 cut = from + static_cast<qint64>(std::ceil(static_cast<double>(left) * keep_share));
        cut = std::max(cut, it->start + MIN_SEG_BYTES);
        if (it->end - cut + 1 < MIN_SEG_BYTES) continue;
        // The remainder expected to take longest goes first; without speeds (then none is
        // known), the largest.
        const double time = !known          ? static_cast<double>(left)
                            : fetch.bps > 0 ? static_cast<double>(left) / fetch.bps
                                            : std::numeric_limits<double>::infinity();
        if (time > best_time) {
            best = static_cast<size_t>(it - segs.begin());
            best_cut = cut;
            best_time = time;
        }
    }
    if (best == segs.size()) return std::nullopt;
    const Segment second{best_cut, segs[best].end, 0};
    segs[best].end = best_cut - 1;
    segs.insert(segs.begin() + static_cast<std::ptrdiff_t>(best) + 1, second);
    return best + 1;
}

QByteArray Journal::to_json() const {
    nlohmann::ordered_json j;
    j["url"] = url.toStdString();
    j["total"] = total;
    auto segs = nlohmann::ordered_json::array();
    for (const Segment& g : segments) {
        nlohmann::ordered_json e;
        e["start"] = g.start;
        e["end"] = g.end;
        e["done"] = g.done;
        segs.push_back(std::move(e));
    }
    j["segments"] = std::move(segs);
    if (!etag.isEmpty())
        j["etag"] = etag.toStdString();
    else if (!last_modified.isEmpty())
        j["last_modified"] = last_modified.toStdString();
    return QByteArray::fromStdString(j.dump());
}

std::optional<Journal> Journal::parse(const QByteArray& text) {
    const auto j = parse_json_input(text);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    const auto total = j.find("total");
    const auto segs = j.find("segments");
    if (total == j.end() || !total->is_number_integer() || segs == j.end() || !segs->is_array()) return std::nullopt;
    Journal out;
    out.total = total->get<qint64>();
    // More segments than any plan and its splits make for this size is no journal of ours (and
    // would cost a request and a progress entry each).
    const qint64 most = std::max(static_cast<qint64>(most_segments(out.total)), max_journal_segments(out.total));
    if (static_cast<qint64>(segs->size()) > most) return std::nullopt;
    if (const auto url = j.find("url"); url != j.end() && url->is_string())
        out.url = QString::fromStdString(url->get<std::string>());
    if (const auto v = j.find("etag"); v != j.end() && v->is_string())
        out.etag = QString::fromStdString(v->get<std::string>());
    if (const auto v = j.find("last_modified"); v != j.end() && v->is_string())
        out.last_modified = QString::fromStdString(v->get<std::string>());
    qint64 expect = 0;
    for (const auto& e : *segs) {
        if (!e.is_object()) return std::nullopt;
        const auto a = e.find("start"), b = e.find("end"), d = e.find("done");
        if (a == e.end() || b == e.end() || d == e.end() || !a->is_number_integer() || !b->is_number_integer() ||
            !d->is_number_integer())
            return std::nullopt;
        Segment g{a->get<qint64>(), b->get<qint64>(), d->get<qint64>()};
        // Contiguous, in order, and no segment claims more than it holds.
        if (g.start != expect || g.end < g.start || g.done < 0 || g.done > g.end - g.start + 1) return std::nullopt;
        expect = g.end + 1;
        out.segments.push_back(g);
    }
    if (out.segments.empty() || expect != std::max<qint64>(out.total, 1)) return std::nullopt;
    return out;
}

}  // namespace tolv
