#include <gtest/gtest.h>

#include "quorix/agents/switchyard.h"

using namespace quorix;
using namespace quorix::agents;

TEST(AgentMessage, CreateHoldsTheSevenKeysInOrder)
{
    const auto message = AgentMessage::create({.sender = "user", .receiver = "main", .msg_type = "task"});
    std::vector<std::string> keys;
    const Json data = message->to_dict();
    for (const auto& [key, value] : data.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "sender", "receiver", "type", "payload", "timestamp", "status"}));
}
