// The arrows between the relay's parts, read from the sources' #include lines: a module (a
// header and its .cpp, e.g. net/websocket) never reaches itself again through what it includes,
// and each folder includes only the folders below it. A new include that breaks either fails
// here with the path it took, before the circle grows a second function.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kSourceRoot = fs::path(TEST_DATA_DIR) / ".." / "src";

// "net/websocket" for src/net/websocket.cpp and src/net/websocket.h.
std::string module_of(const fs::path &file) {
    fs::path relative = fs::relative(file, kSourceRoot);
    relative.replace_extension();
    return relative.generic_string();
}

std::string folder_of(const std::string &module) { return module.substr(0, module.find('/')); }

// Module -> the modules its files include (only includes of our own headers under src/).
std::map<std::string, std::set<std::string>> read_include_graph() {
    std::map<std::string, std::set<std::string>> graph;
    const std::regex include_line(R"(^\s*#\s*include\s*"([^"]+)\.h")");
    for (const auto &entry : fs::recursive_directory_iterator(kSourceRoot)) {
        if (!entry.is_regular_file()) continue;
        const std::string extension = entry.path().extension().string();
        if (extension != ".cpp" && extension != ".h") continue;
        const std::string module = module_of(entry.path());
        graph[module];
        std::ifstream in(entry.path());
        std::string line;
        std::smatch match;
        while (std::getline(in, line)) {
            if (!std::regex_search(line, match, include_line)) continue;
            std::string target = match[1].str();
            // A header beside the file ("admin.h" in src/admin) is named without its folder.
            if (!fs::exists(kSourceRoot / (target + ".h"))) {
                fs::path beside = entry.path().parent_path() / (target + ".h");
                if (!fs::exists(beside)) continue; // the core library's, or a system header
                target = module_of(beside);
            }
            if (target != module) graph[module].insert(target);
        }
    }
    return graph;
}

// One cycle through start, as "a -> b -> a", or "" when there is none.
std::string cycle_through(const std::map<std::string, std::set<std::string>> &graph, const std::string &start) {
    std::vector<std::string> path{start};
    std::set<std::string> seen;
    std::function<bool(const std::string &)> walk = [&](const std::string &at) {
        auto found = graph.find(at);
        if (found == graph.end()) return false;
        for (const std::string &next : found->second) {
            if (next == start) {
                path.push_back(next);
                return true;
            }
            if (!seen.insert(next).second) continue;
            path.push_back(next);
            if (walk(next)) return true;
            path.pop_back();
        }
        return false;
    };
    if (!walk(start)) return "";
    std::string text;
    for (const std::string &step : path) text += (text.empty() ? "" : " -> ") + step;
    return text;
}

TEST(Layering, NoModuleReachesItselfThroughItsIncludes) {
    const auto graph = read_include_graph();
    ASSERT_GT(graph.size(), 20u) << "no sources under " << kSourceRoot;
    std::set<std::string> reported;
    for (const auto &[module, _] : graph) {
        std::string cycle = cycle_through(graph, module);
        if (cycle.empty()) continue;
        // Each circle once, named from its first member.
        std::set<std::string> members;
        for (size_t at = 0, next; at < cycle.size(); at = next + 4) {
            next = cycle.find(" -> ", at);
            if (next == std::string::npos) next = cycle.size();
            members.insert(cycle.substr(at, next - at));
        }
        if (reported.insert(*members.begin()).second) ADD_FAILURE() << "include circle: " << cycle;
    }
}

// Which folders each folder may include besides itself. The ground floor first; app (main and
// the configuration) is the roof, and the two tools sit beside it.
const std::map<std::string, std::set<std::string>> kMayInclude = {
    {"base", {}},
    {"nostr", {"base"}},
    {"store", {"base", "nostr"}},
    {"sync", {"base", "nostr", "store"}},
    {"relay", {"base", "nostr", "store", "sync", "net"}},
    {"net", {"base", "nostr", "store", "sync", "relay"}},
    {"keys", {"base", "nostr", "store", "sync", "app"}},
    // The admin tool judges events by the relay's own rules (admission, auth, budget, members,
    // moderation lists, the relay's key) so that an import refuses what the relay would.
    {"admin", {"base", "nostr", "store", "sync", "relay", "app"}},
    {"app", {"base", "nostr", "store", "sync", "relay", "net"}},
};

TEST(Layering, EachFolderIncludesOnlyTheFoldersBelowIt) {
    for (const auto &[module, targets] : read_include_graph()) {
        const std::string folder = folder_of(module);
        auto allowed = kMayInclude.find(folder);
        ASSERT_NE(allowed, kMayInclude.end()) << "a folder the layering does not know: " << folder;
        for (const std::string &target : targets) {
            const std::string to = folder_of(target);
            if (to != folder && !allowed->second.count(to))
                ADD_FAILURE() << module << " includes " << target << " (" << folder << " may not include " << to << ")";
        }
    }
}

} // namespace
