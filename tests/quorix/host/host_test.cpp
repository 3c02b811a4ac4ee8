// The host layer: the "openai" provider against a real HTTP peer on the loopback interface, the
// "replay" provider, the guarded call path and its factory, LLMWorker, the event bus, the
// retrieval hook and the delegate skill.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QObject>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>
#include <httplib.h>

#include "harness/loopback_server.h"
#include "quorix/agents/workbench.h"
#include "quorix/host/app_context.h"
#include "quorix/host/delegate_skill.h"
#include "quorix/host/event_bus.h"
#include "quorix/host/llm_service.h"
#include "quorix/host/llm_worker.h"
#include "quorix/host/openai_provider.h"
#include "quorix/host/replay_provider.h"
#include "quorix/host/retrieval.h"
#include "quorix/support/errors.h"
#include "quorix/support/json_text.h"
#include "quorix/support/text.h"

namespace quorix::host {
namespace {

using namespace std::chrono_literals;
using tests::completion;
using tests::LoopbackServer;

// The key is long enough that it is hidden in answers as well as errors (a two-letter key is
// hidden only in errors, as a later test shows). Its tail "0123456789" is checked on its own as
// well, so a key that is only partly hidden still fails.
const std::string KEY = "sk-test-secret-0123456789";

// The workers' own retry rule: every error text of the provider is written to be classified
// right by it.
bool is_permanent(const std::string& error)
{
    // Inverts the workers' own retry predicate, so the tests below pin each provider error text to
    // its class. Rewording an error text can silently turn a retried failure into a permanent one,
    // or the reverse.
    return !agents::WorkerAgent::_should_retry(error);
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Sets every field that goes into the request body, so the first test can compare all of them. The
// user text holds a non-ASCII heart to show that valid UTF-8 passes through unchanged. The key
// defaults to KEY; pass "" to send none.
LlmRequest request_to(const std::string& base_url, const std::string& key = KEY)
{
    LlmRequest request;
    request.provider = "openai";
    request.api_key = key;
    request.model = "test-model";
    request.messages = {{"system", "You are terse."}, {"user", "Say hi \u2764"}};
    request.temperature = 0.25;
    request.max_tokens = 77;
    request.base_url = base_url;
    return request;
}

TEST(OpenAiProvider, PostsTheChatAndReturnsTheFirstChoice)
{
    // The peer answers every request with a completion whose first choice holds the given text.
    // The first test then checks what the peer received.
    LoopbackServer server([](const httplib::Request&, httplib::Response& response) {
        response.set_content(completion("hi \u2764").dump(), "application/json");
    });
    OpenAiProvider provider(1s, 5s);
    // The doubled trailing slash on the base URL must be dropped before "/chat/completions" is
    // appended, or the peer would see a path with extra slashes instead of /v1/chat/completions.
    const LlmResult result = provider.complete(request_to(server.base_url() + "//"));

    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.text, "hi \u2764");
    const httplib::Request seen = server.last_request();
    EXPECT_EQ(seen.path, "/v1/chat/completions");
    EXPECT_EQ(seen.get_header_value("Authorization"), "Bearer " + KEY);
    EXPECT_EQ(seen.get_header_value("Content-Type"), "application/json");
    const Json body = Json::parse(seen.body);
    // The parsed body is compared here, so key order does not matter. The exact text is pinned by
    // the next test.
    EXPECT_EQ(body, (Json{{"model", "test-model"},
                          {"messages", Json::array({{{"role", "system"}, {"content", "You are terse."}},
                                                    {{"role", "user"}, {"content", "Say hi \u2764"}}})},
                          {"temperature", 0.25},
                          {"max_tokens", 77}}));
}

// The body is written straight from the chat, never built as a map first; it must stay the text
// the library writes for that map, whatever the texts hold.
TEST(OpenAiProvider, RequestBodyIsTheLibrarysCompactTextOfTheChat)
{
    std::string escapes;  // more escapes than the body leaves room for, so its buffer must grow
    for (int i = 0; i < 20000; ++i) escapes += "\"\n\\\x01\t";
    struct Case {
        const char* name;
        LlmRequest request;
    };
    // Only model, messages, temperature and max_tokens reach request_body, so provider, key and
    // URL are left unset.
    const auto chat = [](std::string model, std::vector<ChatMessage> messages, double temperature, int max_tokens) {
        LlmRequest request;
        request.model = std::move(model);
        request.messages = std::move(messages);
        request.temperature = temperature;
        request.max_tokens = max_tokens;
        return request;
    };
    // The cases cover an empty model with no messages, a DEL byte, emoji, invalid bytes in model
    // and role, and a 3 MiB prompt (3u << 20 = 3,145,728 bytes).
    const Case cases[] = {
        {"plain", chat("m", {{"system", "You are terse."}, {"user", "Say hi"}}, 0.3, 4096)},
        {"no messages", chat("", {}, 0.7, 1)},
        {"escapes and non-ASCII", chat("a \"quoted\" model", {{"user", "line\nbreak\ttab \x7f \u00e9 \U0001F600 \\"}}, 0.25, 77)},
        {"not UTF-8, repaired", chat("m\xff", {{"us\xc0" "er", "bad \xe2\x82 byte"}}, 1.0, 5)},
        {"mostly escapes", chat("m", {{"system", "s"}, {"user", escapes}}, 0.1, 4096)},
        {"a large prompt", chat("m", {{"user", std::string(3u << 20, 'x')}}, 1e-3, 12)},
    };
    // The expected text comes from repairing each string with repair_utf8 and dumping the whole
    // object compactly. The provider's own writer must match it byte for byte: key order, escapes
    // and number forms such as 1e-3 and 0.25.
    for (const Case& c : cases) {
        Json messages = Json::array();
        for (const ChatMessage& message : c.request.messages)
            messages.push_back(Json{{"role", support::repair_utf8(message.role)},
                                    {"content", support::repair_utf8(message.content)}});
        const Json expected{{"model", support::repair_utf8(c.request.model)},
                            {"messages", std::move(messages)},
                            {"temperature", c.request.temperature},
                            {"max_tokens", c.request.max_tokens}};
        EXPECT_EQ(OpenAiProvider::request_body(c.request), expected.dump()) << c.name;
    }
}

TEST(OpenAiProvider, SendsNoAuthorizationWithoutAKey)
{
    LoopbackServer server([](const httplib::Request&, httplib::Response& response) {
        response.set_content(completion("ok").dump(), "application/json");
    });
    // With an empty key the header is left out altogether, rather than sent as an empty "Bearer "
    // value.
    const LlmResult result = OpenAiProvider(1s, 5s).complete(request_to(server.base_url(), ""));
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_FALSE(server.last_request().has_header("Authorization"));
}

TEST(OpenAiProvider, EmptyBaseUrlMeansThePublicEndpoint)
{
    // Only an empty base URL falls back to the public endpoint. Otherwise a trailing slash is
    // dropped and "/chat/completions" is appended, as the second check shows.
    EXPECT_EQ(OpenAiProvider::endpoint_for(""), "https://api.openai.com/v1/chat/completions");
    EXPECT_EQ(OpenAiProvider::endpoint_for("http://localhost:11434/v1/"),
              "http://localhost:11434/v1/chat/completions");
}

TEST(OpenAiProvider, AnswerThatIsNotUtf8IsRepaired)
{
    LoopbackServer server([](const httplib::Request&, httplib::Response& response) {
        // The raw bytes 0xff 0xfe sit inside a JSON string. Each invalid byte becomes one U+FFFD,
        // so the answer ends in two replacement characters.
        const std::string body = R"({"choices": [{"message": {"content": "ok )" "\xff\xfe" R"("}}]})";
        response.set_content(body, "application/json");
    });
    const LlmResult result = OpenAiProvider(1s, 5s).complete(request_to(server.base_url()));
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.text, "ok \uFFFD\uFFFD");
}

TEST(OpenAiProvider, NullContentIsAnEmptyAnswer)
{
    LoopbackServer server([](const httplib::Request&, httplib::Response& response) {
        // A null content counts as a successful, empty answer, not as a malformed response.
        response.set_content(R"({"choices": [{"message": {"role": "assistant", "content": null}}]})",
                             "application/json");
    });
    const LlmResult result = OpenAiProvider(1s, 5s).complete(request_to(server.base_url()));
    EXPECT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.text, "");
}

// One HTTP failure case: the status and body the peer sends, plus what the error text must show.
struct HttpErrorCase {
    const char* name;
    int status;
    std::string body;
    std::string expected;      // must occur in the error text
    std::string server_words;  // the server's own message, as it must show
    // Whether is_permanent must hold for the resulting error, that is, whether the workers must
    // give up instead of retrying.
    bool permanent;

    // Makes gtest name a failing case by its name instead of dumping the struct's bytes.
    friend void PrintTo(const HttpErrorCase& c, std::ostream* out) { *out << c.name; }
};

class OpenAiHttpErrors : public ::testing::TestWithParam<HttpErrorCase> {};

TEST_P(OpenAiHttpErrors, ErrorTextNamesItsClassAndHidesTheKey)
{
    const HttpErrorCase& c = GetParam();
    // The lambda captures the case by reference. This holds because the server lives only inside
    // this test body.
    LoopbackServer server([&c](const httplib::Request&, httplib::Response& response) {
        response.status = c.status;
        response.set_content(c.body, "application/json");
    });
    const LlmResult result = OpenAiProvider(1s, 5s).complete(request_to(server.base_url()));

    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(contains(result.error, c.expected)) << result.error;
    EXPECT_TRUE(contains(result.error, c.server_words)) << result.error;
    EXPECT_EQ(is_permanent(result.error), c.permanent) << result.error;
    // Both the whole key and its tail must be absent, even when the server echoes the key back, as
    // in the 401 and 500 cases.
    EXPECT_FALSE(contains(result.error, KEY)) << result.error;
    EXPECT_FALSE(contains(result.error, "0123456789")) << result.error;
    EXPECT_TRUE(result.text.empty());
}

std::string openai_error(const std::string& message)
{
    // Builds an error envelope with the message nested under "error". This is one of several body
    // shapes the provider must read.
    return Json{{"error", {{"message", message}, {"type", "x"}, {"code", nullptr}}}}.dump();
}

// Read together, the cases show the rules. Statuses 400 to 404 are permanent, while 429, 5xx and
// bad 200 bodies are retried. The message may sit under error.message, as a plain "error" string
// or under "detail". Each run of digits collapses to '#': "Used 40200." becomes "Used #." and
// "req_14020ab" becomes "req_#ab". A non-JSON body is shown as text with runs of whitespace
// squeezed, and an Authorization value is hidden up to the end of its line.
INSTANTIATE_TEST_SUITE_P(
    Classes, OpenAiHttpErrors,
    ::testing::Values(
        HttpErrorCase{"BadRequest", 400, openai_error("max_tokens is too large: 40960"),
                      "invalid request (HTTP 400)", "max_tokens is too large: 40960", true},
        HttpErrorCase{"Unauthorized", 401, openai_error("Incorrect API key provided: " + KEY),
                      "unauthorized (HTTP 401)", "Incorrect API key provided: [redacted]", true},
        HttpErrorCase{"PaymentRequired", 402, R"({"error": "insufficient credit"})",
                      "(HTTP 402)", "insufficient credit", true},
        HttpErrorCase{"Forbidden", 403, R"({"detail": "region not allowed"})",
                      "forbidden (HTTP 403)", "region not allowed", true},
        HttpErrorCase{"NotFound", 404, openai_error("The model `nope` does not exist"),
                      "not found (HTTP 404)", "The model `nope` does not exist", true},
        HttpErrorCase{"RateLimited", 429,
                      openai_error("Rate limit reached: Limit 40000, Used 40200. Request req_14020ab."),
                      "rate limited (HTTP 429)", "Rate limit reached: Limit #, Used #. Request req_#ab.",
                      false},
        HttpErrorCase{"ServerError", 500,
                      "echo of Authorization: Bearer " + KEY + "\n  <html>oops</html>",
                      "server error (HTTP 500)", "Authorization: [redacted]", false},
        HttpErrorCase{"BadGateway", 502, "<html><body>Bad   Gateway</body></html>",
                      "server error (HTTP 502)", "<html><body>Bad Gateway</body></html>", false},
        HttpErrorCase{"MalformedJson", 200, "{\"choices\": [", "malformed response", "(not JSON)", false},
        HttpErrorCase{"NoChoices", 200, R"({"object": "chat.completion"})", "malformed response",
                      "(no choices)", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OpenAiProvider, LongServerMessageIsCut)
{
    LoopbackServer server([](const httplib::Request&, httplib::Response& response) {
        response.status = 503;
        response.set_content(openai_error(std::string(5000, 'x')), "application/json");
    });
    const LlmResult result = OpenAiProvider(1s, 5s).complete(request_to(server.base_url()));
    // Exactly MAX_SERVER_MESSAGE characters of the message are kept, followed by an ellipsis. The
    // second check rules out keeping one character more.
    EXPECT_TRUE(contains(result.error, std::string(OpenAiProvider::MAX_SERVER_MESSAGE, 'x') + "\u2026"));
    EXPECT_FALSE(contains(result.error, std::string(OpenAiProvider::MAX_SERVER_MESSAGE + 1, 'x')));
}

// An answer nested 100,000 levels deep is 200 KB, far under the size cap: it is refused for its
// depth (or, as an error body, shown by its start). A body of more values
// than an answer may hold, whose parse would take a hundred times its size, is refused as too
// large, unfinished or not; in an error body it is shown as text.
TEST(OpenAiProvider, BodiesTooDeepOrOfTooManyValuesAreRefused)
{
    // deep is 200,000 bytes of nested arrays. many holds MAX_ANSWER_VALUES + 1 empty objects
    // inside one array, which is at least one value over the cap.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    std::string many = "[{}";
    for (std::size_t i = 0; i < support::MAX_ANSWER_VALUES; ++i) many += ",{}";
    many += "]";
    struct Case {
        int status;
        std::string body;
        std::string error;
    };
    // A 10,001-digit number is refused as too large to read. The "<html>" prefix makes the deep
    // body plain non-JSON before depth matters. Values under "usage" count against the cap even
    // though the choices are fine. The unclosed many is still "too large" and not "not JSON", so
    // the count is checked before the parse finishes. In error bodies, deep or huge JSON is shown
    // by the start of its raw text.
    const Case cases[] = {
        {200, deep, "LLM request failed: the server's answer is nested too deeply to read (more than 512 levels)"},
        {200, R"({"choices": )" + deep + "}",
         "LLM request failed: the server's answer is nested too deeply to read (more than 512 levels)"},
        {200, R"({"choices": [{"message": {"content": )" + std::string(10001, '9') + "}}]}",
         "LLM request failed: the server's answer holds a number too large to read"},
        {200, "<html>" + deep, "LLM request failed: malformed response from the server (not JSON)"},
        {200, R"({"choices": [{"message": {"content": "ok"}}], "usage": )" + many + "}",
         "LLM request failed: the server's answer is too large to read (more than 1000000 JSON values)"},
        {200, many.substr(0, many.size() - 1), "LLM request failed: the server's answer is too large to read"},
        {500, R"({"error": )" + deep + "}", "LLM request failed: server error (HTTP 500): {\"error\": [[[["},
        {400, R"({"error": {"message": )" + deep + "}}", "LLM request failed: invalid request (HTTP 400): {\"error\""},
        {500, many, "LLM request failed: server error (HTTP 500): [{},{},{}"},
    };
    for (const Case& c : cases) {
        LoopbackServer server([&c](const httplib::Request&, httplib::Response& response) {
            response.status = c.status;
            response.set_content(c.body, "application/json");
        });
        const LlmResult result = OpenAiProvider(1s, 5s).complete(request_to(server.base_url()));
        EXPECT_FALSE(result.ok());
        EXPECT_TRUE(result.error.starts_with(c.error)) << result.error.substr(0, 200);
        // Only the 400 case is permanent. Depth, size and number refusals on a 200 answer, and the
        // 500 error bodies, stay retryable.
        EXPECT_EQ(is_permanent(result.error), c.status == 400) << result.error.substr(0, 200);
    }
}

// The body limit holds whether the server announces the body's length or not: a body one byte
// over it is refused as too large, one at it is read.
TEST(OpenAiProvider, BodyOverTheSizeLimitIsRefused)
{
    // The limit is set to the exact byte size of this completion. Adding one space keeps the body
    // valid JSON, so a refusal can only come from its size.
    const std::string at_limit = completion(std::string(1000, 'a')).dump();
    // announced = true sends a Content-Length. false sends a chunked body with no length, so the
    // limit must also be enforced while the body is read, not only from the header.
    for (const bool announced : {true, false}) {
        for (const std::size_t extra : {0, 1}) {
            const std::string body = at_limit + std::string(extra, ' ');
            LoopbackServer server([&](const httplib::Request&, httplib::Response& response) {
                if (announced) {
                    response.set_content(body, "application/json");
                    return;
                }
                response.set_chunked_content_provider("application/json", [&body](std::size_t, httplib::DataSink& sink) {
                    sink.write(body.data(), body.size());
                    sink.done();
                    return true;
                });
            });
            // The third constructor argument is the body size limit in bytes.
            const LlmResult result = OpenAiProvider(1s, 5s, at_limit.size()).complete(request_to(server.base_url()));
            if (extra == 0) {
                EXPECT_EQ(result.text, std::string(1000, 'a')) << result.error;
            } else {
                EXPECT_EQ(result.error, "LLM request failed: the server's answer is too large") << announced;
                // An over-large answer is a retryable error, not a permanent one.
                EXPECT_FALSE(is_permanent(result.error));
            }
        }
    }
}

TEST(OpenAiProvider, KeyAtTheCutOfALongMessageLeavesNoPartOfItBehind)
{
    // The server echoes the key just where the message is cut: no prefix of it may show.
    LoopbackServer server([](const httplib::Request&, httplib::Response& response) {
        response.status = 401;
        // MAX - 10 x's plus a space put MAX - 9 characters before the key. A cut at MAX would then
        // leave the key's first 9 characters ("sk-test-s") in view, unless the key is hidden
        // before the message is cut.
        response.set_content(
            openai_error(std::string(OpenAiProvider::MAX_SERVER_MESSAGE - 10, 'x') + " " + KEY),
            "application/json");
    });
    const LlmResult result = OpenAiProvider(1s, 5s).complete(request_to(server.base_url()));
    EXPECT_TRUE(contains(result.error, "unauthorized (HTTP 401)")) << result.error;
    EXPECT_FALSE(contains(result.error, KEY.substr(0, 6))) << result.error;
}

TEST(OpenAiProvider, SlowServerTimesOutAndIsRetried)
{
    LoopbackServer* self = nullptr;
    // The handler takes a pointer that is set only after the server is built, because the server
    // needs the handler in its constructor. The handler stalls in hold() before it answers.
    LoopbackServer server([&self](const httplib::Request&, httplib::Response& response) {
        self->hold();
        response.set_content(completion("late").dump(), "application/json");
    });
    self = &server;
    const auto started = std::chrono::steady_clock::now();
    // The second constructor argument of 300 ms bounds the wait for the answer. The handler's
    // delay then turns into a timeout.
    const LlmResult result = OpenAiProvider(1s, 300ms).complete(request_to(server.base_url()));
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(result.error, "LLM request timed out");
    EXPECT_FALSE(is_permanent(result.error));
    // Finishing well under 3 s shows that the provider's limit ended the call, not the server's
    // delay.
    EXPECT_LT(took, 3s);
}

TEST(OpenAiProvider, CancelledRequestEndsAtOnceWhileTheServerIsSilent)
{
    LoopbackServer server(LoopbackServer::Silent{});
    std::stop_source cancel;
    LlmRequest request = request_to(server.base_url());
    request.cancel = cancel.get_token();
    std::optional<LlmResult> result;
    // The read limit here is 60 s, so only the stop token can end the call within the 500 ms
    // checked below.
    std::thread call([&] { result = OpenAiProvider(1s, 60s).complete(request); });
    // Waits until the request has reached the silent peer, so the cancel below hits a transfer in
    // progress rather than one that has not started.
    EXPECT_TRUE(QTest::qWaitFor([&] { return server.requests() > 0; }, 5000));  // the server holds it

    const auto cancelled_at = std::chrono::steady_clock::now();
    cancel.request_stop();
    call.join();
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 500ms);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->error, CANCELLED_ERROR);

    // Cancelled before it starts: nothing is sent.
    EXPECT_EQ(complete_chat(request).error, CANCELLED_ERROR);
    EXPECT_EQ(server.requests(), 1);
}

TEST(OpenAiProvider, RefusedConnectionIsRetriedAndNamesNoPort)
{
    // A bound socket that does not listen refuses every connection, and its port stays ours.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));

    const LlmResult result =
        OpenAiProvider(1s, 5s).complete(request_to("http://127.0.0.1:" + port + "/v1"));
    ::close(fd);

    EXPECT_TRUE(contains(result.error, "connection failed")) << result.error;
    EXPECT_FALSE(is_permanent(result.error));
    // The error text must not carry the port number, so connection errors do not reveal the
    // address that was tried.
    EXPECT_FALSE(contains(result.error, port)) << result.error;
}

TEST(OpenAiProvider, KeyWithALineBreakIsRefusedBeforeAnythingIsSent)
{
    LoopbackServer server([](const httplib::Request&, httplib::Response& response) {
        response.set_content(completion("ok").dump(), "application/json");
    });
    const LlmResult result =
        OpenAiProvider(1s, 5s).complete(request_to(server.base_url(), KEY + "\r\nX-Injected: 1"));
    EXPECT_TRUE(result.error.starts_with("LLM request failed: invalid API key")) << result.error;
    EXPECT_TRUE(is_permanent(result.error));
    EXPECT_EQ(server.requests(), 0);
}

TEST(OpenAiProvider, OnlyHttpUrlsAreFollowed)
{
    // A non-HTTP scheme is refused as a permanent "invalid request URL" error, and nothing is
    // fetched.
    const LlmResult result = OpenAiProvider(1s, 5s).complete(request_to("file:///etc"));
    EXPECT_TRUE(contains(result.error, "invalid request URL")) << result.error;
    EXPECT_TRUE(is_permanent(result.error));
}

TEST(OpenAiProvider, RedirectIsNotFollowed)
{
    LoopbackServer target([](const httplib::Request&, httplib::Response& response) {
        response.set_content(completion("moved").dump(), "application/json");
    });
    LoopbackServer server([&target](const httplib::Request&, httplib::Response& response) {
        // The redirect points at a working peer. The error must carry the 307 status, and the
        // target must see no request at all.
        response.set_redirect(target.base_url() + "/chat/completions", 307);
    });
    const LlmResult result = OpenAiProvider(1s, 5s).complete(request_to(server.base_url()));
    EXPECT_TRUE(contains(result.error, "(HTTP 307)")) << result.error;
    EXPECT_EQ(target.requests(), 0);
}

// --- the guarded call path -------------------------------------------------------------------

TEST(CompleteChat, DefaultFactoryPicksTheProviderByName)
{
    LoopbackServer server([](const httplib::Request&, httplib::Response& response) {
        response.set_content(completion("via factory").dump(), "application/json");
    });
    LlmRequest request = request_to(server.base_url());
    // The provider name is matched regardless of case, so "OpenAI" selects the "openai" provider.
    request.provider = "OpenAI";
    EXPECT_EQ(complete_chat(request).text, "via factory");

    request.provider = "carrier-pigeon";
    const LlmResult unknown = complete_chat(request);
    // The unknown-provider text lists the known names, and it is permanent because a retry cannot
    // help.
    EXPECT_EQ(unknown.error, "LLM provider not found: 'carrier-pigeon' (known: 'openai', 'replay')");
    EXPECT_TRUE(is_permanent(unknown.error));
}

TEST(CompleteChat, MissingOrThrowingServiceEndsWithAnErrorText)
{
    {
        // A factory that returns a null service pointer yields "LLM service not found". Each
        // scoped guard puts the previous factory back when its block ends.
        ScopedLlmServiceFactory none([](const LlmRequest&) { return LlmServicePtr(); });
        EXPECT_EQ(complete_chat(LlmRequest{}).error, "LLM service not found");
    }
    {
        // Exceptions thrown by the service, or by the factory itself, are caught. The call ends
        // with "LLM service error: " followed by what() of the exception, instead of throwing.
        ScopedLlmServiceFactory throwing(make_llm_service(
            [](const LlmRequest&) -> LlmResult { throw std::runtime_error("kaput"); }));
        EXPECT_EQ(complete_chat(LlmRequest{}).error, "LLM service error: kaput");
    }
    {
        ScopedLlmServiceFactory throwing_factory(
            [](const LlmRequest&) -> LlmServicePtr { throw std::logic_error("no factory today"); });
        EXPECT_EQ(complete_chat(LlmRequest{}).error, "LLM service error: no factory today");
    }
    // The guard put the default back: an unknown provider is reported by the default factory.
    LlmRequest request;
    request.provider = "none";
    EXPECT_TRUE(contains(complete_chat(request).error, "LLM provider not found"));
}

TEST(CompleteChat, ConcurrentCallsWhileTheFactoryChanges)
{
    // As from a thread pool: the first transfers start together (the library's one-time setup
    // included) while another thread keeps swapping the factory.
    LoopbackServer server([](const httplib::Request&, httplib::Response& response) {
        response.set_content(completion("from the peer").dump(), "application/json");
    });
    const LlmRequest request = request_to(server.base_url());
    // A scripted service answers without the network. The swapper alternates between it and the
    // default factory, so each call may take either path.
    const LlmServicePtr scripted =
        make_llm_service([](const LlmRequest&) { return LlmResult::answer("scripted"); });
    std::atomic<bool> go = false;
    std::atomic<int> answered = 0;
    std::vector<std::thread> callers;
    for (int t = 0; t < 6; ++t)
        callers.emplace_back([&] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 5; ++i) {
                const LlmResult result = complete_chat(request);
                if (result.ok() && (result.text == "from the peer" || result.text == "scripted")) ++answered;
                else ADD_FAILURE() << result.error;
            }
        });
    std::thread swapper([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 200; ++i) {
            set_llm_service_factory([scripted](const LlmRequest&) { return scripted; });
            // An empty factory puts the default back, so calls made at this moment reach the
            // loopback peer.
            set_llm_service_factory({});
        }
    });
    go = true;
    for (std::thread& caller : callers) caller.join();
    swapper.join();
    // 6 threads times 5 calls makes 30. Each call must get one of the two valid answers, whichever
    // factory it saw, and none may fail.
    EXPECT_EQ(answered, 30);
}

TEST(CompleteChat, RedactsTheKeyAndRepairsUtf8InEveryText)
{
    // The echo service puts the key into its answer or its error. The checks show that
    // complete_chat hides the key and repairs UTF-8 in both.
    ScopedLlmServiceFactory echo(make_llm_service([](const LlmRequest& request) {
        if (request.model == "fail")
            return LlmResult::failure("bad key " + request.api_key + " \xc3 (Authorization: Bearer " +
                                      request.api_key + ")");
        return LlmResult::answer("your key is " + request.api_key + " \xff");
    }));
    LlmRequest request;
    request.api_key = KEY;
    const LlmResult answer = complete_chat(request);
    EXPECT_EQ(answer.text, "your key is [redacted] \uFFFD");

    request.model = "fail";
    const LlmResult failure = complete_chat(request);
    // The lone 0xc3 byte becomes U+FFFD. Header hiding runs to the end of the line, so the key and
    // the closing parenthesis after "Authorization:" are both replaced, leaving "(Authorization:
    // [redacted]".
    EXPECT_EQ(failure.error, "bad key [redacted] \uFFFD (Authorization: [redacted]");
    EXPECT_TRUE(support::is_valid_utf8(failure.error));

    // A short key cannot be told from ordinary words: answers keep them, errors still hide it.
    request.model = "";
    // A two-letter key is left in answers, where it could be an ordinary word, but it is still
    // removed from the error text.
    request.api_key = "no";
    EXPECT_EQ(complete_chat(request).text, "your key is no \uFFFD");
    request.model = "fail";
    EXPECT_FALSE(contains(complete_chat(request).error, " no "));
}

TEST(RedactSecret, HidesTheKeyAndHeaderValuesInTextsOfAnyLength)
{
    struct Case {
        std::string text;
        std::string redacted;
    };
    const std::string long_value(200000, 'v');
    // The header name matches in any case, with ':' or '=' as separator, and its value is hidden
    // up to the line end. After "bearer", only the next token up to a comma or space is hidden. A
    // quoted token, or "bearer" with nothing after it, is left unchanged. 200,000-character values
    // show there is no length cap on what is hidden.
    const Case cases[] = {
        {"key " + KEY + " and " + KEY, "key [redacted] and [redacted]"},
        {"authorization: Bearer abc\nnext line", "authorization: [redacted]\nnext line"},
        {"AUTHORIZATION = abc def", "AUTHORIZATION = [redacted]"},
        {"sent bearer  tok-1, then", "sent bearer  [redacted], then"},
        {"Bearer \"quoted\"", "Bearer \"quoted\""},
        {"no header here: bearer", "no header here: bearer"},
        {"Authorization: " + long_value + "\nrest", "Authorization: [redacted]\nrest"},
        {"Bearer " + long_value, "Bearer [redacted]"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(redact_secret(c.text, KEY), c.redacted) << c.text.substr(0, 40);
}

// A server's error body and an answer are read whole before they are cut (so that no part of a
// key at the cut shows): a text that holds the key, or header-like words, hundreds of thousands of
// times costs a few times the scan of a text of the same size without them, not a shift of its
// rest at every hit (seconds per megabyte).
TEST(RedactSecret, ManyHitsCostTimeInLineWithTheText)
{
    // Each text repeats its pattern 200,000 times. The control texts use near misses: the key with
    // its last character changed, and header words one letter off. They cost a full scan but give
    // no hits, so the timing compares the hits' cost alone.
    constexpr int hits = 200'000;
    const std::string missed_key = KEY.substr(0, KEY.size() - 1) + "x";
    std::string keys, bearers, other_keys, other_words;
    for (int i = 0; i < hits; ++i) {
        keys += KEY + " ";
        bearers += "Bearer x, authorization: y\n";
        other_keys += missed_key + " ";
        other_words += "Bearex x, authorizatiox: y\n";
    }
    const auto seconds = [](const std::function<void()>& work) {
        const auto start = std::chrono::steady_clock::now();
        work();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    std::string redacted_keys, redacted_bearers;
    const double with_hits = seconds([&] {
        redacted_keys = redact_secret(keys, KEY);
        redacted_bearers = redact_secret(bearers, KEY);
    });
    const double without = seconds([&] {
        EXPECT_EQ(redact_secret(other_keys, KEY), other_keys);
        EXPECT_EQ(redact_secret(other_words, KEY), other_words);
    });
    // The bound allows hits to cost up to 20 times the miss-only scan, plus half a second for slow
    // machines.
    EXPECT_LT(with_hits, 20 * without + 0.5) << with_hits << " s with hits, " << without << " s without";
    // 200,000 hits times 11 bytes for "[redacted] " gives 2,200,000 bytes.
    EXPECT_EQ(redacted_keys.size(), hits * std::string("[redacted] ").size());
    EXPECT_TRUE(redacted_bearers.starts_with("Bearer [redacted], authorization: [redacted]\nBearer [redacted]"));

    // The same for the key in an answer.
    std::string answer;
    ScopedLlmServiceFactory echo(make_llm_service([&answer](const LlmRequest&) { return LlmResult::answer(answer); }));
    LlmRequest request;
    request.api_key = KEY;
    // Sets the service's answer and times one complete_chat call. The key text must shrink to the
    // redacted size, and the near-miss text must keep its size.
    const auto answered = [&](const std::string& text) {
        answer = text;
        return seconds([&] { EXPECT_EQ(complete_chat(request).text.size(), text == keys ? redacted_keys.size() : text.size()); });
    };
    const double answer_with_hits = answered(keys);
    const double answer_without = answered(other_keys);
    EXPECT_LT(answer_with_hits, 20 * answer_without + 0.5) << answer_with_hits << " s against " << answer_without << " s";
}

TEST(CompleteChat, EmptyErrorCountsAsAnAnswer)
{
    // An empty error string counts as success: the aggregate sets the text "t" and leaves the
    // error empty.
    ScopedLlmServiceFactory quiet(make_llm_service([](const LlmRequest&) { return LlmResult{"t", ""}; }));
    const LlmResult result = complete_chat(LlmRequest{});
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(result.text, "t");
}

// --- replay ----------------------------------------------------------------------------------

class ReplayTest : public ::testing::Test {
protected:
    std::string write_script(const std::string& text)
    {
        // The process id and a counter make each script path unique, even across parallel test
        // runs. The destructor deletes every file written.
        const auto path = std::filesystem::temp_directory_path() /
                          ("quorix-replay-" + std::to_string(::getpid()) + "-" +
                           std::to_string(_count++) + ".json");
        std::ofstream(path) << text;
        _paths.push_back(path);
        return path.string();
    }
    ~ReplayTest() override
    {
        for (const auto& path : _paths) std::filesystem::remove(path);
    }

    static LlmResult ask(const std::string& script, const std::string& system, const std::string& user)
    {
        LlmRequest request;
        request.provider = "replay";
        // The replay provider takes its script path from base_url. It matches rules against the
        // system and user message texts.
        request.base_url = script;
        request.messages = {{"system", system}, {"user", user}};
        return complete_chat(request);
    }

private:
    std::vector<std::filesystem::path> _paths;
    int _count = 0;
};

TEST_F(ReplayTest, FirstMatchingRuleAnswers)
{
    // The rules are tried in order, and the first match wins. "user" and "system" match by
    // substring. An object answer is returned pretty-printed with a two-space indent. An "error"
    // rule yields a failure, "match" looks at either text, and a rule with no conditions matches
    // everything.
    const std::string script = write_script(R"([
        {"system": "planner", "user": "urgent", "answer": "plan for urgent"},
        {"system": "planner", "answer": {"tasks": [{"agent": "writer"}]}},
        {"user": "flaky", "error": "rate limit reached"},
        {"match": "both", "answer": "matched either text"},
        {"answer": "fallback"}
    ])");
    EXPECT_EQ(ask(script, "You are the planner.", "an urgent job").text, "plan for urgent");
    EXPECT_EQ(ask(script, "You are the planner.", "a calm job").text,
              "{\n  \"tasks\": [\n    {\n      \"agent\": \"writer\"\n    }\n  ]\n}");
    const LlmResult failed = ask(script, "worker", "something flaky");
    EXPECT_EQ(failed.error, "rate limit reached");
    EXPECT_EQ(ask(script, "system says both", "").text, "matched either text");
    EXPECT_EQ(ask(script, "", "user says both").text, "matched either text");
    // "user" looks only at the user text, "system" only at the system text.
    EXPECT_EQ(ask(script, "flaky", "planner").text, "fallback");
}

TEST_F(ReplayTest, NoMatchingRuleIsAnError)
{
    const std::string script = write_script(R"([{"user": "hello", "answer": "hi"}])");
    // With no matching rule the call fails, and the error names the script path.
    EXPECT_EQ(ask(script, "", "bye").error,
              "replay script '" + script + "': no rule matches the request");
}

TEST_F(ReplayTest, BadScriptsNameTheFileAndTheFault)
{
    struct Case {
        std::string text;
        std::string fault;
    };
    // Rules are numbered from 1. Each rule needs exactly one of "answer" and "error", with no
    // unknown keys, text-typed match keys, and a non-empty error. Nesting is capped at 512 levels,
    // so the parse fails at byte 513.
    const Case cases[] = {
        {"[{\"answer\": \"x\"", "not valid JSON (parse error at line 1"},
        {"{\"answer\": \"x\"}", "expected a JSON list of rules"},
        {"[\"x\"]", "rule 1 is not an object"},
        {"[{\"answer\": \"a\"}, {\"user\": \"u\"}]", "rule 2 needs exactly one of 'answer' and 'error'"},
        {"[{\"answer\": \"a\", \"error\": \"e\"}]", "rule 1 needs exactly one of 'answer' and 'error'"},
        {"[{\"answr\": \"a\"}]", "rule 1 has an unknown key 'answr'"},
        {"[{\"user\": 3, \"answer\": \"a\"}]", "rule 1: 'user' must be a text"},
        {"[{\"error\": \"\"}]", "rule 1: 'error' must not be empty"},
        {std::string(100000, '[') + std::string(100000, ']'),
         "not valid JSON (parse error at byte 513: syntax error: nesting deeper than 512 levels)"},
    };
    for (const Case& c : cases) {
        const std::string script = write_script(c.text);
        const std::string expected = "replay script '" + script + "': " + c.fault;
        const LlmResult result = ask(script, "", "anything");
        // Every bad script is checked twice: through complete_chat, which returns an error text,
        // and through ReplayScript::load, which throws InvalidValueError.
        EXPECT_TRUE(result.error.starts_with(expected)) << result.error;
        EXPECT_THROW(ReplayScript::load(script), InvalidValueError) << c.text;
    }
}

TEST_F(ReplayTest, MissingScriptIsAPermanentError)
{
    const LlmResult result = ask("/nonexistent/quorix/script.json", "", "x");
    EXPECT_EQ(result.error, "replay script '/nonexistent/quorix/script.json': file not found");
    // A missing script cannot appear by retrying, so this error is permanent. An empty path is
    // reported as "no script given".
    EXPECT_TRUE(is_permanent(result.error));
    EXPECT_TRUE(contains(ask("", "", "x").error, "no script given"));
    // A named pipe in the script's place is refused at once, not waited on for a writer.
    const auto pipe = std::filesystem::temp_directory_path() / ("quorix-replay-pipe-" + std::to_string(::getpid()));
    // A FIFO in the script's place must be reported as not found. Otherwise opening it would block
    // until some writer appears.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_EQ(ask(pipe.string(), "", "x").error, "replay script '" + pipe.string() + "': file not found");
    std::filesystem::remove(pipe);
}

// --- LLMWorker -------------------------------------------------------------------------------

TEST(LLMWorkerTest, EmitsExactlyOneSignalInTheCallingThread)
{
    std::optional<LlmRequest> seen;
    ScopedLlmServiceFactory scripted(make_llm_service([&seen](const LlmRequest& request) {
        seen = request;
        return request.model == "bad" ? LlmResult::failure("nope") : LlmResult::answer("yes");
    }));

    // Each model value runs a fresh worker. The scripted service fails for "bad" and answers for
    // everything else.
    for (const std::string model : {"good", "bad"}) {
        // The constructor arguments are, in order: provider, key, model, messages, temperature,
        // max_tokens and base URL. The checks at the end show they reach the request unchanged.
        LLMWorker worker("replay", "k", model, {{"user", "q"}}, 0.1, 9, "base");
        std::vector<std::pair<std::string, QString>> emitted;
        QObject::connect(&worker, &LLMWorker::response_ready, [&](const QString& text) {
            EXPECT_EQ(QThread::currentThread(), worker.thread());
            emitted.emplace_back("response", text);
        });
        QObject::connect(&worker, &LLMWorker::error_occurred,
                         [&](const QString& text) { emitted.emplace_back("error", text); });
        // run() is called directly, so the single signal must be emitted synchronously in the
        // worker's own thread, which here is the test thread.
        worker.run();
        ASSERT_EQ(emitted.size(), 1u);
        if (model == "good") {
            EXPECT_EQ(emitted[0], std::make_pair(std::string("response"), QString("yes")));
        } else {
            EXPECT_EQ(emitted[0], std::make_pair(std::string("error"), QString("nope")));
        }
    }
    // seen holds the last request, the "bad" one. The fields are checked once after both runs.
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->provider, "replay");
    EXPECT_EQ(seen->api_key, "k");
    EXPECT_EQ(seen->messages, (std::vector<ChatMessage>{{"user", "q"}}));
    EXPECT_DOUBLE_EQ(seen->temperature, 0.1);
    EXPECT_EQ(seen->max_tokens, 9);
    EXPECT_EQ(seen->base_url, "base");
}

// --- event bus, app context --------------------------------------------------------------------

TEST(EventBusTest, DeliversInOrderAndSurvivesAThrowingCallback)
{
    AppContext context;
    EventBus& bus = context.event_bus();
    std::vector<std::string> calls;
    // The first subscriber throws. Later subscribers on the same topic must still run, in the
    // order they subscribed.
    bus.subscribe("agents_heartbeat", [&](const Json&) { throw std::runtime_error("bad viewer"); });
    bus.subscribe("agents_heartbeat", [&](const Json& data) { calls.push_back("a:" + data.dump()); });
    bus.subscribe("other", [&](const Json&) { calls.push_back("other"); });
    // subscribe returns a handle, and unsubscribe takes it to remove just that callback.
    const auto b = bus.subscribe("agents_heartbeat", [&](const Json&) { calls.push_back("b"); });

    bus.publish("agents_heartbeat", Json{{"statuses", Json::object()}});
    EXPECT_EQ(calls, (std::vector<std::string>{"a:{\"statuses\":{}}", "b"}));

    bus.unsubscribe(b);
    calls.clear();
    bus.publish("agents_heartbeat", Json(1));
    EXPECT_EQ(calls, (std::vector<std::string>{"a:1"}));
}

TEST(EventBusTest, PublishFromAnotherThreadRunsOnTheBusThread)
{
    EventBus bus;
    std::vector<QThread*> threads;
    bus.subscribe("tick", [&](const Json&) { threads.push_back(QThread::currentThread()); });

    // A publish from another thread is queued for the bus's thread. Nothing runs until that thread
    // processes events.
    std::thread publisher([&] { bus.publish("tick", Json()); });
    publisher.join();
    EXPECT_TRUE(threads.empty());  // queued until the bus's thread runs its loop
    // qWaitFor processes events on this thread, which owns the bus, so the queued delivery runs
    // during the wait.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !threads.empty(); }, 2000));
    EXPECT_EQ(threads, (std::vector<QThread*>{bus.thread()}));
}

TEST(EventBusTest, SubscriptionEndsWithItsContextObject)
{
    EventBus bus;
    int calls = 0;
    auto* viewer = new QObject;
    // The third argument ties the subscription to viewer. Deleting viewer removes the
    // subscription, so later publishes skip it and the count drops to zero.
    bus.subscribe("e", [&](const Json&) { ++calls; }, viewer);
    bus.publish("e", Json());
    EXPECT_EQ(bus.subscriber_count("e"), 1u);
    delete viewer;
    bus.publish("e", Json());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(bus.subscriber_count("e"), 0u);
}

// --- retrieval, delegate ---------------------------------------------------------------------

TEST(Retrieval, DefaultKeepsTheBasePromptAndAHostBuilderReplacesIt)
{
    AppContext context;
    // With no builder set, the base prompt is returned unchanged.
    EXPECT_EQ(build_system_prompt("base", "query", &context), "base");

    AppContext* seen = nullptr;
    // A custom builder receives the base text, the query and the context pointer, and its result
    // replaces the prompt.
    set_system_prompt_builder([&seen](const std::string& base, const std::string& query, AppContext* app) {
        seen = app;
        return base + " + notes on " + query;
    });
    EXPECT_EQ(build_system_prompt("base", "query", &context), "base + notes on query");
    EXPECT_EQ(seen, &context);

    // An empty builder puts the default back, and the default works with a null context as well.
    set_system_prompt_builder({});
    EXPECT_EQ(build_system_prompt("base", "query", nullptr), "base");
}

TEST(DelegateSkillTest, CleanupNeverFailsEvenAfterTheAgentIsGone)
{
    auto* agent = new QObject;
    // The skill holds the agent without owning it. Once the agent is deleted, agent() reports
    // null.
    DelegateSkill skill(agent);
    EXPECT_EQ(skill.agent(), agent);
    delete agent;
    EXPECT_EQ(skill.agent(), nullptr);
    // cleanup may be called again after the agent is gone, and the second call must not fail.
    skill.cleanup();
    skill.cleanup();
    EXPECT_TRUE(skill.is_cleaned_up());
}

}  // namespace
}  // namespace quorix::host
