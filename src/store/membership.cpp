/*
 * Checks the text of roles and invite codes by form alone, without looking at any stored record.
 * The role checks stop at the first fault and return its message, or an empty string when the
 * value passes. The id is judged apart from the other fields, so a whole Role needs both checks.
 */
#include "store/membership.h"

#include <charconv>

namespace {

// The end check turns down trailing text, so "12x" fails, and overflow sets ec. Leading zeros
// pass: "007" counts as 7.
bool whole_number(std::string_view text, int64_t low, int64_t high) {
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && value >= low && value <= high;
}

bool has_control(std::string_view text, bool newlines) {
    // As unsigned, UTF-8 bytes from 0x80 up do not turn negative and fall below 0x20.
    for (unsigned char c : text)
        if ((c < 0x20 && !(newlines && c == '\n')) || c == 0x7f) return true;
    return false;
}

} // namespace

std::string role_id_refusal(std::string_view id) {
    if (id.empty()) return "invalid: a role id may not be empty";
    if (id.size() > 64) return "invalid: a role id has at most 64 characters";
    for (unsigned char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '.';
        if (!ok) return "invalid: a role id holds letters, digits, '-', '_' and '.' only";
    }
    return {};
}

std::string role_fields_refusal(const Role &role) {
    if (role.label.size() > 256 || has_control(role.label, false))
        return "invalid: a role's label has at most 256 bytes and no control characters";
    if (role.description.size() > 4096 || has_control(role.description, true))
        return "invalid: a role's description has at most 4096 bytes and no control characters";
    // Empty means unset and must skip whole_number, which fails on it.
    if (!role.color.empty() && !whole_number(role.color, 0, 360)) return "invalid: a role's color is a hue from 0 to 360";
    if (!role.order.empty() && !whole_number(role.order, -1000000000, 1000000000))
        return "invalid: a role's order is a whole number";
    return {};
}

bool invite_code_valid(std::string_view code) {
    if (code.size() < 8 || code.size() > 64) return false;
    for (unsigned char c : code)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}
