#pragma once
// The coroutine type of every asynchronous step: handlers, JMAP calls and
// upstream requests are `Task<T>` and read as straight-line code with
// `co_await`. Only this header names Asio outside src/core/http/.
#include <boost/asio/awaitable.hpp>

namespace keldmarch_mail {

template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace keldmarch_mail
