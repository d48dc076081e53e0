// A real listener on a free loopback port, with a recording log and panel host.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "catalogue/share_catalogue.h"
#include "server/listener.h"
#include "tests/support/test_client.h"

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override { startServer(); }

    void startServer(std::chrono::milliseconds readWait = std::chrono::milliseconds(1000),
                     std::chrono::milliseconds greetingDeadline = framing::kGreetingDeadline)
    {
        ServerContext context;
        context.log = log;
        context.display = display;
        context.catalogue = catalogue;
        context.readWait = readWait;
        context.greetingDeadline = greetingDeadline;
        listener = std::make_unique<Listener>(context);
        listener->start(0);
    }

    std::unique_ptr<TestClient> connect()
    {
        return std::make_unique<TestClient>(listener->port());
    }

    std::unique_ptr<TestClient> connectAndGreet()
    {
        auto client = connect();
        EXPECT_TRUE(client->greet());
        return client;
    }

    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
    std::shared_ptr<RecordingDisplay> display = std::make_shared<RecordingDisplay>();
    std::shared_ptr<ShareCatalogue> catalogue = std::make_shared<ShareCatalogue>();
    std::unique_ptr<Listener> listener;
};
