// What loads or opens something (a TLS pair, a listener, a port, a file of
// secrets, a broker link) returns: the thing, or why there is none. Parsers
// say "not readable" with std::optional and transfers with net::Io; this is
// the third and last way the house says "failed".
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace base {

// Why something could not be had: the system's reason (an errno value, 0
// when the cause is not the system's) and the words an operator reads.
struct Failure {
    int error = 0;
    std::string words;
};

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : held_(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : held_(std::in_place_index<1>, std::move(failure)) {}

    bool ok() const { return held_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() { return std::get<0>(held_); }
    const T& value() const { return std::get<0>(held_); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Failure& failure() const { return std::get<1>(held_); }

private:
    std::variant<T, Failure> held_;
};

// A result whose success carries nothing.
struct Done {};

}  // namespace base
