#include "quorix/host/llm_service.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "quorix/host/openai_provider.h"
#include "quorix/host/replay_provider.h"
#include "quorix/support/logging.h"
#include "quorix/support/quoted.h"
#include "quorix/support/text.h"

namespace quorix::host {

namespace {

constexpr const char* REDACTED = "[redacted]";

struct FactorySlot {
    std::mutex mutex;
    LlmServiceFactory factory;
};

FactorySlot& factory_slot()
{
    static FactorySlot slot;
    return slot;
}

// Swaps the installed factory for `factory` and hands back the one it replaced.
LlmServiceFactory exchange_factory(LlmServiceFactory factory)
{
    auto& slot = factory_slot();
    std::lock_guard lock(slot.mutex);
    std::swap(slot.factory, factory);
    return factory;
}

class FunctionService : public LlmService {
public:
    explicit FunctionService(std::function<LlmResult(const LlmRequest&)> answer)
        : _answer(std::move(answer))
    {
    }

    LlmResult complete(const LlmRequest& request) override { return _answer(request); }

private:
    std::function<LlmResult(const LlmRequest&)> _answer;
};

// Texts here are a server's answers and error bodies, megabytes at times, that may hold the key
// or a header word at every few bytes: they are copied piece by piece into a new text, since a
// replacement made in place would move all the rest of the text at every hit.
std::string replace_all(std::string text, std::string_view needle, std::string_view replacement)
{
    if (needle.empty()) return text;
    std::size_t at = text.find(needle);
    if (at == std::string::npos) return text;
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (; at != std::string::npos; at = text.find(needle, copied)) {
        out.append(text, copied, at - copied);
        out += replacement;
        copied = at + needle.size();
    }
    out.append(text, copied);
    return out;
}

constexpr std::string_view BLANKS = " \t\n\v\f\r";
constexpr std::string_view TOKEN_ENDS = " \t\n\v\f\r\"',;";

std::size_t skip_blanks(std::string_view text, std::size_t at)
{
    return std::min(text.find_first_not_of(BLANKS, at), text.size());
}

// Where, within the text after a marker word, the secret value lies: [begin, end).
struct Span {
    std::size_t begin;
    std::size_t end;
};

// Every occurrence of `word` (ASCII letters in any case) whose following text `value_of` finds a
// value in gets that value replaced by REDACTED.
std::string redact_after(std::string text, std::string_view word,
                         const std::function<std::optional<Span>(std::string_view)>& value_of)
{
    const auto fold = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    const auto same_letter = [&fold](char a, char b) { return fold(a) == fold(b); };
    std::string out;
    bool redacted = false;
    std::size_t copied = 0;  // text before this is in `out`
    std::size_t from = 0;
    while (true) {
        const auto hit = std::search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(),
                                     word.begin(), word.end(), same_letter);
        if (hit == text.end()) break;
        const std::size_t after = static_cast<std::size_t>(hit - text.begin()) + word.size();
        const std::optional<Span> value = value_of(std::string_view(text).substr(after));
        if (!value) {
            from = after - word.size() + 1;
            continue;
        }
        if (!redacted) out.reserve(text.size());
        redacted = true;
        out.append(text, copied, after + value->begin - copied);
        out += REDACTED;
        copied = from = after + value->end;
    }
    if (!redacted) return text;
    out.append(text, copied);
    return out;
}

}  // namespace

void to_json(Json& json, const ChatMessage& message)
{
    json = Json{{"role", message.role}, {"content", message.content}};
}

void from_json(const Json& json, ChatMessage& message)
{
    message.role = json.value("role", std::string());
    message.content = json.value("content", std::string());
}

LlmResult LlmResult::answer(std::string text)
{
    return LlmResult{std::move(text), {}};
}

LlmResult LlmResult::failure(std::string error)
{
    return LlmResult{{}, std::move(error)};
}

void set_llm_service_factory(LlmServiceFactory factory)
{
    exchange_factory(std::move(factory));
}

LlmServicePtr llm_service_for(const LlmRequest& request)
{
    LlmServiceFactory factory;
    {
        auto& slot = factory_slot();
        std::lock_guard lock(slot.mutex);
        factory = slot.factory;
    }
    return factory ? factory(request) : default_llm_service_for(request);
}

LlmServicePtr default_llm_service_for(const LlmRequest& request)
{
    const std::string provider = support::ascii_lower(support::trim(request.provider));
    if (provider == "openai") return std::make_shared<OpenAiProvider>();
    if (provider == "replay") return std::make_shared<ReplayProvider>();
    const std::string error = "LLM provider not found: " + support::repr(request.provider) +
                              " (known: 'openai', 'replay')";
    return make_llm_service([error](const LlmRequest&) { return LlmResult::failure(error); });
}

LlmResult complete_chat(const LlmRequest& request) noexcept
{
    try {
        LlmResult result;
        try {
            if (request.cancel.stop_requested()) return LlmResult::failure(CANCELLED_ERROR);
            const LlmServicePtr service = llm_service_for(request);
            result = service ? service->complete(request)
                             : LlmResult::failure("LLM service not found");
        } catch (const std::exception& error) {
            result = LlmResult::failure(std::string("LLM service error: ") + error.what());
        } catch (...) {
            result = LlmResult::failure("LLM service error: unknown error");
        }
        if (!result.error.empty()) {
            result.error = support::repair_utf8(redact_secret(result.error, request.api_key));
            support::logger("quorix.host")->debug("LLM call failed ({} / {}): {}", request.provider,
                                                  request.model, result.error);
        }
        if (request.api_key.size() >= MIN_REDACTED_ANSWER_KEY)
            result.text = replace_all(std::move(result.text), request.api_key, REDACTED);
        support::repair_utf8_in_place(result.text);
        return result;
    } catch (...) {
        // Only an allocation failure can get here; the call still ends with an error text.
        return LlmResult{{}, "LLM service error: out of memory"};
    }
}

LlmServicePtr make_llm_service(std::function<LlmResult(const LlmRequest&)> answer)
{
    return std::make_shared<FunctionService>(std::move(answer));
}

ScopedLlmServiceFactory::ScopedLlmServiceFactory(LlmServiceFactory factory)
    : _previous(exchange_factory(std::move(factory)))
{
}

ScopedLlmServiceFactory::ScopedLlmServiceFactory(LlmServicePtr service)
    : ScopedLlmServiceFactory([service](const LlmRequest&) { return service; })
{
}

ScopedLlmServiceFactory::~ScopedLlmServiceFactory()
{
    exchange_factory(std::move(_previous));
}

std::string redact_secret(std::string_view text, std::string_view secret)
{
    // A plain scan rather than a regular expression: the library's matcher recurses once per
    // character and overflows the stack on a long header value.
    std::string result = replace_all(std::string(text), secret, REDACTED);
    // "Authorization", ":" or "=" between optional blanks, then the value up to the end of its line.
    result = redact_after(std::move(result), "authorization", [](std::string_view rest) {
        std::size_t at = skip_blanks(rest, 0);
        if (at == rest.size() || (rest[at] != ':' && rest[at] != '=')) return std::optional<Span>();
        at = skip_blanks(rest, at + 1);
        return std::optional(Span{at, std::min(rest.find_first_of("\r\n", at), rest.size())});
    });
    // "Bearer", one blank or more, then the token up to a blank, quote, comma or semicolon.
    return redact_after(std::move(result), "bearer", [](std::string_view rest) {
        const std::size_t at = skip_blanks(rest, 0);
        const std::size_t end = std::min(rest.find_first_of(TOKEN_ENDS, at), rest.size());
        if (at == 0 || end == at) return std::optional<Span>();
        return std::optional(Span{at, end});
    });
}

}  // namespace quorix::host
