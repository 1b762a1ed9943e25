#include "core/names.hpp"

#include <string>

#include "core/text.hpp"

namespace tervalo {

ModelError unknown_name_error(std::string_view prefix, std::string_view name) {
    std::string message;
    message.reserve(prefix.size() + name.size() + 2);  // a long name would otherwise regrow
    message += prefix;
    text::append_quoted(message, name);  // the caller's text as passed, not the lowered copy
    return ModelError{std::move(message)};
}

}  // namespace tervalo
