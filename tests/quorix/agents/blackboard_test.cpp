#include <gtest/gtest.h>

#include "harness/temp_dir.h"
#include "quorix/agents/blackboard.h"

using namespace quorix;
using namespace quorix::agents;

TEST(BlackboardProjects, CreatedProjectReadsBack)
{
    tests::TempDir dir;
    Blackboard board(dir.path());
    const std::string id = board.create_project("Title", "About");
    const auto project = board.get_project(id);
    ASSERT_TRUE(project);
    EXPECT_EQ((*project)["title"], "Title");
    EXPECT_EQ(board.list_projects(), std::vector<std::string>{id});
}
