/*
 * Checks the stored prompt templates and fill_template. Each template is checked for its size in
 * code points and lines, a single final line break, and no tabs or trailing blanks. A filled
 * PLAN_SYSTEM is compared whole against a golden text. The fill rules are checked: doubled braces,
 * whole-number values, no rescanning of inserted values, and extra or repeated names. Missing
 * names and unbalanced braces must raise errors. lines_of supplies the line counts and line
 * indexes these checks use.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorix/agents/async_core/phrasebook.h"
#include "quorix/support/errors.h"
#include "quorix/support/text.h"

using namespace quorix;
using namespace quorix::agents::async_core;

namespace {

// Splits on '\n' and drops the separators, so "a\nb\n" gives two lines and "a\n\nb" gives three
// with an empty middle one; empty text gives none.
std::vector<std::string> lines_of(std::string_view text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1)
        lines.emplace_back(text.substr(start, end - start));
    // Only a tail with no closing newline is added, which is why a final line break adds no empty
    // last line.
    if (start < text.size()) lines.emplace_back(text.substr(start));
    return lines;
}

// PLAN_SYSTEM filled with the agent list below, written out in full.
constexpr std::string_view PLAN_SYSTEM_FILLED =
R"GOLD(You are the Orchestrator agent for a multi-agent AI system.
Your job is to decompose the user's request into sub-tasks for specialist agents,
OR answer directly if no delegation is needed.

Available worker agents:
- coder: writes code
- code_reviewer: reviews {code} and }} pairs

Return ONLY valid JSON (no markdown fences, no commentary) matching this schema:
{
  "requires_delegation": true | false,
  "plan": [
    {
      "agent": "<agent_name>",
      "task": "<clear task description>",
      "depends_on": []
    }
  ],
  "direct_answer": "<string, only if requires_delegation=false>"
}

Rules:
- Output raw JSON only.
- Use delegation when the request needs multiple specialists.
- Use direct_answer for simple factual/conversational questions.
- Each plan step must specify exactly one agent.
- Use depends_on to express sequential dependencies (list of step indices 0-based).
- Prefer parallel execution when tasks are independent.
)GOLD";

}  // namespace

TEST(Phrasebook, TemplatesHaveTheirSizesAndOneFinalLineBreak)
{
    struct Case {
        const char* name;
        std::string_view text;
        std::size_t lines;
        std::size_t code_points;
    };
    const std::vector<Case> cases = {
        {"PLAN_SYSTEM", PLAN_SYSTEM, 27, 901},       {"PLAN_USER", PLAN_USER, 5, 58},
        {"ROUTE_SYSTEM", ROUTE_SYSTEM, 17, 553},     {"ROUTE_USER", ROUTE_USER, 6, 107},
        {"DECIDE_SYSTEM", DECIDE_SYSTEM, 23, 749},   {"SUMMARIZE_SYSTEM", SUMMARIZE_SYSTEM, 6, 289},
        {"SUMMARIZE_USER", SUMMARIZE_USER, 5, 70},   {"AGENT_SYSTEM", AGENT_SYSTEM, 13, 423},
        {"AGENT_TASK", AGENT_TASK, 8, 55},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // code_points counts each em dash as one, so these counts are smaller than the byte sizes
        // for templates that contain dashes.
        EXPECT_EQ(support::code_points(c.text), c.code_points);
        EXPECT_EQ(lines_of(c.text).size(), c.lines);
        // ASSERT ends the whole test here, so back() is never called on an empty view.
        ASSERT_FALSE(c.text.empty());
        EXPECT_EQ(c.text.back(), '\n');
        // Together with the check above, this requires exactly one final line break.
        EXPECT_FALSE(c.text.ends_with("\n\n"));
        EXPECT_EQ(c.text.find('\t'), std::string_view::npos);
        for (const auto& line : lines_of(c.text)) EXPECT_FALSE(line.ends_with(' ')) << line;
    }
    // The action lists keep their em dashes and the blanks that line the dashes up.
    EXPECT_NE(ROUTE_SYSTEM.find("- \"ignore\"   \u2014 the message"), std::string_view::npos);
    EXPECT_NE(DECIDE_SYSTEM.find("- \"revise\"   \u2014 send results"), std::string_view::npos);
    EXPECT_NE(SUMMARIZE_SYSTEM.find("user \u2014 do NOT"), std::string_view::npos);
}

// The agent list carries "{code}" and "}}", which must reach the output untouched because inserted
// values are not scanned for placeholders or doubled braces.
TEST(Phrasebook, GoldenPlanSystem)
{
    const std::string filled = fill_template(
        PLAN_SYSTEM, {{"available_agents", "- coder: writes code\n- code_reviewer: reviews {code} and }} pairs"}});
    EXPECT_EQ(filled, PLAN_SYSTEM_FILLED);
    const auto lines = lines_of(filled);
    // Index 9 is the schema's opening line and index 12 the indented plan step, so the template's
    // JSON braces come out single.
    EXPECT_EQ(lines[9], "{");
    EXPECT_EQ(lines[12], "    {");
    EXPECT_EQ(filled.back(), '\n');
    EXPECT_FALSE(filled.ends_with("\n\n"));
}

TEST(Phrasebook, FillRules)
{
    // Doubled braces become single ones; values may be texts or whole numbers.
    EXPECT_EQ(fill_template("{{x}} {a}/{b} }}", {{"a", "A"}, {"b", std::int64_t{-12}}}), "{x} A/-12 }");
    // Inserted values are never scanned again.
    EXPECT_EQ(fill_template(PLAN_USER, {{"user_request", "parse {\"k\": {context}}"}, {"context", "none"}}),
              "User request:\nparse {\"k\": {context}}\n\nContext (if any):\nnone\n");
    // The value of a holds "{b}" and b holds "{{"; both appear verbatim, neither expanded nor
    // unescaped.
    EXPECT_EQ(fill_template("{a}{b}", {{"a", "{b}"}, {"b", "{{"}}), "{b}{{");
    // Extra names are ignored; a repeated name takes the same value each time.
    EXPECT_EQ(fill_template("{a}-{a}", {{"a", "1"}, {"unused", "2"}}), "1-1");
    // A template without placeholders comes back as stored.
    EXPECT_EQ(fill_template(SUMMARIZE_SYSTEM, {}), SUMMARIZE_SYSTEM);

    const std::string route = fill_template(
        ROUTE_USER, {{"sender", "main"}, {"msg_type", "task"}, {"task", "t"}, {"input", ""}, {"context", "c"}});
    // An empty value keeps the blank after the colon, so filled output may end a line with a space
    // even though the stored templates may not.
    EXPECT_EQ(lines_of(route)[4], "  Input: ");
    // With all three values empty, each heading is followed only by the template's own blank
    // lines.
    EXPECT_EQ(fill_template(AGENT_TASK, {{"task", ""}, {"input", ""}, {"context", ""}}),
              "## Task\n\n\n## Input\n\n\n## Context\n\n");
    const std::string decide = fill_template(DECIDE_SYSTEM, {{"iteration", std::int64_t{2}},
                                                             {"max_iterations", std::int64_t{10}},
                                                             {"agents", "coder, code_reviewer"},
                                                             {"task", "t"},
                                                             {"current_results", "{}"}});
    // Whole numbers are written in plain decimal, giving "2 / 10".
    EXPECT_NE(decide.find("\n  Iteration: 2 / 10\n  Agents involved: coder, code_reviewer\n  Task: t\n\n"
                          "Current results so far:\n{}\n"),
              std::string::npos);
}

TEST(Phrasebook, MissingNamesAndBrokenTemplatesFail)
{
    try {
        // PLAN_USER also needs "context", which is absent here, so the call must throw before
        // reaching FAIL.
        fill_template(PLAN_USER, {{"user_request", "hi"}});
        FAIL() << "no error";
    } catch (const MissingKeyError& error) {
        // The message is just the missing name in single quotes.
        EXPECT_EQ(std::string(error.what()), "'context'");
    }
    // A lone closing brace, an unclosed opening brace, a brace inside a name and an empty name all
    // count as malformed templates, not as missing names.
    EXPECT_THROW(fill_template("a } b", {}), InvalidValueError);
    EXPECT_THROW(fill_template("a { b", {}), InvalidValueError);
    EXPECT_THROW(fill_template("{a{b}", {{"a", "1"}, {"b", "2"}}), InvalidValueError);
    EXPECT_THROW(fill_template("{}", {}), InvalidValueError);
}
