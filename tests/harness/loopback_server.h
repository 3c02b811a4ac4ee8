#pragma once
// A real HTTP peer on the loopback interface for the tests of the "openai" provider and of the
// code that reaches it: it answers every POST with the test's handler and keeps the last request.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

#include "quorix/support/json.h"

namespace quorix::tests {

// The loopback peer must be reached directly, whatever proxy the environment names.
inline const bool no_proxy_for_loopback = [] {
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    return true;
}();

// An HTTP server on 127.0.0.1 and a free port that answers every POST with `respond` and keeps
// the last request it saw.
class LoopbackServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    // A server that accepts every request and never answers it, until the test ends (or `limit`
    // passes).
    struct Silent {
        std::chrono::seconds limit{30};
    };
    explicit LoopbackServer(Silent silent)
        : LoopbackServer([this, silent](const httplib::Request&, httplib::Response&) { hold(silent.limit); })
    {
    }

    explicit LoopbackServer(Handler respond) : _respond(std::move(respond))
    {
        _server.Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
            {
                std::lock_guard lock(_mutex);
                _last = request;
                ++_requests;
            }
            _respond(request, response);
        });
        _port = _server.bind_to_any_port("127.0.0.1");
        _thread = std::thread([this] { _server.listen_after_bind(); });
        while (!_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    ~LoopbackServer()
    {
        release();
        _server.stop();
        _thread.join();
    }

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(_port) + "/v1"; }
    int port() const { return _port; }

    httplib::Request last_request() const
    {
        std::lock_guard lock(_mutex);
        return _last;
    }
    int requests() const
    {
        std::lock_guard lock(_mutex);
        return _requests;
    }

    // Blocks a handler until the test ends (or `limit` passes), for a server that never answers.
    void hold(std::chrono::seconds limit = std::chrono::seconds(5))
    {
        std::unique_lock lock(_mutex);
        _released_cv.wait_for(lock, limit, [this] { return _released; });
    }


private:
    void release()
    {
        {
            std::lock_guard lock(_mutex);
            _released = true;
        }
        _released_cv.notify_all();
    }

    Handler _respond;
    httplib::Server _server;
    std::thread _thread;
    int _port = 0;
    mutable std::mutex _mutex;
    std::condition_variable _released_cv;
    bool _released = false;
    httplib::Request _last;
    int _requests = 0;
};

// An OpenAI-style chat completion whose first choice says `content`.
inline Json completion(const std::string& content)
{
    return Json{{"id", "chatcmpl-402402"},
                {"object", "chat.completion"},
                {"choices", Json::array({Json{{"index", 0},
                                              {"message", {{"role", "assistant"}, {"content", content}}},
                                              {"finish_reason", "stop"}}})}};
}

}  // namespace quorix::tests
