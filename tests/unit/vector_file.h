// Reading the published vector files under tests/vectors/ in the tests.
#pragma once
#include <cJSON.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/handles.h"

/** Parses tests/vectors/<name>. Returns null when the file is missing or not JSON. */
inline JsonPtr load_vector_file(const std::string &name) {
    std::ifstream in(std::string(TEST_DATA_DIR) + "/vectors/" + name, std::ios::binary);
    if (!in) return nullptr;
    std::ostringstream text;
    text << in.rdbuf();
    return JsonPtr(cJSON_Parse(text.str().c_str()));
}

/** The string member name of obj, or "" when there is none. */
inline std::string json_string(const cJSON *obj, const char *name) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, name);
    return cJSON_IsString(item) ? item->valuestring : "";
}

/** Lowercase hex of a byte range, written independently of the library's encoder. */
inline std::string to_hex(const unsigned char *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}
