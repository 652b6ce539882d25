// The SQL condition that keeps private kinds to their readers (ReadAccess in nostr/filter.h),
// written once for both stores. Each store speaks its own dialect (placeholders, array or list
// parameters, index hints on the columns), so it passes its spelling of a list test and of the
// columns; the condition itself, and which private kinds a filter can reach, live here.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/filter.h"

struct AccessSql {
    std::string_view kind, pubkey, id; // the columns as the statement names them ("+kind", "event.id")
    // The test that a column is none of kinds / one of pubkeys ("NOT IN (?,?)", "= ANY ($3::text[])"),
    // binding the values as the statement's next ones.
    std::function<std::string(const std::vector<int64_t> &kinds)> none_of;
    std::function<std::string(const std::vector<std::string> &pubkeys)> one_of;
    // A text constant: a placeholder with the value bound next, or a literal.
    std::function<std::string(std::string_view text)> text;
    // What names a tag row's event, in a select from the tag rows whose result `id` is tested
    // against: the tag's `id` column where tag rows hold their event's id.
    std::string_view tag_owner = "id";
};

/** The condition (in parentheses) under which an event of the private kinds that filter can match
 *  is visible to filter.access's readers: not of those kinds, or by one of the readers, or with a
 *  `p` tag naming one. "" when it hides nothing: no access, or none of its private kinds among
 *  filter's kinds. The parts of sql are called in the order their placeholders appear in the
 *  condition. Any thread. */
std::string private_kinds_condition(const Filter &filter, const AccessSql &sql);
