// A value or the reason it could not be had: the return type of every operation
// of the core that can fail for a reason the caller must show.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

// Why an operation failed, in words an operator can act on: the operation and
// the cause ("save /srv/directories.cds: disk full").
struct Failure {
    std::string message;
};

// Either a T or a Failure (or a failure type of its own that is a Failure with
// more to say). Reading the value of a failure (or the failure of a value) is a
// programming error.
template <typename T, typename E = Failure>
class [[nodiscard]] Expected {
public:
    Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Expected(E failure) : state_(std::in_place_index<1>, std::move(failure)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(state_); }
    const T& value() const& { assert(ok()); return std::get<0>(state_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const E& failure() const { assert(!ok()); return std::get<1>(state_); }
    const std::string& error() const { return failure().message; }

private:
    std::variant<T, E> state_;
};

// An operation that yields nothing but may fail.
template <>
class [[nodiscard]] Expected<void, Failure> {
public:
    Expected() = default;
    Expected(Failure failure) : failure_(std::move(failure)), ok_(false) {}

    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }

    const Failure& failure() const { assert(!ok_); return failure_; }
    const std::string& error() const { return failure().message; }

private:
    Failure failure_;
    bool ok_ = true;
};

// Success of an Expected<void>, for symmetry at return sites: `return Done();`
inline Expected<void> Done() { return {}; }
