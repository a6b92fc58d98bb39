// A JSON value built in memory and written out whole, for the --json
// output of list and verify: objects keep their members in the order they
// were added, so that the output reads the same on every run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zirven {

class Json {
public:
    using Array = std::vector<Json>;
    using Object = std::vector<std::pair<std::string, Json>>;

    Json() = default;  // null
    Json(std::nullptr_t) {}
    Json(bool value) : value_(value) {}
    Json(std::uint64_t value) : value_(value) {}
    Json(int value) : value_(static_cast<std::uint64_t>(value)) {}
    Json(std::string value) : value_(std::move(value)) {}
    Json(std::string_view value) : value_(std::string(value)) {}
    Json(const char* value) : value_(std::string(value)) {}
    Json(Array value) : value_(std::move(value)) {}
    Json(Object value) : value_(std::move(value)) {}

    static Json array() { return Json(Array{}); }
    static Json object() { return Json(Object{}); }

    // Appends to an array.
    Json& push(Json value);
    // Appends the member key to an object (keys are not checked for
    // repeats) and returns its value.
    Json& set(std::string key, Json value);

    // Two-space indentation, a newline at the end. Strings are UTF-8: a
    // byte that is not part of a valid sequence is written as the code
    // point of the same number (\u0080 to \u00ff).
    std::string text() const;

private:
    void write(std::string& out, std::size_t depth) const;

    std::variant<std::nullptr_t, bool, std::uint64_t, std::string, Array, Object> value_ = nullptr;
};

} // namespace zirven
