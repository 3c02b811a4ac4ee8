#include "async_run.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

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
};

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
        hub->attach_callback("user", [ending, task_id = request.task_id](const AsyncMessage& message) {
            if (ending->answered || message.task_id != task_id) return;
            ending->answered = true;
            const Json* result = message.payload.contains("result") ? &message.payload["result"] : nullptr;
            ending->answer.set_value(!result ? "" : result->is_string() ? result->get<std::string>() : result->dump());
        });
        out << "Request sent to \"main\" (async core): " << one_line(options.request, TEXT_CUT) << std::endl;
        runtime->block_on(hub->publish(std::move(request)));

        waited = answered.wait_for(std::chrono::duration<double>(options.timeout_seconds));
        if (*waited != std::future_status::ready) {
            out << std::endl
                << fmt::format("Timed out after {:g} s: the request did not finish.", options.timeout_seconds)
                << std::endl;
            // Stopping the runtime cancels the LLM calls still under way, so it ends at once.
            return 1;
        }
        const std::string text = answered.get();
        const bool failed = text.rfind("[Error", 0) == 0 || text.rfind("[Planning error:", 0) == 0;
        const bool nothing_done = text == AsyncHelmsman::NO_TASKS;
        out << std::endl;
        if (ending->timed_out) out << "The session timed out; answering with what arrived." << std::endl;
        out << "Final answer:" << std::endl << support::terminal_text(text, true) << std::endl;
        code = failed || nothing_done || ending->timed_out ? 1 : 0;
    }
    return code;
}

}  // namespace quorix::app
