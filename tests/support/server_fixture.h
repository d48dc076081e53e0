// A real listener on a free loopback port, with a recording log and panel host.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "catalogue/share_catalogue.h"
#include "client/protocol_client.h"
#include "server/listener.h"
#include "tests/support/recording.h"

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override { startServer(); }

    // Starts the listener with this fixture's log, panel host and catalogue;
    // `tune`, when given, changes the context first (waits, command table).
    void startServer(const std::function<void(ServerContext&)>& tune = {})
    {
        ServerContext context;
        context.log = log;
        context.display = display;
        context.catalogue = catalogue;
        if (tune)
            tune(context);
        listener = std::make_unique<Listener>(context);
        listener->start(0);
    }

    std::unique_ptr<ProtocolClient> connect(std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        return std::make_unique<ProtocolClient>(listener->port(), timeout);
    }

    // From the n-th loopback address: tests that hold more connections at
    // once than one address may spread them (see Listener::perClientLimit).
    std::unique_ptr<ProtocolClient> connectFrom(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        return std::make_unique<ProtocolClient>("127.0.0.1", listener->port(), timeout, LoopbackAddress(n));
    }

    std::unique_ptr<ProtocolClient> connectAndGreet()
    {
        auto client = connect();
        EXPECT_TRUE(client->tryGreet("hello"));
        return client;
    }

    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
    std::shared_ptr<RecordingDisplay> display = std::make_shared<RecordingDisplay>();
    std::shared_ptr<ShareCatalogue> catalogue = std::make_shared<ShareCatalogue>();
    std::unique_ptr<Listener> listener;
};
