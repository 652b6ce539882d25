#include "store/postgresql/pg_query.h"

#include <algorithm>
#include <cstdlib>

#include <cJSON.h>

#include "base/handles.h"
#include "store/access_sql.h"

namespace {

struct Builder {
    explicit Builder(PgStatement &s) : statement(s) {}
    PgStatement &statement;
    std::string where;
    std::string from = " FROM event";
    std::string terms; // the search terms' parameter, when the filter searches

    std::string param(std::string_view value, const char *cast) {
        statement.add(value);
        return "$" + std::to_string(statement.values.size()) + "::" + cast;
    }
    void add(const std::string &condition) {
        where += where.empty() ? " WHERE " : " AND ";
        where += condition;
    }
};

void append_conditions(const Filter &filter, int64_t now, Builder &b) {
    // Every term must be one of the event's words (the GIN index finds them); the join gives
    // the words to rank by. event_search's columns are named apart from event's, so the other
    // conditions' bare names stay event's.
    if (!filter.search.empty()) {
        b.from = " FROM event JOIN event_search ON event_id = id";
        b.terms = b.param(pg_array(filter.search), "text[]");
        b.add("words @> " + b.terms);
    }
    if (!filter.ids.empty()) b.add("id = ANY (" + b.param(pg_array(filter.ids), "text[]") + ")");
    if (!filter.authors.empty()) b.add("pubkey = ANY (" + b.param(pg_array(filter.authors), "text[]") + ")");
    if (!filter.kinds.empty()) b.add("kind = ANY (" + b.param(pg_array(filter.kinds), "int[]") + ")");
    for (const TagCondition &tag : filter.tags) {
        // IN (subquery) rather than a join, so an event with several matching tags comes once.
        std::string name = b.param(tag.name, "text");
        b.add("id IN (SELECT id FROM tag WHERE name = " + name + " AND value = ANY (" +
              b.param(pg_array(tag.values), "text[]") + "))");
    }
    if (filter.has_since) b.add("created_at >= " + b.param(std::to_string(filter.since), "int8"));
    if (filter.has_until) b.add("created_at <= " + b.param(std::to_string(filter.until), "int8"));
    // Private kinds only to their readers: their author, or a pubkey their `p` tags name.
    if (filter.access) {
        const AccessSql sql{
            "kind", "pubkey", "id",
            [&](const std::vector<int64_t> &kinds) { return "<> ALL (" + b.param(pg_array(kinds), "int[]") + ")"; },
            [&](const std::vector<std::string> &pubkeys) { return "= ANY (" + b.param(pg_array(pubkeys), "text[]") + ")"; },
            [&](std::string_view text) { return b.param(text, "text"); }};
        if (std::string condition = private_kinds_condition(filter, sql); !condition.empty()) b.add(condition);
    }
    // Expired events stay hidden between the purges that delete them.
    b.add("(expires_at IS NULL OR expires_at > " + b.param(std::to_string(now), "int8") + ")");
}

} // namespace

PgStatement pg_filter_statement(const Filter &filter, int64_t now) {
    PgStatement statement;
    Builder b(statement);
    append_conditions(filter, now, b);
    std::string limit = b.param(std::to_string(filter.limit), "int8");
    // Relevance: the share of the event's words that are terms (BM25's length normalisation,
    // without its weighing of rare terms, which would need counts over the whole index).
    // array_positions counts a term's places in one pass in C, several times cheaper than
    // unnesting the words per matched event.
    std::string order = "created_at DESC, id";
    if (!b.terms.empty()) {
        std::string hits;
        for (size_t i = 1; i <= filter.search.size(); i++) {
            if (!hits.empty()) hits += " + ";
            hits += "cardinality(array_positions(words, (" + b.terms + ")[" + std::to_string(i) + "]))";
        }
        order = "(" + hits + ")::float8 / cardinality(words) DESC, id";
    }
    statement.sql = std::string("SELECT ") + kPgEventColumns + ", xid::text" + b.from + b.where + " ORDER BY " + order +
                    " LIMIT " + limit;
    return statement;
}

PgStatement pg_keys_statement(const Filter &filter, int64_t now, size_t max_keys) {
    PgStatement statement;
    Builder b(statement);
    append_conditions(filter, now, b);
    std::string limit = b.param(std::to_string(max_keys + 1), "int8");
    statement.sql = "SELECT created_at, id, xid::text" + b.from + b.where + " ORDER BY created_at, id LIMIT " + limit;
    return statement;
}

PgStatement pg_count_statement(std::span<const Filter> filters, int64_t now) {
    PgStatement statement;
    std::vector<std::string> selects;
    for (const Filter &filter : filters) {
        if (filter.matches_nothing) continue;
        Builder b(statement);
        append_conditions(filter, now, b);
        selects.push_back("SELECT id" + b.from + b.where);
    }
    if (selects.empty()) return statement;
    if (selects.size() == 1) {
        statement.sql = "SELECT count(*)" + selects[0].substr(std::string("SELECT id").size());
        return statement;
    }
    // UNION counts an event that several filters match once.
    std::string sql = "SELECT count(*) FROM (";
    for (size_t i = 0; i < selects.size(); i++) {
        if (i) sql += " UNION ";
        sql += selects[i];
    }
    statement.sql = sql + ") AS matched";
    return statement;
}

std::string pg_tags_text(const EventRecord &event) {
    std::string out;
    append_tags(out, event.tags, append_json_string);
    return out;
}

bool pg_event_from_row(const PGresult *result, int row, int first, EventRecord &out) {
    auto text = [&](int column) {
        return std::string(PQgetvalue(result, row, first + column),
                           static_cast<size_t>(PQgetlength(result, row, first + column)));
    };
    out = EventRecord{};
    out.id = text(0);
    out.pubkey = text(1);
    out.created_at = std::strtoll(PQgetvalue(result, row, first + 2), nullptr, 10);
    out.kind = std::strtoll(PQgetvalue(result, row, first + 3), nullptr, 10);
    out.content = text(4);
    out.sig = text(5);
    // The relay refuses text holding U+0000, so cJSON reads every stored string whole.
    JsonPtr tags(cJSON_Parse(PQgetvalue(result, row, first + 6)));
    if (!cJSON_IsArray(tags.get())) return false;
    const cJSON *tag = nullptr;
    cJSON_ArrayForEach(tag, tags.get()) {
        if (!cJSON_IsArray(tag)) return false;
        std::vector<std::string> &elements = out.tags.emplace_back();
        const cJSON *element = nullptr;
        cJSON_ArrayForEach(element, tag) {
            if (!cJSON_IsString(element)) return false;
            elements.emplace_back(element->valuestring);
        }
    }
    fill_event_facts(out);
    return true;
}
