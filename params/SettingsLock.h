// SPDX-License-Identifier: GPL-3.0-or-later
// The settings lock, one for the whole program: the parameters' values are
// read and changed under it. The web server holds it after its server lock
// around every routed request and around its saves of the settings; the
// start-up load, the tray's web settings and the password's key derivation
// take it too. Taken with a time limit, after the server lock and before the
// encoder host's apply lock and the tree's settings-file lock (their ranks are
// in platform/LockRank.h).
#pragma once

#include <functional>
#include <type_traits>
#include <utility>

#include "core/BoundedLock.h"

BoundedLock& settingsLock();

// A function object that is called only with the settings lock held: the lock
// checks see the requirement at every call, which they cannot through a bare
// std::function. What it holds may itself require the settings lock.
template <typename Signature>
class SettingsLocked;

template <typename Result, typename... Args>
class SettingsLocked<Result(Args...)> {
public:
    SettingsLocked() = default;
    template <typename Function>
        requires(!std::is_same_v<std::decay_t<Function>, SettingsLocked>)
    SettingsLocked(Function function) : function_(std::move(function)) {}
    Result operator()(Args... args) const REQUIRES(settingsLock()) { return function_(std::forward<Args>(args)...); }
    explicit operator bool() const noexcept { return static_cast<bool>(function_); }

private:
    std::function<Result(Args...)> function_;
};
