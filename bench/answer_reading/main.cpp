// What reading an answer from outside costs, in time and memory, for the shapes that cost the most
// up to the provider's body limit (32 MiB): the text as the planners read it (support::parse_json
// with the answer's value bound), and a whole chat completion body as the "openai" provider reads
// it, followed by the read of the answer it carries. Every case is one text of close to 32 MiB,
// or of the most values an answer may hold, whichever comes first:
//   OneMap/<keys>          one map of that many keys ("key 17": 0, ...); 300,000 keys and the
//                          most an answer may hold
//   PrefixedKeys           the most keys, alike but for their last digits, as long as fills
//                          32 MiB: the costliest keys to tell apart
//   ManyMaps               1,000 maps of 999 keys each, the keys as long as fills 32 MiB
//   DuplicateKeys          the most members, all of one key: one survives
//   DeepAndWide            lists nested MAX_JSON_DEPTH deep, each level holding ~2,000 numbers
//   WideList               the most texts in one list
//   NonFiniteWords         the most NaN and Infinity words in one list
//   RefusedValues          32 MiB of empty maps (8 million values): refused before anything is built
//   RefusedValuesAtTheEnd  WideList with one value more: refused once the whole text is scanned
//   RefusedAtTheEnd        the most keys, then a syntax fault as the last byte: built whole, then refused
//   ProviderBody           a chat completion of close to 32 MiB whose content is a map of the
//                          most keys, escaped: the provider's read of the body, then the
//                          planner's read of the answer
// Reported: time per read, MB/s of text, the peak resident memory the read added (the process's
// memory is handed back and its peak reset before each case), and the parsed value's size.
//
//   build/bench/answer_reading/answer_reading [--benchmark_filter=OneMap]

#include <malloc.h>

#include <cstddef>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_env.h"
#include "quorix/host/openai_body.h"
#include "quorix/support/json_text.h"

namespace {

using quorix::Json;
namespace support = quorix::support;

constexpr std::size_t BODY_LIMIT = 32u << 20;  // OpenAiProvider's default max_response_bytes
constexpr std::size_t MOST_VALUES = support::MAX_ANSWER_VALUES;

// A map of `keys` members `"<prefix><n>": 0`.
std::string map_text(std::size_t keys, const std::string& prefix = "key ", std::size_t first = 0)
{
    std::string text = "{";
    for (std::size_t i = 0; i < keys; ++i) {
        if (i) text += ", ";
        text += '"' + prefix + std::to_string(first + i) + "\": 0";
    }
    return text + "}";
}

std::string list_of(std::size_t count, const std::string& element)
{
    std::string text = "[";
    text.reserve(count * (element.size() + 2) + 2);
    for (std::size_t i = 0; i < count; ++i) {
        if (i) text += ", ";
        text += element;
    }
    return text + "]";
}

std::string prefixed_keys()
{
    return map_text(MOST_VALUES, std::string(BODY_LIMIT / MOST_VALUES - 13, 'k'));
}

std::string many_maps()
{
    // 1,000 maps of 999 keys: 1,000 * 1,000 values, the keys padded to fill the body limit.
    const std::size_t maps = 1000, keys = 999;
    const std::size_t per_key = BODY_LIMIT / (maps * keys) - 14;
    std::string text = "[";
    for (std::size_t m = 0; m < maps; ++m) {
        if (m) text += ", ";
        text += map_text(keys, std::string(per_key, 'p'), m * keys);
    }
    return text + "]";
}

std::string duplicate_keys()
{
    std::string text = "{";
    for (std::size_t i = 0; i < MOST_VALUES; ++i) text += i ? ", \"same\": " + std::to_string(i) : "\"same\": 0";
    return text + "}";
}

std::string deep_and_wide()
{
    const std::size_t depth = support::MAX_JSON_DEPTH;
    const std::size_t per_level = MOST_VALUES / depth - 2;
    std::string numbers;
    for (std::size_t i = 0; i < per_level; ++i) numbers += std::to_string(i) + ", ";
    std::string text;
    for (std::size_t level = 0; level < depth; ++level) text += "[" + numbers;
    text += "0";
    for (std::size_t level = 0; level < depth; ++level) text += ", 1]";
    return text;
}

std::string provider_body()
{
    Json body = {{"id", "chatcmpl-1"},
                 {"object", "chat.completion"},
                 {"choices", Json::array({{{"index", 0},
                                           {"message", {{"role", "assistant"}, {"content", map_text(MOST_VALUES - 1, std::string(14, 'k'))}}},
                                           {"finish_reason", "stop"}}})}};
    return body.dump();
}

// Runs the read `read` on `text` and reports what it cost. The text is made once per case.
template <typename Read>
void measure(benchmark::State& state, const std::string& text, Read read)
{
    malloc_trim(0);
    const long before = quorix::bench::resident_kib();
    const bool peak = quorix::bench::reset_peak_resident();
    std::size_t footprint = 0;
    for (auto _ : state) footprint = read(text);
    if (peak)
        state.counters["peak_MiB"] =
            static_cast<double>(quorix::bench::peak_resident_kib() - before) / 1024.0;
    state.counters["text_MB"] = static_cast<double>(text.size()) / 1e6;
    state.counters["value_MiB"] = static_cast<double>(footprint) / (1024.0 * 1024.0);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The planners' read of an answer: the bound of values, the footprint of what was built, or 0
// when the text was refused.
std::size_t read_answer(const std::string& text)
{
    try {
        const Json value = support::parse_json(text, MOST_VALUES);
        return support::approximate_footprint(value);
    } catch (const Json::parse_error&) {
        return 0;
    }
}

void run_answer(benchmark::State& state, std::string (*make)())
{
    const std::string text = make();
    measure(state, text, read_answer);
}

void OneMap(benchmark::State& state)
{
    const std::string text = map_text(static_cast<std::size_t>(state.range(0)));
    measure(state, text, read_answer);
}
BENCHMARK(OneMap)->Arg(300'000)->Arg(MOST_VALUES)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_CAPTURE(run_answer, PrefixedKeys, prefixed_keys)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(run_answer, ManyMaps, many_maps)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(run_answer, DuplicateKeys, duplicate_keys)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(run_answer, DeepAndWide, deep_and_wide)->Unit(benchmark::kMillisecond)->Iterations(3);
std::string wide_list()
{
    return list_of(MOST_VALUES, '"' + std::string(BODY_LIMIT / MOST_VALUES - 4, 'w') + '"');
}

BENCHMARK_CAPTURE(run_answer, WideList, wide_list)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(run_answer, NonFiniteWords, [] {
    return list_of(MOST_VALUES / 2, "NaN, -Infinity");
})->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(run_answer, RefusedValues, [] { return list_of(BODY_LIMIT / 4, "{}"); })
    ->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(run_answer, RefusedValuesAtTheEnd, [] { return wide_list().insert(1, "0, "); })
    ->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(run_answer, RefusedAtTheEnd, [] { return map_text(MOST_VALUES - 1) + "x"; })
    ->Unit(benchmark::kMillisecond)->Iterations(3);

void ProviderBody(benchmark::State& state)
{
    const std::string body = provider_body();
    if (body.size() > BODY_LIMIT) state.SkipWithError("the body is over the provider's limit");
    measure(state, body, [](const std::string& text) {
        const quorix::host::LlmResult result = quorix::host::detail::answer_from(text, "");
        return result.ok() ? read_answer(result.text) : 0;
    });
}
BENCHMARK(ProviderBody)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
