#include "async_run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
#include "quorix/agents/async_core/waybill.h"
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

constexpr std::size_t TEXT_CUT = 100;  // code points of a task, a result or an agent name on a progress line

std::string event_line(const SessionEvent& event)
{
    switch (event.kind) {
        case SessionEvent::Kind::delegated:
            return "  → delegated to " + one_line(event.agent, TEXT_CUT) + ": " + one_line(event.text, TEXT_CUT);
        case SessionEvent::Kind::result:
            return "  ← result from " + one_line(event.agent, TEXT_CUT) + ": " + one_line(event.text, TEXT_CUT);
        case SessionEvent::Kind::iteration:
            return fmt::format("  ✓ iteration {} complete", event.iteration);
        case SessionEvent::Kind::decision:
            return "  ? decision: " + one_line(event.text, TEXT_CUT) +
                (event.detail.empty() ? "" : " (" + one_line(event.detail, TEXT_CUT) + ")");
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
    bool in_session = false;  // the answer sums up a session, rather than answering the plan directly
    bool failed = false;     // "main" answered with the failure of its own work (its plan could not be had)
    bool no_answer = false;  // the model answered nothing (null, or only blanks)
    bool no_result = false;  // the answer sums up a session in which no step produced anything
    // Progress lines are printed under this lock until the run is over, so none comes after the
    // line that ends it.
    std::mutex printing;
    bool over = false;
};

// Whether a session's last round has a result that is one: some text. A step that failed is an
// error of the session (recorded so by the agent or by "main"), whatever a result's text says.
bool has_real_result(const Session& session)
{
    return std::any_of(session.results.begin(), session.results.end(), [](const Json& result) {
        return result.is_string() && !support::trim(result.get_ref<const std::string&>()).empty();
    });
}

// An answer value that says nothing: null, an empty list or map, or a text of blanks.
bool is_empty_answer(const Json& result)
{
    if (result.is_string()) return support::trim(result.get_ref<const std::string&>()).empty();
    return result.is_null() || (result.is_structured() && result.empty());
}

// The async core as the program assembles it. Torn down in the order the loop needs: the loop
// stops first, then the team and the hub go, and the runtime after them (timers made on the loop
// must not outlive it).
struct Core {
    std::unique_ptr<AsyncRuntime> runtime = std::make_unique<AsyncRuntime>();
    std::shared_ptr<host::AsyncSwitchyard> hub = std::make_shared<host::AsyncSwitchyard>(runtime->executor());
    std::vector<std::shared_ptr<host::AsyncWorkbench>> team;

    ~Core()
    {
        runtime->stop();
        team.clear();
        hub.reset();
    }
};

// Tears the core down and returns `code`, or ends the process with `code` when the teardown takes
// longer than SHUTDOWN_GRACE_SECONDS: stopping the loop waits for what runs on its thread and on
// the pool, and a parse of a large answer or a blocking read there does not watch its
// cancellation. Nothing is left to do by then but to leave.
int leave(std::unique_ptr<Core> core, int code, std::ostream& out)
{
    std::promise<void> done;
    std::future<void> torn_down = done.get_future();
    std::thread teardown([core = std::move(core), done = std::move(done)]() mutable {
        core.reset();
        done.set_value();
    });
    if (torn_down.wait_for(std::chrono::duration<double>(SHUTDOWN_GRACE_SECONDS)) == std::future_status::ready) {
        teardown.join();
        return code;
    }
    teardown.detach();
    // Standard output only: standard error is unbuffered, and the thread that holds it may be the
    // one stuck in a write.
    out.flush();
    std::fflush(stdout);
    std::_Exit(code);
}

}  // namespace

int run_async(const AskOptions& options, const LlmChoice& llm, std::ostream& out)
{
    out << llm.banner << std::endl;

    auto ending = std::make_shared<Ending>();
    std::future<std::string> answered = ending->answer.get_future();
    auto core = std::make_unique<Core>();
    AsyncRuntime& runtime = *core->runtime;
    host::AsyncSwitchyard& hub = *core->hub;

    auto tally = std::make_shared<Tally>();
    runtime.sweep_sessions(tally);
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
        const std::lock_guard lock(ending->printing);
        if (!line.empty() && !ending->over) out << line << std::endl;
    };
    core->team.push_back(std::make_shared<AsyncHelmsman>(core->hub, tally, catalog, arbiter, main_options));
    core->team.push_back(std::make_shared<AsyncArtisan>(core->hub, tally, catalog, arbiter));
    core->team.push_back(std::make_shared<AsyncAssessor>(core->hub, tally, catalog, arbiter));
    for (auto& agent : core->team) agent->start();

    AsyncMessage request = AsyncMessage::task(
        "user", std::string(AsyncHelmsman::NAME),
        Json{{"task", options.request}, {"input", options.request}, {"context", ""}});
    hub.attach_callback("user", [ending, tally, task_id = request.task_id](const AsyncMessage& message) {
        if (ending->answered || message.task_id != task_id) return;
        ending->answered = true;
        const Json* result = message.payload.contains("result") ? &message.payload["result"] : nullptr;
        // The session (still kept: it is answered before it is swept) tells whether any step got
        // something done; an answer without one is the plan's direct answer, or the failure of
        // "main" to get a plan at all.
        const SessionPtr session = tally->get_session(message.session_id);
        ending->in_session = session != nullptr;
        if (session)
            ending->no_result = !has_real_result(*session);
        else
            ending->no_answer = !result || is_empty_answer(*result);
        ending->failed = message.payload.contains(PAYLOAD_ERROR);
        ending->answer.set_value(!result ? "" : result->is_string() ? result->get<std::string>() : result->dump());
    });
    out << "Request sent to \"main\" (async core): " << one_line(options.request, TEXT_CUT) << std::endl;
    runtime.block_on(hub.publish(std::move(request)));

    const std::future_status waited =
        answered.wait_for(std::chrono::duration<double>(std::min(options.timeout_seconds, LONGEST_WAIT_SECONDS)));
    {
        const std::lock_guard lock(ending->printing);
        ending->over = true;
    }
    if (waited != std::future_status::ready) {
        out << std::endl
            << fmt::format("Timed out after {:g} s: the request did not finish.", options.timeout_seconds) << std::endl;
        // Stopping the runtime cancels the LLM calls still under way, so it ends at once; what
        // does not watch its cancellation ends with the process.
        return leave(std::move(core), 1, out);
    }
    const std::string text = answered.get();
    out << std::endl;
    if (ending->timed_out) out << "The session timed out; answering with what arrived." << std::endl;
    if (ending->no_answer) {
        out << "No answer: the model answered nothing." << std::endl;
        return leave(std::move(core), 1, out);
    }
    if (ending->no_result && text != AsyncHelmsman::NO_RESULTS)
        out << "No step produced a result: every step failed or was refused." << std::endl;
    out << "Final answer:" << std::endl << support::terminal_text(text, true) << std::endl;
    // The router's own mark of a plan it could not have (a failed call, an answer it could not
    // read); an answer the LLM wrote never fails the run by how it begins.
    const bool planning_failed = !ending->in_session && text.rfind("[Planning error:", 0) == 0;
    const bool nothing_done = text == AsyncHelmsman::NO_TASKS || ending->no_result;
    return leave(std::move(core), ending->failed || planning_failed || nothing_done || ending->timed_out ? 1 : 0, out);
}

}  // namespace quorix::app
