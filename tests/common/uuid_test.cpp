/*
 * Checks new_uuid_v4 for form and uniqueness. is_v4_text validates the layout of single ids, and
 * the other tests collect ids in a set, which drops duplicates, so a size below the number of
 * calls means a repeat.
 */
#include "common/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velmora {
namespace {

// 8-4-4-4-12 lower-case hex, version nibble 4, RFC 4122 variant (8, 9, a, b).
bool is_v4_text(const std::string& id) {
    if (id.size() != 36) return false;
    for (size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    // Index 14 opens the third group and holds the version. Index 19 opens the fourth, where the
    // leading variant bits 10 leave only 8, 9, a or b.
    return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST(Uuid, HasVersionFourShape) {
    for (int i = 0; i < 200; ++i) {
        const std::string id = new_uuid_v4();
        ASSERT_TRUE(is_v4_text(id)) << id;
    }
}

TEST(Uuid, CallsDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) seen.insert(new_uuid_v4());
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(Uuid, DistinctAcrossThreads) {
    std::vector<std::vector<std::string>> made(4);
    std::vector<std::thread> threads;
    threads.reserve(made.size());
    for (auto& list : made) {
        // Each thread appends only to its own list, so no lock is needed; the lists are read after
        // the joins.
        threads.emplace_back([&list] {
            for (int i = 0; i < 250; ++i) list.push_back(new_uuid_v4());
        });
    }
    for (auto& t : threads) t.join();
    std::set<std::string> seen;
    for (const auto& list : made) seen.insert(list.begin(), list.end());
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace velmora
