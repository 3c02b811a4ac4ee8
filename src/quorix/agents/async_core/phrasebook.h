#pragma once
// The prompt texts of the async core, kept in one place: the router's four decisions (planning,
// routing, the loop decision, the summary) and the specialist agents' own system and task prompts.
// Each is the "content" of one chat entry once filled with fill_template. The texts are sent to the
// LLM byte for byte: they hold em dashes, runs of blanks after some quoted action words, and each
// ends with exactly one line feed.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>

namespace quorix::agents::async_core {

// System prompt of the planning decision; filled with available_agents.
inline constexpr std::string_view PLAN_SYSTEM = R"TPL(You are the Orchestrator agent for a multi-agent AI system.
Your job is to decompose the user's request into sub-tasks for specialist agents,
OR answer directly if no delegation is needed.

Available worker agents:
{available_agents}

Return ONLY valid JSON (no markdown fences, no commentary) matching this schema:
{{
  "requires_delegation": true | false,
  "plan": [
    {{
      "agent": "<agent_name>",
      "task": "<clear task description>",
      "depends_on": []
    }}
  ],
  "direct_answer": "<string, only if requires_delegation=false>"
}}

Rules:
- Output raw JSON only.
- Use delegation when the request needs multiple specialists.
- Use direct_answer for simple factual/conversational questions.
- Each plan step must specify exactly one agent.
- Use depends_on to express sequential dependencies (list of step indices 0-based).
- Prefer parallel execution when tasks are independent.
)TPL";

// User prompt of the planning decision; filled with user_request and context.
inline constexpr std::string_view PLAN_USER = R"TPL(User request:
{user_request}

Context (if any):
{context}
)TPL";

// System prompt of the routing decision; filled with agent_name, agent_role and available_agents.
inline constexpr std::string_view ROUTE_SYSTEM = R"TPL(You are a routing controller for agent "{agent_name}" (role: {agent_role}).
Given an incoming task message, decide what the agent should do.

Available actions:
- "execute"  — the agent handles this task itself using its skills
- "delegate" — forward the task to a more appropriate agent
- "ignore"   — the message is not relevant to this agent

Available agents for delegation:
{available_agents}

Return ONLY valid JSON:
{{
  "action": "execute" | "delegate" | "ignore",
  "target_agent": "<agent_name or empty>",
  "reason": "<brief explanation>"
}}
)TPL";

// User prompt of the routing decision; filled with sender, msg_type, task, input and context.
inline constexpr std::string_view ROUTE_USER = R"TPL(Incoming message:
  From: {sender}
  Type: {msg_type}
  Task: {task}
  Input: {input}
  Context: {context}
)TPL";

// System prompt of the loop decision; filled with iteration, max_iterations, agents, task and
// current_results.
inline constexpr std::string_view DECIDE_SYSTEM = R"TPL(You are a loop controller for a multi-round collaboration session.
The session involves agents working iteratively on a task.

Session state:
  Iteration: {iteration} / {max_iterations}
  Agents involved: {agents}
  Task: {task}

Current results so far:
{current_results}

Decide what to do next:
- "continue" — another round is needed (e.g., code needs revision)
- "revise"   — send results back for revision with specific feedback
- "approve"  — results are satisfactory, finish the session
- "terminate" — abort the session (quality is unrecoverable)

Return ONLY valid JSON:
{{
  "action": "continue" | "revise" | "approve" | "terminate",
  "feedback": "<specific feedback if action is revise, else empty>",
  "reason": "<brief explanation>"
}}
)TPL";

// System prompt of the summary; sent as stored, without filling.
inline constexpr std::string_view SUMMARIZE_SYSTEM = R"TPL(You are the Orchestrator agent. Below are the results produced by specialist
agents for a user request. Synthesize them into a single, coherent,
well-structured final answer.

Reply directly to the user — do NOT mention agent names or internal task
structure unless the user asked for it.
)TPL";

// User prompt of the summary; filled with user_request and agent_outputs.
inline constexpr std::string_view SUMMARIZE_USER = R"TPL(Original user request:
{user_request}

Agent outputs:
{agent_outputs}
)TPL";

// System prompt of the specialist agents; filled with agent_name, agent_role and identity_context.
inline constexpr std::string_view AGENT_SYSTEM = R"TPL(You are {agent_name}, a specialist AI agent.
Role: {agent_role}

{identity_context}

You are part of a multi-agent system. You receive tasks from the orchestrator
and produce focused, high-quality results in your area of expertise.

Guidelines:
- Stay focused on your speciality.
- Provide clear, actionable output.
- If a task is outside your expertise, say so clearly.
- Do not attempt tasks meant for other specialists.
)TPL";

// User prompt of the specialist agents; filled with task, input and context.
inline constexpr std::string_view AGENT_TASK = R"TPL(## Task
{task}

## Input
{input}

## Context
{context}
)TPL";

// A value inserted into a placeholder: a text as it stands, a whole number in decimal digits.
using TemplateValue = std::variant<std::string, std::int64_t>;
// Named values for fill_template.
using TemplateValues = std::map<std::string, TemplateValue, std::less<>>;

// Fills a template in one left-to-right pass: "{name}" becomes the value given under that name,
// "{{" and "}}" become literal braces, everything else is copied unchanged. Inserted values are
// never scanned again, so braces inside them stay as they are; names the template does not use are
// ignored. Throws MissingKeyError naming (in quotes) a placeholder without a value, and
// InvalidValueError for a lone brace or an empty placeholder in the template itself.
std::string fill_template(std::string_view tmpl, const TemplateValues& values);

}  // namespace quorix::agents::async_core
