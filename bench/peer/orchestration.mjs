// The workload of bench/orchestration written as a graph of a JavaScript agent framework, for
// side-by-side figures: a planning call, five task calls (three independent, then two that wait
// for them) and a synthesis call, with a chat model that answers at once. The framework saves one
// checkpoint per step, to a SQLite file (or to memory with --memory). Prints one JSON line with
// requests per second (wall clock) and the process CPU time per request (all threads).
//
//   node orchestration.mjs [--dir DIR] [--memory] [--in-flight N] [--seconds S] [--warmup S]
//
// The SQLite file goes to DIR (default $TMPDIR or /tmp), so it sits on the same file system as the
// quorix bench's project files.

import { randomUUID } from "node:crypto";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { BaseChatModel } from "@langchain/core/language_models/chat_models";
import { AIMessage, HumanMessage, SystemMessage } from "@langchain/core/messages";
import { Annotation, END, MemorySaver, Send, START, StateGraph } from "@langchain/langgraph";
import { SqliteSaver } from "@langchain/langgraph-checkpoint-sqlite";

const PLAN_SYSTEM = "You are the planner. Break the request into tasks and answer with a JSON plan.";
const SYNTHESIS_SYSTEM = "You are the synthesizer. Combine the task results into one final answer.";
const WORKER_SYSTEM = "You are a specialist worker agent. Do the task and answer with its result.";

// Three independent tasks, then two that wait for them (the same plan as the C++ bench).
const FIVE_TASK_PLAN = `{"tasks": [
    {"agent": "writer", "title": "Draft", "input": "draft it"},
    {"agent": "analysis", "title": "Research", "input": "find the facts"},
    {"agent": "code_reviewer", "title": "Review", "input": "check the code"},
    {"agent": "writer", "title": "Final text", "input": "write it up", "depends_on": [0, 1]},
    {"agent": "analysis", "title": "Risks", "input": "list the risks", "depends_on": [2]}
]}`;

// A chat model on the framework's own base class that answers at once, by the system prompt.
class InstantChatModel extends BaseChatModel {
    _llmType() {
        return "instant";
    }

    async _generate(messages) {
        const system = messages[0].content;
        let text = "A worker's answer.";
        if (system === PLAN_SYSTEM) text = FIVE_TASK_PLAN;
        else if (system === SYNTHESIS_SYSTEM) text = "The final answer.";
        return { generations: [{ text, message: new AIMessage(text) }] };
    }
}

function parseArgs(argv) {
    const options = { dir: process.env.TMPDIR || tmpdir(), memory: false, inFlight: 1, seconds: 3, warmup: 1 };
    for (let i = 0; i < argv.length; ++i) {
        const arg = argv[i];
        if (arg === "--dir") options.dir = argv[++i];
        else if (arg === "--memory") options.memory = true;
        else if (arg === "--in-flight") options.inFlight = Number(argv[++i]);
        else if (arg === "--seconds") options.seconds = Number(argv[++i]);
        else if (arg === "--warmup") options.warmup = Number(argv[++i]);
        else throw new Error(`unknown argument ${arg}`);
    }
    if (!(options.inFlight >= 1)) throw new Error("--in-flight must be at least 1");
    return options;
}

const lastValue = (_, update) => update;

const State = Annotation.Root({
    request: Annotation(),
    tasks: Annotation({ reducer: lastValue, default: () => [] }),
    // Task index -> result text; each task call adds its own.
    results: Annotation({ reducer: (left, right) => ({ ...left, ...right }), default: () => ({}) }),
    // Indices handed to the workers so far.
    dispatched: Annotation({ reducer: (left, right) => left.concat(right), default: () => [] }),
    // Indices the last dispatch step made ready.
    wave: Annotation({ reducer: lastValue, default: () => [] }),
    answer: Annotation(),
});

function buildGraph(model, checkpointer) {
    const plan = async (state) => {
        const reply = await model.invoke([new SystemMessage(PLAN_SYSTEM), new HumanMessage(state.request)]);
        let tasks = [];
        try {
            tasks = JSON.parse(reply.content).tasks ?? [];
        } catch {
            tasks = [];
        }
        if (tasks.length === 0) tasks = [{ agent: "analysis", title: "Request", input: state.request }];
        return { tasks };
    };

    // Makes ready every task not yet dispatched whose dependencies all have results.
    const dispatch = async (state) => {
        const wave = [];
        state.tasks.forEach((task, index) => {
            if (state.dispatched.includes(index)) return;
            const needs = task.depends_on ?? [];
            if (needs.every((dependency) => dependency in state.results)) wave.push(index);
        });
        return { wave, dispatched: wave };
    };

    const route = (state) => {
        if (state.wave.length > 0) return state.wave.map((index) => new Send("worker", { index, task: state.tasks[index] }));
        if (Object.keys(state.results).length === state.tasks.length) return "synthesis";
        return END;
    };

    const worker = async ({ index, task }) => {
        const user = `## Task\n${task.title}\n\n## Input\n${task.input}`;
        const reply = await model.invoke([new SystemMessage(WORKER_SYSTEM), new HumanMessage(user)]);
        return { results: { [index]: reply.content } };
    };

    const synthesis = async (state) => {
        const parts = state.tasks.map((task, index) => `### ${task.title}\n${state.results[index]}`);
        const reply = await model.invoke([
            new SystemMessage(SYNTHESIS_SYSTEM),
            new HumanMessage(`${state.request}\n\n${parts.join("\n\n")}`),
        ]);
        return { answer: reply.content };
    };

    return new StateGraph(State)
        .addNode("plan", plan)
        .addNode("dispatch", dispatch)
        .addNode("worker", worker)
        .addNode("synthesis", synthesis)
        .addEdge(START, "plan")
        .addEdge("plan", "dispatch")
        .addConditionalEdges("dispatch", route, ["worker", "synthesis", END])
        .addEdge("worker", "dispatch")
        .addEdge("synthesis", END)
        .compile({ checkpointer });
}

async function oneRequest(graph) {
    const state = await graph.invoke(
        { request: "Announce the release\n\nFive steps" },
        { configurable: { thread_id: randomUUID() } },
    );
    if (state.answer !== "The final answer." || Object.keys(state.results).length !== 5)
        throw new Error(`a request ended without its five results and answer: ${JSON.stringify(state)}`);
}

// Runs batches of `inFlight` requests at once for at least `seconds`; the number answered.
async function runFor(graph, seconds, inFlight) {
    const until = performance.now() + seconds * 1000;
    let answered = 0;
    while (performance.now() < until) {
        const batch = [];
        for (let i = 0; i < inFlight; ++i) batch.push(oneRequest(graph));
        await Promise.all(batch);
        answered += inFlight;
    }
    return answered;
}

async function main() {
    const options = parseArgs(process.argv.slice(2));
    let home = null;
    let checkpointer;
    if (options.memory) {
        checkpointer = new MemorySaver();
    } else {
        home = mkdtempSync(join(options.dir, "peer-bench-"));
        checkpointer = SqliteSaver.fromConnString(join(home, "checkpoints.sqlite"));
    }
    try {
        const graph = buildGraph(new InstantChatModel({}), checkpointer);
        await runFor(graph, options.warmup, options.inFlight);

        const cpuStart = process.cpuUsage();
        const wallStart = performance.now();
        const answered = await runFor(graph, options.seconds, options.inFlight);
        const wallSeconds = (performance.now() - wallStart) / 1000;
        const cpu = process.cpuUsage(cpuStart);
        const cpuMs = (cpu.user + cpu.system) / 1000;

        console.log(
            JSON.stringify({
                bench: "peer",
                store: options.memory ? "memory" : "sqlite",
                in_flight: options.inFlight,
                requests: answered,
                requests_per_s: answered / wallSeconds,
                cpu_ms_per_request: cpuMs / answered,
            }),
        );
    } finally {
        if (home) rmSync(home, { recursive: true, force: true });
    }
}

await main();
