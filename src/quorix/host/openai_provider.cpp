#include "quorix/host/openai_provider.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <stop_token>

#include <curl/curl.h>

#include "quorix/host/openai_body.h"
#include "quorix/support/json_text.h"
#include "quorix/support/logging.h"
#include "quorix/support/text.h"

namespace quorix::host {

namespace {

void ensure_curl_initialized()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct BodySink {
    std::string body;
    std::size_t limit = 0;
    bool overflow = false;
    CURL* handle = nullptr;
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* sink = static_cast<BodySink*>(user);
    const std::size_t length = size * count;
    if (sink->body.size() + length > sink->limit) {
        sink->overflow = true;
        return 0;  // curl ends the transfer with CURLE_WRITE_ERROR
    }
    // A body of megabytes, grown piece by piece, would end in a buffer up to twice its size: room
    // for what the server announced (within the limit) is made once.
    if (sink->body.empty()) {
        curl_off_t announced = -1;
        if (curl_easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
            announced > 0 && static_cast<std::size_t>(announced) <= sink->limit)
            sink->body.reserve(static_cast<std::size_t>(announced));
    }
    sink->body.append(data, length);
    return length;
}

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// How a transfer ended: curl's code, or a stop of the request's `cancel`.
struct TransferEnd {
    CURLcode code = CURLE_OK;
    bool cancelled = false;
};

// curl_easy_perform, but a stop of `cancel` ends it at once: the wait for the server runs in
// curl_multi_poll, which the stop wakes, and the transfer is dropped when it is seen.
TransferEnd perform(CURL* handle, const std::stop_token& cancel)
{
    const std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi) return {CURLE_OUT_OF_MEMORY, false};
    if (curl_multi_add_handle(multi.get(), handle) != CURLM_OK) return {CURLE_FAILED_INIT, false};
    TransferEnd end{CURLE_FAILED_INIT, false};
    {
        // Gone before the multi handle: its destructor waits for a wake-up under way.
        const std::stop_callback wake(cancel, [raw = multi.get()] { curl_multi_wakeup(raw); });
        for (;;) {
            int running = 0;
            if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
            if (running == 0) {
                int left = 0;
                while (const CURLMsg* message = curl_multi_info_read(multi.get(), &left))
                    if (message->msg == CURLMSG_DONE && message->easy_handle == handle) end.code = message->data.result;
                break;
            }
            if (cancel.stop_requested()) {
                end.cancelled = true;
                break;
            }
            // The time-outs stay curl's: it wakes the poll when one of them is due.
            if (curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) break;
        }
    }
    curl_multi_remove_handle(multi.get(), handle);
    return end;
}

// One line, white space runs folded to one blank, cut to the provider's limit.
std::string tidy_message(std::string_view text)
{
    std::string line;
    bool blank = false;
    for (const char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            blank = !line.empty();
            continue;
        }
        if (blank) line += ' ';
        blank = false;
        line += c;
    }
    line = support::repair_utf8(line);
    if (support::code_points(line) > OpenAiProvider::MAX_SERVER_MESSAGE)
        line = support::cut_code_points(line, OpenAiProvider::MAX_SERVER_MESSAGE) + "\u2026";
    return line;
}

// Runs of three or more digits become "#": in a retried error a request id or a count must
// never spell "402", which the agents read as a permanent failure.
std::string mask_numbers(const std::string& text)
{
    std::string masked;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t end = i;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
        if (end - i >= 3) {
            masked += '#';
            i = end;
        } else if (end > i) {
            masked.append(text, i, end - i);
            i = end;
        } else {
            masked += text[i++];
        }
    }
    return masked;
}

constexpr const char* NOT_JSON = "LLM request failed: malformed response from the server (not JSON)";

// A response body as JSON, read as every LLM answer is: invalid UTF-8 repaired (the body is
// copied only then) and no more than support::MAX_ANSWER_VALUES values.
Json parse_body(const std::string& body)
{
    if (support::is_valid_utf8(body)) return support::parse_json(body, support::MAX_ANSWER_VALUES);
    return support::parse_json(support::repair_utf8(body), support::MAX_ANSWER_VALUES);
}

}  // namespace

namespace detail {

// The message a server put in an error body: OpenAI's {"error": {"message"}}, {"error": "..."}
// (Ollama), {"message"} or {"detail"} (FastAPI-based servers); else the body text itself. The
// key is redacted before the message is cut, so a key that straddles the cut leaves no prefix.
std::string server_message(const std::string& body, const std::string& api_key)
{
    const auto shown = [&api_key](const std::string& text) {
        return tidy_message(redact_secret(text, api_key));
    };
    try {
        const Json json = parse_body(body);
        if (json.is_object()) {
            const auto text_of = [](const Json& value) -> std::string {
                if (value.is_string()) return value.get<std::string>();
                if (value.is_object() && value.contains("message") && value["message"].is_string())
                    return value["message"].get<std::string>();
                return {};
            };
            for (const char* key : {"error", "message", "detail"}) {
                if (!json.contains(key)) continue;
                std::string text = text_of(json[key]);
                if (text.empty() && !json[key].is_null())
                    text = json[key].dump(-1, ' ', false, Json::error_handler_t::replace);
                if (!text.empty()) return shown(text);
            }
        }
    } catch (const Json::exception&) {
        // Not JSON: the body itself is the message.
    }
    return shown(body);
}

}  // namespace detail

namespace {

// The words that name an HTTP status in an error text; permanent ones use the phrases the
// agents' retry rule looks for.
struct StatusWords {
    const char* phrase;
    bool retried;
};

StatusWords words_for_status(long status)
{
    switch (status) {
    case 400: return {"invalid request", false};
    case 401: return {"unauthorized", false};
    case 402: return {"payment required", false};
    case 403: return {"forbidden", false};
    case 404: return {"not found", false};
    case 429: return {"rate limited", true};
    default: break;
    }
    if (status >= 500) return {"server error", true};
    if (status >= 300 && status < 400) return {"redirected, and redirects are not followed", true};
    return {"unexpected status", true};
}

// The key is redacted before numbers are masked, so a masked key cannot slip past redaction.
std::string http_error(long status, const std::string& body, const std::string& key)
{
    const StatusWords words = words_for_status(status);
    std::string message = detail::server_message(body, key);
    if (words.retried) message = mask_numbers(message);
    std::string text = std::string("LLM request failed: ") + words.phrase + " (HTTP " +
                       std::to_string(status) + ")";
    if (!message.empty()) text += ": " + message;
    return text;
}

std::string transfer_error(CURLcode code, bool overflow)
{
    const std::string reason = curl_easy_strerror(code);
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return "LLM request timed out";
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return "LLM request failed: connection failed (" + reason + ")";
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
        return "LLM request failed: invalid request URL (" + reason + ")";
    case CURLE_WRITE_ERROR:
        if (overflow) return "LLM request failed: the server's answer is too large";
        break;
    default:
        break;
    }
    return "LLM request failed: network error (" + reason + ")";
}

}  // namespace

namespace detail {

// The answer of a successful response: the first choice's message content ("" when it is null).
LlmResult answer_from(const std::string& body, const std::string& key)
{
    Json json;
    try {
        json = parse_body(body);
    } catch (const Json::parse_error& error) {
        switch (support::bound_refusal(error)) {
        case support::BoundRefusal::none: return LlmResult::failure(NOT_JSON);
        case support::BoundRefusal::too_many_values:
            return LlmResult::failure("LLM request failed: the server's answer is too large to read (more than " +
                                      std::to_string(support::MAX_ANSWER_VALUES) + " JSON values)");
        case support::BoundRefusal::too_deep:
            return LlmResult::failure("LLM request failed: the server's answer is nested too deeply to read (more "
                                      "than " + std::to_string(support::MAX_JSON_DEPTH) + " levels)");
        case support::BoundRefusal::number_out_of_range:
            return LlmResult::failure("LLM request failed: the server's answer holds a number too large to read");
        }
        return LlmResult::failure(NOT_JSON);
    } catch (const Json::exception&) {
        return LlmResult::failure(NOT_JSON);
    }
    if (json.is_object() && json.contains("choices") && json["choices"].is_array() &&
        !json["choices"].empty()) {
        Json& choice = json["choices"][0];
        if (choice.is_object() && choice.contains("message") && choice["message"].is_object()) {
            Json& message = choice["message"];
            if (!message.contains("content") || message["content"].is_null())
                return LlmResult::answer("");
            // Taken out of the parse, not copied: the answer can be megabytes.
            if (message["content"].is_string())
                return LlmResult::answer(std::move(message["content"].get_ref<std::string&>()));
        }
        return LlmResult::failure(
            "LLM request failed: malformed response from the server (no message content)");
    }
    if (json.is_object() && json.contains("error"))
        return LlmResult::failure("LLM request failed: server error: " +
                                  mask_numbers(server_message(body, key)));
    return LlmResult::failure("LLM request failed: malformed response from the server (no choices)");
}

}  // namespace detail

OpenAiProvider::OpenAiProvider(std::chrono::milliseconds connect_timeout,
                               std::chrono::milliseconds total_timeout,
                               std::size_t max_response_bytes)
    : _connect_timeout(connect_timeout), _total_timeout(total_timeout),
      _max_response_bytes(max_response_bytes)
{
}

std::string OpenAiProvider::endpoint_for(const std::string& base_url)
{
    std::string base = support::trim(base_url);
    if (base.empty()) base = DEFAULT_BASE_URL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/chat/completions";
}

std::string OpenAiProvider::request_body(const LlmRequest& request)
{
    // Written straight from the chat into one buffer sized for it: built as a map first, each
    // prompt (megabytes, at times) would be copied into the map and the map's text would grow by
    // doubling.
    std::size_t size = 96 + request.model.size();
    for (const ChatMessage& message : request.messages) size += 32 + message.role.size() + message.content.size();
    std::string body;
    body.reserve(size + size / 32);  // a little room for escapes
    const auto text = [&body](const std::string& value) {
        if (support::is_valid_utf8(value)) support::append_json_string(body, value);
        else support::append_json_string(body, support::repair_utf8(value));
    };
    body += R"({"model":)";
    text(request.model);
    body += R"(,"messages":[)";
    for (std::size_t i = 0; i < request.messages.size(); ++i) {
        body += i ? R"(,{"role":)" : R"({"role":)";
        text(request.messages[i].role);
        body += R"(,"content":)";
        text(request.messages[i].content);
        body += '}';
    }
    body += R"(],"temperature":)";
    body += Json(request.temperature).dump();
    body += R"(,"max_tokens":)";
    body += std::to_string(request.max_tokens);
    body += '}';
    return body;
}

LlmResult OpenAiProvider::complete(const LlmRequest& request)
{
    // A line break in the key would let it add headers of its own to the request.
    if (std::any_of(request.api_key.begin(), request.api_key.end(),
                    [](char c) { return std::iscntrl(static_cast<unsigned char>(c)); }))
        return LlmResult::failure(
            "LLM request failed: invalid API key (it holds a line break or another control character)");
    try {
        ensure_curl_initialized();
        const std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
        if (!curl) return LlmResult::failure("LLM request failed: network error (cannot start a transfer)");

        const std::string url = endpoint_for(request.base_url);
        const std::string body = request_body(request);

        curl_slist* headers = nullptr;
        headers = curl_slist_append(headers, "Content-Type: application/json");
        headers = curl_slist_append(headers, "Accept: application/json");
        headers = curl_slist_append(headers, "Expect:");
        if (!request.api_key.empty())
            headers = curl_slist_append(headers, ("Authorization: Bearer " + request.api_key).c_str());
        const std::unique_ptr<curl_slist, HeaderListDeleter> header_list(headers);

        BodySink sink;
        sink.limit = _max_response_bytes;
        sink.handle = curl.get();
        CURL* handle = curl.get();
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(handle, CURLOPT_VERBOSE, 0L);
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(handle, CURLOPT_USERAGENT, "quorix");
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(_connect_timeout.count()));
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(_total_timeout.count()));
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, append_body);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);

        support::logger("quorix.host")
            ->debug("openai: chat request for model {} ({} messages)", request.model,
                    request.messages.size());
        const TransferEnd end = perform(handle, request.cancel);
        const CURLcode code = end.code;
        LlmResult result;
        if (end.cancelled) {
            result = LlmResult::failure(CANCELLED_ERROR);
        } else if (code != CURLE_OK) {
            result = LlmResult::failure(transfer_error(code, sink.overflow));
        } else {
            long status = 0;
            curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
            result = status >= 200 && status < 300 ? detail::answer_from(sink.body, request.api_key)
                                                   : LlmResult::failure(http_error(status, sink.body, request.api_key));
        }
        if (!result.ok()) result.error = redact_secret(result.error, request.api_key);
        return result;
    } catch (const std::exception& error) {
        return LlmResult::failure(redact_secret(
            std::string("LLM request failed: ") + error.what(), request.api_key));
    }
}

}  // namespace quorix::host
