#pragma once
// Runs one coroutine to its end on a loop of its own, for tests of code that needs no runtime:
// its value, or its error rethrown.

#include <exception>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace quorix::agents::async_core::testing {

template <class T>
T run_alone(asio::awaitable<T> work)
{
    asio::io_context io;
    std::optional<T> result;
    std::exception_ptr error;
    asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
        error = e;
        if (!e) result = std::move(value);
    });
    io.run();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

}  // namespace quorix::agents::async_core::testing
