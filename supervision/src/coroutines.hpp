// Asio's coroutine support for the proxy's connections. Boost 1.74's awaitable header uses
// std::exchange without including <utility>, so that comes first here (and include sorting is
// kept off it), and every file that awaits includes this header before any other of Asio's.
#pragma once

// clang-format off
#include <utility>
#include <boost/asio/awaitable.hpp>
// clang-format on
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
