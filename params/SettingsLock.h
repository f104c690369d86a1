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
// std::function. What it holds may require the settings lock and nothing
// more: a function that needs another lock as well is refused where it is
// stored (its call is checked with the settings lock alone), so that its
// requirement is declared by a wrapper that holds it (RouteLocked).
template <typename Signature>
class SettingsLocked;

template <typename Result, typename... Args>
class SettingsLocked<Result(Args...)> {
public:
    SettingsLocked() = default;
    template <typename Function>
        requires(!std::is_same_v<std::decay_t<Function>, SettingsLocked>)
    SettingsLocked(Function function) : function_(stored<Held>(std::move(function))) {}
    Result operator()(Args... args) const REQUIRES(settingsLock()) { return function_(std::forward<Args>(args)...); }
    explicit operator bool() const noexcept { return static_cast<bool>(function_); }

protected:
    // For a wrapper that requires more: it checks the stored call itself.
    struct Checked {};
    SettingsLocked(Checked, std::function<Result(Args...)> checked) : function_(std::move(checked)) {}
    // What a wrapper keeps of function: its call through Wrap, which the lock
    // checks analyse; nothing for a null pointer or an empty std::function, as
    // std::function does.
    template <template <typename> typename Wrap, typename Function>
    static std::function<Result(Args...)> stored(Function function) {
        if constexpr (std::is_same_v<Function, std::nullptr_t>) {
            return {};
        } else {
            if constexpr (std::is_pointer_v<Function> || std::is_member_pointer_v<Function>) {
                if (function == nullptr) return {};
            } else if constexpr (requires { typename Function::result_type; }) {
                if (!function) return {};
            }
            return Wrap<Function>{std::move(function)};
        }
    }

private:
    // The stored function's call, analysed with the settings lock alone held.
    template <typename Function>
    struct Held {
        Function function;
        Result operator()(Args... args) REQUIRES(settingsLock()) { return function(std::forward<Args>(args)...); }
    };
    std::function<Result(Args...)> function_;
};
