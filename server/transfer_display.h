// How connections show their open file to the operator: one panel per transfer.
#pragma once

#include <cstdint>
#include <string>

// A handle names one panel; 0 names none. show() hands its handle back at once,
// so a caller on a connection thread never waits for the user interface: the
// implementation queues the creation and every later call in calling order.
using TransferHandle = std::uint64_t;

// Who a transfer goes to: the protocol it travels over, as the operator knows
// it ("port 1400", "HTTP"), and the client's end of the connection.
struct TransferClient {
    std::string protocol;
    std::string address; // dotted IPv4
    std::uint16_t port = 0;
};

// Every call is cheap enough for a connection's path: an implementation only
// records what it is told and shows it at its own pace.
class TransferDisplay {
public:
    virtual ~TransferDisplay() = default;
    // A panel with the file name (without folder), the client and a progress
    // range from 0 to `size`, at 0.
    virtual TransferHandle show(std::string fileName, TransferClient client, std::int64_t size) = 0;
    // Where the transfer stands before anything is sent from there (a stream
    // about to start at an offset).
    virtual void setProgress(TransferHandle handle, std::int64_t position) = 0;
    // `count` bytes from offset `first` on went to the client: the position is
    // now their end, and the panel's record of what the client read gains them.
    virtual void sent(TransferHandle handle, std::int64_t first, std::int64_t count) = 0;
    virtual void remove(TransferHandle handle) = 0;
};
