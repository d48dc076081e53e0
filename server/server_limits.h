// The limits of the server that the operator may change while it runs.
#pragma once

#include <atomic>
#include <chrono>

#include "protocol/framing_constants.h"

// Each new connection reads them as they are when it is accepted, on port 1400
// and on the players' HTTP port alike. Any thread may set them.
struct ServerLimits {
    // The whole greeting line must arrive this soon after the accept.
    std::atomic<std::chrono::milliseconds> greetingDeadline{framing::kGreetingDeadline};
    // The most connections one client address may hold at once (at least 1).
    static constexpr int kDefaultConnectionsPerAddress = 32;
    std::atomic<int> connectionsPerAddress{kDefaultConnectionsPerAddress};
};
