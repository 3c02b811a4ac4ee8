// The four specialist workers: their names, roles and prompt extensions, and the package's default
// identity files they are seeded from.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QSignalSpy>
#include <gtest/gtest.h>

#include "../agent_test_kit.h"
#include "harness/temp_dir.h"
#include "quorix/agents/builtin/auditor.h"
#include "quorix/agents/builtin/concierge.h"
#include "quorix/agents/builtin/penman.h"
#include "quorix/agents/builtin/sleuth.h"
#include "quorix/support/files.h"
#include "quorix/support/text.h"

using namespace quorix;
using namespace quorix::agents;
using namespace quorix::agents::builtin;
using quorix::tests::Inbox;
using quorix::tests::ScriptedLlm;
using quorix::tests::unique_agent_name;
namespace fs = std::filesystem;

namespace {

// Splits on every '\n' and always adds the text after the last one, so "a\nb" gives {"a","b"},
// "a\n" gives {"a",""} and "" gives {""}. The result is never empty, and a trailing newline shows
// up as an extra empty line that line_count has to include.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    lines.push_back(text.substr(start));
    return lines;
}

// One row per template worker. build makes an instance under a given name and build_default one
// under the class's own name. length counts the code points of the prompt extension, not its
// bytes, and line_count is what lines_of returns for that extension.
struct Template {
    std::function<std::unique_ptr<WorkerAgent>(const std::string&)> build;
    std::function<std::unique_ptr<WorkerAgent>()> build_default;
    std::string agent_name, role;
    std::size_t length, line_count;
    std::string first_line;
};

// The static is built on the first call only. Both tests below loop over the same rows, so the
// factories and the expected values stay in one place.
const std::vector<Template>& templates()
{
    static const std::vector<Template> all = {
        {[](const std::string& n) { return std::make_unique<Penman>(n); }, [] { return std::make_unique<Penman>(); },
         "writer", "Writer", 419, 12, "You are an expert technical writer and content creator."},
        {[](const std::string& n) { return std::make_unique<Sleuth>(n); }, [] { return std::make_unique<Sleuth>(); },
         "analysis", "Analyst", 458, 12, "You are an expert data analyst and researcher."},
        {[](const std::string& n) { return std::make_unique<Auditor>(n); }, [] { return std::make_unique<Auditor>(); },
         "code_reviewer", "Code Reviewer", 444, 13, "You are an expert code reviewer."},
    };
    return all;
}

// For each template, the default instance has the expected name and role, and the two differ. The
// extension must keep a fixed shape: the given first line, "Specialise in:" as the second line,
// then an empty line six from the end followed by "Always:" with four more lines after it.
TEST(Specialists, TemplateWorkersHaveTheirNameRoleAndExtension)
{
    for (const Template& t : templates()) {
        const auto agent = t.build_default();
        EXPECT_EQ(agent->name, t.agent_name);
        EXPECT_EQ(agent->role(), t.role);
        EXPECT_NE(agent->role(), agent->name);

        const std::string extra = agent->system_prompt_extra();
        EXPECT_EQ(support::code_points(extra), t.length) << t.agent_name;
        const auto lines = lines_of(extra);
        // ASSERT stops this test before lines[1] and the negative offsets below are read, because
        // those would go out of range on a short extension.
        ASSERT_EQ(lines.size(), t.line_count) << t.agent_name;
        EXPECT_EQ(lines.front(), t.first_line);
        EXPECT_EQ(lines[1], "Specialise in:");
        EXPECT_EQ(lines[lines.size() - 6], "");
        EXPECT_EQ(lines[lines.size() - 5], "Always:");
        // Any line that contains "- " anywhere must begin with exactly two spaces and "- ". rfind
        // with position 0 only compares at the start, so it returns 0 for a prefix match and npos
        // otherwise.
        for (const std::string& line : lines) {
            if (line.find("- ") != std::string::npos) {
                EXPECT_EQ(line.rfind("  - ", 0), 0u) << line;
            }
        }
        // The agent is cleaned up before the next iteration builds another one.
        agent->cleanup();
    }
}

// A second instance of each class, under a unique name, gets a task through the shared Switchyard.
// The reply in the boss inbox must carry that instance's name, and the system prompt the scripted
// LLM last received must end with the class's extension.
TEST(Specialists, ASecondInstanceAnswersUnderItsOwnNameWithItsClassPrompt)
{
    tests::FastAgentTimings timings;
    ScriptedLlm llm;
    for (const Template& t : templates()) {
        auto agent = t.build(unique_agent_name(t.agent_name));
        agent->configure_llm("openai", "", "m");
        Inbox boss(unique_agent_name("boss"));
        QSignalSpy answered(agent.get(), &WorkerAgent::response_ready);
        Switchyard::instance().send(AgentMessage::create(boss.name(), agent->name, "task", "Do it"));
        ASSERT_TRUE(boss.wait_for(1));
        EXPECT_EQ(boss.at(0)->sender(), agent->name);
        EXPECT_EQ(agent->role(), t.role);
        // The first message of the latest recorded request is taken as the system prompt. at(0)
        // throws if that request had no messages.
        const std::string system = llm.requests().back().messages.at(0).content;
        EXPECT_TRUE(system.ends_with(agent->system_prompt_extra())) << system;
        agent->cleanup();
    }
}

// The using-declaration makes the protected _build_system_prompt public, so the tests can compare
// the whole prompt directly.
class ConciergeProbe : public Concierge {
public:
    using Concierge::_build_system_prompt;
};

class ConciergeTest : public ::testing::Test {
protected:
    // Removing the user's copy of the assistant's files makes each construction seed again from
    // this test's temporary defaults directory. Otherwise files left by an earlier test would be
    // read instead. TearDown hands the defaults directory back with nullopt.
    void SetUp() override
    {
        fs::remove_all(agents_root() / PA_AGENT_NAME);
        WorkerAgent::set_agent_defaults_dir(defaults.path());
    }
    void TearDown() override { WorkerAgent::set_agent_defaults_dir(std::nullopt); }

    // The directory has to exist before write_file_atomic can place the file in it.
    void write_default(const std::string& file, const std::string& text)
    {
        support::make_dirs(defaults.path() / PA_AGENT_NAME);
        support::write_file_atomic(defaults.path() / PA_AGENT_NAME / file, text);
    }

    tests::TempDir defaults;
};

// With AGENTS.md set to "Team text", the extension is exactly that text. The built prompt is the
// identity text, a "## Team & Delegation Protocol" heading, the team text, and then the extension
// again. Each part is joined by one blank line.
TEST_F(ConciergeTest, TeamFileIsItsExtensionAndStandsTwiceInThePrompt)
{
    write_default("IDENTITY.md", "I help.");
    write_default("AGENTS.md", "Team text");
    ConciergeProbe concierge;
    EXPECT_EQ(concierge.name, "personal_assistant");
    EXPECT_EQ(concierge.role(), "personal_assistant");
    EXPECT_EQ(concierge.system_prompt_extra(), "Team text");
    EXPECT_EQ(concierge._build_system_prompt(), "I help.\n\n## Team & Delegation Protocol\n\nTeam text\n\nTeam text");
}

// First no AGENTS.md exists in the defaults, then an empty one is written straight into the user's
// copy. Both times the extension is empty and the prompt is the identity text alone, with no
// heading and no trailing separators. The inner block destroys the first concierge before the
// second is built.
TEST_F(ConciergeTest, MissingOrEmptyTeamFileAddsNothing)
{
    write_default("IDENTITY.md", "I help.");
    {
        ConciergeProbe concierge;
        EXPECT_EQ(concierge.system_prompt_extra(), "");
        EXPECT_EQ(concierge._build_system_prompt(), "I help.");
    }
    support::write_file_atomic(agents_root() / PA_AGENT_NAME / "AGENTS.md", "");
    ConciergeProbe concierge;
    EXPECT_EQ(concierge.system_prompt_extra(), "");
    EXPECT_EQ(concierge._build_system_prompt(), "I help.");
}

// For every built-in name, each file in AGENT_MD_FILES must exist under the defaults directory, be
// non-empty and be valid UTF-8. A Penman built with no name then seeds the user's "writer"
// directory: its identity text equals the default file, and TOOLS.md is present there.
TEST(DefaultIdentityFiles, EveryBuiltInNameHasItsFiveFiles)
{
    const fs::path root = WorkerAgent::agent_defaults_dir();
    for (const char* name : {"main", "writer", "analysis", "code_reviewer", "coder", "manager", "personal_assistant"}) {
        for (const std::string& file : AGENT_MD_FILES) {
            const auto text = support::read_file(root / name / file);
            ASSERT_TRUE(text.has_value()) << name << "/" << file;
            EXPECT_FALSE(text->empty()) << name << "/" << file;
            EXPECT_TRUE(support::is_valid_utf8(*text)) << name << "/" << file;
        }
    }
    // A first construction copies them into the user's directory.
    const auto writer = std::make_unique<Penman>();
    EXPECT_EQ(writer->get_identity_text(), *support::read_file(root / "writer" / "IDENTITY.md"));
    EXPECT_TRUE(fs::exists(agents_root() / "writer" / "TOOLS.md"));
}

}  // namespace
