// What a client has been sent of one file: merged byte ranges in a bounded form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Byte ranges [first, end) in file order, disjoint and never touching: a range
// added is merged with every range it overlaps or meets, so a client reading
// straight through holds one range. At most kMaxRanges are kept; one more
// joins the two neighbours with the smallest gap between them (the gap counts
// as read), so a client that reads at random still costs a bounded amount
// and the map keeps the shape of what it read. Not thread-safe.
class TransferSeekMap {
public:
    static constexpr std::size_t kMaxRanges = 256;

    struct Range {
        std::int64_t first;
        std::int64_t end;
        bool operator==(const Range&) const = default;
    };

    // An empty range (end <= first) adds nothing.
    void add(std::int64_t first, std::int64_t end);
    void add(const TransferSeekMap& other);
    void clear() { ranges_.clear(); }

    const std::vector<Range>& ranges() const { return ranges_; }
    bool empty() const { return ranges_.empty(); }
    // The bytes the ranges cover.
    std::int64_t covered() const;

private:
    void joinNearest();

    std::vector<Range> ranges_;
};

// What one transfer reports between two updates of its panel: where it stands
// now, how many bytes went and which ranges they came from.
struct TransferProgress {
    std::int64_t position = 0;
    std::int64_t bytesSent = 0;
    TransferSeekMap read;
};
