/*
 * Answers LLM calls from a JSON script: a list of rules, each with optional text pieces to find in
 * the system or the other messages, and exactly one answer or error. ReplayProvider reads the
 * script from the path in the request's base URL on every call, picks the first matching rule, and
 * turns any fault in the script into an error text.
 */
#include "quorix/host/replay_provider.h"

#include <filesystem>

#include "quorix/support/errors.h"
#include "quorix/support/files.h"
#include "quorix/support/json_text.h"
#include "quorix/support/quoted.h"

namespace quorix::host {

namespace {

// Every script fault names the quoted path, so a message says which file is wrong.
[[noreturn]] void script_fault(const std::string& path, const std::string& problem)
{
    throw InvalidValueError("replay script " + support::repr(path) + ": " + problem);
}

// With system true this gathers the system messages; with false, every other role, user and
// assistant alike. Texts are joined by newlines, so "a" and "b" give "a\nb".
std::string joined(const std::vector<ChatMessage>& messages, bool system)
{
    std::string text;
    for (const ChatMessage& message : messages) {
        if ((message.role == "system") != system) continue;
        if (!text.empty()) text += '\n';
        text += message.content;
    }
    return text;
}

ReplayRule read_rule(const Json& json, std::size_t number, const std::string& path)
{
    const std::string name = "rule " + std::to_string(number);
    if (!json.is_object()) script_fault(path, name + " is not an object");
    ReplayRule rule;
    for (const auto& [key, value] : json.items()) {
        if (key == "answer") {
            // An answer that is not a string is kept as indented JSON text.
            rule.answer = value.is_string() ? value.get<std::string>() : support::dump_indented(value);
            continue;
        }
        // A null field means an unknown key, which is refused below.
        std::optional<std::string>* field = key == "system" ? &rule.system
                                           : key == "user"  ? &rule.user
                                           : key == "match" ? &rule.match
                                           : key == "error" ? &rule.error
                                                            : nullptr;
        if (!field) script_fault(path, name + " has an unknown key " + support::repr(key));
        if (!value.is_string()) script_fault(path, name + ": " + support::repr(key) + " must be a text");
        *field = value.get<std::string>();
    }
    // Both or neither of answer and error is a fault.
    if (rule.answer.has_value() == rule.error.has_value())
        script_fault(path, name + " needs exactly one of 'answer' and 'error'");
    // An empty error text would count as success under LlmResult::ok().
    if (rule.error && rule.error->empty()) script_fault(path, name + ": 'error' must not be empty");
    return rule;
}

}  // namespace

ReplayScript ReplayScript::load(const std::string& path)
{
    if (path.empty())
        throw InvalidValueError("replay provider: no script given (the base URL holds the script's path)");
    std::error_code error;
    // The error_code form does not throw: a missing path and a directory both report "file not
    // found".
    if (!std::filesystem::is_regular_file(path, error)) script_fault(path, "file not found");
    const std::optional<std::string> text = support::read_file(path);
    if (!text) script_fault(path, "file cannot be read");
    return parse(*text, path);
}

ReplayScript ReplayScript::parse(const std::string& text, const std::string& path)
{
    Json json;
    try {
        json = support::parse_json(text);
    } catch (const Json::parse_error& error) {
        // what() starts with the library's own tag; the rest says where and what.
        std::string detail = error.what();
        if (const auto tag_end = detail.find("] "); detail.starts_with("[json.exception") &&
                                                   tag_end != std::string::npos)
            detail.erase(0, tag_end + 2);
        script_fault(path, "not valid JSON (" + detail + ")");
    }
    if (!json.is_array()) script_fault(path, "expected a JSON list of rules");
    ReplayScript script;
    // Rules are numbered from 1 in fault texts.
    for (std::size_t i = 0; i < json.size(); ++i) script._rules.push_back(read_rule(json[i], i + 1, path));
    return script;
}

const ReplayRule* ReplayScript::find(const std::vector<ChatMessage>& messages) const
{
    const std::string system_text = joined(messages, true);
    const std::string user_text = joined(messages, false);
    // An absent piece matches any text, and so does an empty one, since find("") returns 0.
    const auto holds = [](const std::string& text, const std::optional<std::string>& part) {
        return !part || text.find(*part) != std::string::npos;
    };
    for (const ReplayRule& rule : _rules) {
        if (!holds(system_text, rule.system) || !holds(user_text, rule.user)) continue;
        // A match piece may sit in either text.
        if (rule.match && !holds(system_text, rule.match) && !holds(user_text, rule.match)) continue;
        return &rule;
    }
    return nullptr;
}

LlmResult ReplayProvider::complete(const LlmRequest& request)
{
    try {
        // The file is read again on each call, so edits to it apply to the next call.
        const ReplayScript script = ReplayScript::load(request.base_url);
        const ReplayRule* rule = script.find(request.messages);
        if (!rule)
            return LlmResult::failure("replay script " + support::repr(request.base_url) +
                                      ": no rule matches the request");
        return rule->error ? LlmResult::failure(*rule->error) : LlmResult::answer(*rule->answer);
    } catch (const std::exception& error) {
        // A std::exception thrown while loading or matching becomes the error text instead of
        // escaping.
        return LlmResult::failure(error.what());
    }
}

}  // namespace quorix::host
