#include "async_run.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "progress_text.h"
#include "quorix/agents/async_core/agents/artisan.h"
#include "quorix/agents/async_core/agents/assessor.h"
#include "quorix/agents/async_core/agents/helmsman.h"
#include "quorix/agents/async_core/arbiter.h"
#include "quorix/agents/async_core/catalog.h"
#include "quorix/agents/async_core/runtime.h"
#include "quorix/agents/async_core/tally.h"
#include "quorix/agents/async_core/toolchest.h"
#include "quorix/host/async_switchyard.h"
#include "quorix/support/text.h"

namespace quorix::app {

namespace {

using namespace quorix::agents::async_core;
using quorix::agents::async_core::agents::AsyncArtisan;
using quorix::agents::async_core::agents::AsyncAssessor;
using quorix::agents::async_core::agents::AsyncHelmsman;
using quorix::agents::async_core::agents::HelmsmanOptions;
using quorix::agents::async_core::agents::SessionEvent;

constexpr std::size_t TEXT_CUT = 100;  // code points of a task or result on a progress line

std::string event_line(const SessionEvent& event)
{
    switch (event.kind) {
        case SessionEvent::Kind::delegated:
            return "  → delegated to " + one_line(event.agent) + ": " + one_line(event.text, TEXT_CUT);
        case SessionEvent::Kind::result:
            return "  ← result from " + one_line(event.agent) + ": " + one_line(event.text, TEXT_CUT);
        case SessionEvent::Kind::iteration:
            return fmt::format("  ✓ iteration {} complete", event.iteration);
        case SessionEvent::Kind::decision:
            return "  ? decision: " + one_line(event.text) + (event.detail.empty() ? "" : " (" + one_line(event.detail, TEXT_CUT) + ")");
        case SessionEvent::Kind::round_limit:
            return fmt::format("  ✗ stopped at the round limit ({} rounds): answering with the last round's results",
                               event.iteration);
        case SessionEvent::Kind::timed_out:
            return "  ✗ timed out waiting for results";
        case SessionEvent::Kind::answered:
            return "";
    }
    return "";
}

// What the run ends with, filled on the loop.
struct Ending {
    std::promise<std::string> answer;
    bool timed_out = false;  // the session's watchdog ended it
    bool answered = false;
    bool no_answer = false;  // the model answered nothing (null, or only blanks)
    bool no_result = false;  // the answer sums up a session in which no step produced anything
};

// The skills' and the specialists' mark of a failure, also on an answer that reports one.
bool is_error_text(std::string_view text)
{
    return text.rfind("[Error", 0) == 0 || text.rfind("[Planning error:", 0) == 0;
}

// Whether a session's last round has a result that is one: some text, and not an error a
// specialist reported as its result (a failed LLM call).
bool has_real_result(const Session& session)
{
    return std::any_of(session.results.begin(), session.results.end(), [](const Json& result) {
        return result.is_string() && !support::trim(result.get_ref<const std::string&>()).empty() &&
               !is_error_text(result.get_ref<const std::string&>());
    });
}

// An answer value that says nothing: null, an empty list or map, or a text of blanks.
bool is_empty_answer(const Json& result)
{
    if (result.is_string()) return support::trim(result.get_ref<const std::string&>()).empty();
    return result.is_null() || (result.is_structured() && result.empty());
}

// Stops the runtime when the scope it is declared in ends.
struct StopFirst {
    AsyncRuntime& runtime;
    ~StopFirst() { runtime.stop(); }
};

}  // namespace

int run_async(const AskOptions& options, const LlmChoice& llm, std::ostream& out)
{
    out << llm.banner << std::endl;

    auto ending = std::make_shared<Ending>();
    std::future<std::string> answered = ending->answer.get_future();
    std::optional<std::future_status> waited;
    int code = 1;
    {
        // However the block is left, the loop stops first (the guard is declared last), then the
        // team and the hub go, and the runtime after them: timers made on the loop must not
        // outlive it.
        auto runtime = std::make_unique<AsyncRuntime>();
        auto hub = std::make_shared<host::AsyncSwitchyard>(runtime->executor());
        std::vector<std::shared_ptr<host::AsyncWorkbench>> team;
        const StopFirst stop_first{*runtime};

        auto tally = std::make_shared<Tally>();
        runtime->sweep_sessions(tally);
        auto catalog = std::make_shared<AsyncCatalog>();
        catalog->register_many(get_toolchest());
        Json workers = Json::object();
        workers[std::string(AsyncArtisan::NAME)] = std::string(AsyncArtisan::ROLE);
        workers[std::string(AsyncAssessor::NAME)] = std::string(AsyncAssessor::ROLE);
        auto arbiter = std::make_shared<Arbiter>(
            create_default_llm_callable(llm.provider, llm.api_key, llm.model, llm.base_url, llm.max_tokens), workers,
            options.temperature.value_or(Arbiter::DEFAULT_TEMPERATURE));

        HelmsmanOptions main_options;
        main_options.session_timeout_seconds = std::min(300.0, options.timeout_seconds);
        main_options.observer = [&out, ending](const SessionEvent& event) {
            if (event.kind == SessionEvent::Kind::timed_out) ending->timed_out = true;
            const std::string line = event_line(event);
            if (!line.empty()) out << line << std::endl;
        };
        team.push_back(std::make_shared<AsyncHelmsman>(hub, tally, catalog, arbiter, main_options));
        team.push_back(std::make_shared<AsyncArtisan>(hub, tally, catalog, arbiter));
        team.push_back(std::make_shared<AsyncAssessor>(hub, tally, catalog, arbiter));
        for (auto& agent : team) agent->start();

        AsyncMessage request = AsyncMessage::task(
            "user", std::string(AsyncHelmsman::NAME),
            Json{{"task", options.request}, {"input", options.request}, {"context", ""}});
        hub->attach_callback("user", [ending, tally, task_id = request.task_id](const AsyncMessage& message) {
            if (ending->answered || message.task_id != task_id) return;
            ending->answered = true;
            const Json* result = message.payload.contains("result") ? &message.payload["result"] : nullptr;
            // The session (still kept: it is answered before it is swept) tells whether any step
            // got something done; an answer without one is the plan's direct answer.
            if (const SessionPtr session = tally->get_session(message.session_id))
                ending->no_result = !has_real_result(*session);
            else
                ending->no_answer = !result || is_empty_answer(*result);
            ending->answer.set_value(!result ? "" : result->is_string() ? result->get<std::string>() : result->dump());
        });
        out << "Request sent to \"main\" (async core): " << one_line(options.request, TEXT_CUT) << std::endl;
        runtime->block_on(hub->publish(std::move(request)));

        waited = answered.wait_for(std::chrono::duration<double>(std::min(options.timeout_seconds, LONGEST_WAIT_SECONDS)));
        if (*waited != std::future_status::ready) {
            out << std::endl
                << fmt::format("Timed out after {:g} s: the request did not finish.", options.timeout_seconds)
                << std::endl;
            // Stopping the runtime cancels the LLM calls still under way, so it ends at once.
            return 1;
        }
        const std::string text = answered.get();
        out << std::endl;
        if (ending->timed_out) out << "The session timed out; answering with what arrived." << std::endl;
        if (ending->no_answer) {
            out << "No answer: the model answered nothing." << std::endl;
            return 1;
        }
        if (ending->no_result && text != AsyncHelmsman::NO_RESULTS)
            out << "No step produced a result: every step failed or was refused." << std::endl;
        out << "Final answer:" << std::endl << support::terminal_text(text, true) << std::endl;
        const bool nothing_done = text == AsyncHelmsman::NO_TASKS || ending->no_result;
        code = is_error_text(text) || nothing_done || ending->timed_out ? 1 : 0;
    }
    return code;
}

}  // namespace quorix::app
