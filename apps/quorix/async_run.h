#pragma once
// `quorix ask --async`: one request through the async core. It assembles the core as the host
// does (the runtime, the hub, the Tally, the registry with the built-in skills, the router over
// the configured LLM, "main", "coder" and "code_reviewer"), sends the request from "user" to
// "main", prints one line per session step (delegated, result received, iteration, decision) and
// then the final answer; a line says so when the round limit ended the loop. No Qt: everything
// runs on the async core's loop.

#include <ostream>

#include "llm_choice.h"
#include "options.h"

namespace quorix::app {

// How long the program waits for the core to stop once the run is over (answered or timed out)
// before it ends the process regardless: what still runs then (a parse on the loop or a pool
// thread, a blocking read) does not watch its cancellation.
inline constexpr double SHUTDOWN_GRACE_SECONDS = 1.0;

// Runs the request and returns the exit status: 0 answered, 1 failed (a plan that could not be
// had, an empty answer, a plan with nothing to do, no step with a result, a session ended by its
// watchdog, or no answer within the run's time-out). When the core takes longer than
// SHUTDOWN_GRACE_SECONDS to stop, it ends the process with that status instead of returning.
int run_async(const AskOptions& options, const LlmChoice& llm, std::ostream& out);

}  // namespace quorix::app
