// Tests of the "*CAT" reply: its bytes, and that each published snapshot is framed once.
#include "server/catalogue_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

TEST(CatalogueReply, IsTheStatusFieldThenTheListingInCatalogueOrder)
{
    EXPECT_EQ(CatalogueReply({}), "21 OK" + std::string(27, ' ') + "<SHARES>\r\n</SHARES>\r\n");

    const std::string text = "<SHARES>\r\n<ITEM><PATH>/m/b.avi</PATH></ITEM><ITEM><PATH>/na&<.mkv</PATH></ITEM></SHARES>\r\n";
    const std::string status = std::to_string(text.size()) + " OK";
    EXPECT_EQ(CatalogueReply({{"b.avi", "/m/", 1}, {"a&<.mkv", "/n", 2}}), status + std::string(32 - status.size(), ' ') + text);
}

TEST(CatalogueReplies, FramesEachPublishedSnapshotOnceAndANewOneAfresh)
{
    ShareCatalogue catalogue;
    CatalogueReplies replies;
    catalogue.publish({{"a.avi", "/m/"}});
    const auto first = replies.replyFor(catalogue.published());
    EXPECT_EQ(replies.replyFor(catalogue.published()), first) << "the same snapshot is framed again";

    catalogue.publish({{"b.avi", "/m/"}});
    const auto second = replies.replyFor(catalogue.published());
    EXPECT_EQ(*second, CatalogueReply({{"b.avi", "/m/"}}));
    EXPECT_EQ(*first, CatalogueReply({{"a.avi", "/m/"}})) << "a reply still being sent changed under it";
}

TEST(CatalogueReplies, ClientsAskingAtOnceShareOneFraming)
{
    ShareCatalogue catalogue;
    catalogue.publish({{"a.avi", "/m/"}, {"b.avi", "/m/"}});
    CatalogueReplies replies;
    std::vector<std::shared_ptr<const std::string>> got(8);
    {
        std::vector<std::thread> clients;
        for (auto& reply : got)
            clients.emplace_back([&] { reply = replies.replyFor(catalogue.published()); });
        for (std::thread& client : clients)
            client.join();
    }
    for (const auto& reply : got)
        EXPECT_EQ(reply, got[0]);
}
