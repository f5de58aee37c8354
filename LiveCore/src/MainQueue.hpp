#pragma once
// What must reach "the main thread" goes through this function: the app
// implements it with a queued Qt call, tests with a queue they drain themselves.
#include <functional>

namespace tarsel {

using MainQueue = std::function<void(std::function<void()>)>;

}  // namespace tarsel
