// What a client has been sent of one file.
#include "ui/transfer_seek_map.h"

#include <algorithm>
#include <limits>

void TransferSeekMap::add(std::int64_t first, std::int64_t end) {
    if (end <= first) return;
    // The ranges that overlap or meet [first, end): from the first that ends
    // at or after `first` to the last that starts at or before `end`.
    auto from = std::lower_bound(ranges_.begin(), ranges_.end(), first,
                                 [](const Range& range, std::int64_t at) { return range.end < at; });
    auto to = std::upper_bound(from, ranges_.end(), end,
                               [](std::int64_t at, const Range& range) { return at < range.first; });
    if (from == to) {
        ranges_.insert(from, Range{first, end});
        if (ranges_.size() > kMaxRanges) joinNearest();
        return;
    }
    from->first = std::min(from->first, first);
    from->end = std::max(std::prev(to)->end, end);
    ranges_.erase(std::next(from), to);
}

void TransferSeekMap::add(const TransferSeekMap& other) {
    for (const Range& range : other.ranges_) add(range.first, range.end);
}

std::int64_t TransferSeekMap::covered() const {
    std::int64_t bytes = 0;
    for (const Range& range : ranges_) bytes += range.end - range.first;
    return bytes;
}

void TransferSeekMap::joinNearest() {
    std::size_t nearest = 0;
    std::int64_t smallest = std::numeric_limits<std::int64_t>::max();
    for (std::size_t i = 0; i + 1 < ranges_.size(); ++i) {
        const std::int64_t gap = ranges_[i + 1].first - ranges_[i].end;
        if (gap < smallest) {
            smallest = gap;
            nearest = i;
        }
    }
    ranges_[nearest].end = ranges_[nearest + 1].end;
    ranges_.erase(ranges_.begin() + static_cast<std::ptrdiff_t>(nearest) + 1);
}
