#pragma once
// The coroutine type of every asynchronous step: handlers, JMAP calls and
// upstream requests are `Task<T>` and read as straight-line code with
// `co_await`. Only this header names Asio outside src/core/http/.
//
// The named await. g++ 12 miscompiles two forms around `co_await` (it can
// destroy the awaited expression's temporaries twice, or before the awaited
// coroutine is done with them), so the code avoids them:
//   - `co_return co_await f(...);` that gives a value: await into a named
//     variable, then return it:
//         auto answer = co_await details(*app, query);
//         co_return answer;
//   - a temporary object made inside the `co_await` expression and passed by
//     reference: make it a named variable first, as `query` above.
#include <boost/asio/awaitable.hpp>

namespace keldmarch_mail {

template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace keldmarch_mail
