// The benchmark's HTTP/1.1 client, for comparing with web servers over the same transport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class BenchLink;

// One GET of `url`, of bytes `first` to `last` when `first` is not negative,
// with "Connection: close" when `close` is set. Takes the whole response and
// returns the body's length; for a range, `total` (when given) receives the
// whole size from Content-Range, or -1.
std::size_t HttpGet(BenchLink& link, const std::string& url, std::int64_t first, std::int64_t last, bool close,
                    std::int64_t* total = nullptr);
