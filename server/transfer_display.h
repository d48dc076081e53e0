// How connections show their open file to the operator: one panel per transfer.
#pragma once

#include <cstdint>
#include <string>

// A handle names one panel; 0 names none. show() hands its handle back at once,
// so a caller on a connection thread never waits for the user interface: the
// implementation queues the creation and every later call in calling order.
using TransferHandle = std::uint64_t;

class TransferDisplay {
public:
    virtual ~TransferDisplay() = default;
    // A panel with the file name (without folder), the client's dotted IPv4
    // address and a progress range from 0 to `size`, at 0.
    virtual TransferHandle show(std::string fileName, std::string clientAddress, std::int64_t size) = 0;
    virtual void setProgress(TransferHandle handle, std::int64_t position) = 0;
    virtual void remove(TransferHandle handle) = 0;
};
