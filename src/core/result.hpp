// Model errors are values: a model returns its result or the message a caller shows.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace tervalo {

struct ModelError {
    std::string message;
};

template <class T>
class Expected {
public:
    Expected(T value) : v_(std::move(value)) {}
    Expected(ModelError error) : v_(std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    const std::string& error() const { return std::get<1>(v_).message; }

private:
    std::variant<T, ModelError> v_;
};

}  // namespace tervalo
