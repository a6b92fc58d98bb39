/*
 * Builds JSON values in memory and writes them as indented text. push() and set() grow arrays and
 * objects and return the new element, so nested documents can be filled in place; text() then
 * walks the tree recursively. Strings may hold arbitrary bytes, such as file names, and whatever
 * is not valid UTF-8 is escaped so that the output stays valid.
 */
#include "zirven/commands/json.hpp"

#include <cstdio>

namespace zirven {

namespace {

// The length of the valid UTF-8 sequence at text[i], 0 when there is none.
std::size_t sequence_length(std::string_view text, std::size_t i)
{
    // i must be below text.size(), because the first byte is read without a check.
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char first = byte(i);
    std::size_t length = first < 0x80 ? 1 : (first >> 5) == 0x6 ? 2 : (first >> 4) == 0xe ? 3 : (first >> 3) == 0x1e ? 4 : 0;
    // 0xc0 and 0xc1 could only start overlong two-byte forms, and bytes above 0xf4 lie past the
    // last code point. A sequence cut off by the end of the text counts as invalid too.
    if (length == 0 || first == 0xc0 || first == 0xc1 || first > 0xf4 || i + length > text.size())
        return 0;
    for (std::size_t k = 1; k < length; ++k)
        if ((byte(i + k) & 0xc0) != 0x80)
            return 0;
    // Overlong three-byte forms and UTF-16 surrogates are no characters.
    if (length == 3 && ((first == 0xe0 && byte(i + 1) < 0xa0) || (first == 0xed && byte(i + 1) >= 0xa0)))
        return 0;
    // The same for four bytes: 0xf0 followed by less than 0x90 is overlong, and 0xf4 followed by
    // 0x90 or more lies beyond U+10FFFF.
    if (length == 4 && ((first == 0xf0 && byte(i + 1) < 0x90) || (first == 0xf4 && byte(i + 1) >= 0x90)))
        return 0;
    return length;
}

void write_string(std::string& out, std::string_view text)
{
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const std::size_t length = sequence_length(text, i);
        char escaped[8];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f || length == 0) {
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out.append(text, i, length);
            i += length;
            continue;
        }
        ++i;
    }
    out += '"';
}

} // namespace

Json& Json::push(Json value)
{
    // Throws std::bad_variant_access when this value is not an array; set() does the same for a
    // value that is not an object.
    Array& array = std::get<Array>(value_);
    array.push_back(std::move(value));
    return array.back();
}

Json& Json::set(std::string key, Json value)
{
    Object& object = std::get<Object>(value_);
    // Keys keep the order in which they were set. A key set twice is written twice, since no
    // search is made.
    object.emplace_back(std::move(key), std::move(value));
    return object.back().second;
}

std::string Json::text() const
{
    std::string out;
    write(out, 0);
    return out + '\n';
}

void Json::write(std::string& out, std::size_t depth) const
{
    // Children are indented by two spaces per level and the closing bracket by one level less. The
    // caller has already indented the first line, so write() adds nothing before it and no newline
    // after the value.
    const std::string inner(2 * (depth + 1), ' ');
    const std::string outer(2 * depth, ' ');
    if (std::holds_alternative<std::nullptr_t>(value_)) {
        out += "null";
    } else if (const bool* flag = std::get_if<bool>(&value_)) {
        out += *flag ? "true" : "false";
    } else if (const std::uint64_t* number = std::get_if<std::uint64_t>(&value_)) {
        out += std::to_string(*number);
    } else if (const std::string* text = std::get_if<std::string>(&value_)) {
        write_string(out, *text);
    } else if (const Array* array = std::get_if<Array>(&value_)) {
        if (array->empty()) {
            out += "[]";
            return;
        }
        out += "[\n";
        for (std::size_t i = 0; i < array->size(); ++i) {
            out += inner;
            (*array)[i].write(out, depth + 1);
            out += i + 1 < array->size() ? ",\n" : "\n";
        }
        out += outer + "]";
    } else {
        const Object& object = std::get<Object>(value_);
        if (object.empty()) {
            out += "{}";
            return;
        }
        out += "{\n";
        for (std::size_t i = 0; i < object.size(); ++i) {
            out += inner;
            write_string(out, object[i].first);
            out += ": ";
            object[i].second.write(out, depth + 1);
            out += i + 1 < object.size() ? ",\n" : "\n";
        }
        out += outer + "}";
    }
}

} // namespace zirven
