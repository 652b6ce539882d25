/*
 * Builds the SQL text that hides private kinds from non-readers, narrowing the kinds to those the
 * filter can reach and leaving the dialect to the caller's callbacks.
 */
#include "store/access_sql.h"

#include <algorithm>

std::string private_kinds_condition(const Filter &filter, const AccessSql &sql) {
    if (!filter.access) return {};
    const ReadAccess &access = *filter.access;
    std::vector<int64_t> private_kinds;
    // An empty filter.kinds reaches every private kind; otherwise the list must be sorted
    // ascending for binary_search to find matches.
    for (int64_t kind : access.private_kinds)
        if (filter.kinds.empty() || std::binary_search(filter.kinds.begin(), filter.kinds.end(), kind))
            private_kinds.push_back(kind);
    if (private_kinds.empty()) return {};
    // One call a statement: each binds its values, and the operands of + are not sequenced.
    std::string condition = "(";
    condition += sql.kind;
    condition += " " + sql.none_of(private_kinds);
    // Without readers the kind test stands alone, hiding those kinds entirely.
    if (!access.readers.empty()) {
        condition += " OR ";
        condition += sql.pubkey;
        condition += " " + sql.one_of(access.readers);
        condition += " OR ";
        condition += sql.id;
        condition += " IN (SELECT ";
        condition += sql.tag_owner;
        condition += " FROM tag WHERE name = " + sql.text("p");
        condition += " AND value " + sql.one_of(access.readers) + ")";
    }
    return condition + ")";
}
