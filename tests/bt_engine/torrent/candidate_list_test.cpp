#include "bt_engine/torrent/candidate_list.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Time = CandidateList::TimePoint;

SocketAddress lab(uint8_t host, uint16_t port = 6881) {
    return SocketAddress::v4(198, 51, 100, host, port);
}

// One step of a table: what happens to the list at `at` seconds, and what
// `next` then gives (0: nothing).
enum class Op : uint8_t { Add, AddLater, Next, Good, Fail, Forget, Ban, Connected };

struct Step {
    int at;
    Op op;
    uint8_t host;
    uint8_t expect = 0;  // for Next; for Connected, 1 when held
};

struct Table {
    const char* name;
    std::vector<Step> steps;
    size_t size_after;
};

TEST(CandidateList, Tables) {
    const std::vector<Table> tables = {
        {"never-tried in arrival order, duplicates merged",
         {{0, Op::Add, 1},
          {0, Op::Add, 2},
          {0, Op::Add, 1},
          {0, Op::Next, 0, 1},
          {0, Op::Next, 0, 2},
          {0, Op::Next, 0, 0}},
         2},
        {"a good one comes back after its delay, ahead of a failed one due earlier",
         {{0, Op::Add, 1},
          {0, Op::Add, 2},
          {0, Op::Next, 0, 1},
          {0, Op::Next, 0, 2},
          {0, Op::Fail, 2},
          {30, Op::Good, 1},
          {59, Op::Next, 0, 0},
          {90, Op::Next, 0, 1},
          {90, Op::Next, 0, 2}},
         2},
        {"never-tried before a good one",
         {{0, Op::Add, 1},
          {0, Op::Next, 0, 1},
          {0, Op::Good, 1},
          {10, Op::Add, 2},
          {40, Op::Next, 0, 2},
          {40, Op::Next, 0, 1}},
         2},
        {"the most recent good first",
         {{0, Op::Add, 1},
          {0, Op::Add, 2},
          {0, Op::Next, 0, 1},
          {0, Op::Next, 0, 2},
          {0, Op::Good, 1},
          {5, Op::Good, 2},
          {100, Op::Next, 0, 2},
          {100, Op::Next, 0, 1}},
         2},
        {"back-off 1 min, then 2 min",
         {{0, Op::Add, 1},
          {0, Op::Next, 0, 1},
          {0, Op::Fail, 1},
          {59, Op::Next, 0, 0},
          {60, Op::Next, 0, 1},
          {60, Op::Fail, 1},
          {179, Op::Next, 0, 0},
          {180, Op::Next, 0, 1}},
         1},
        {"dropped after five failures in a row",
         {{0, Op::Add, 1},
          {0, Op::Next, 0, 1},
          {0, Op::Fail, 1},
          {60, Op::Next, 0, 1},
          {60, Op::Fail, 1},
          {180, Op::Next, 0, 1},
          {180, Op::Fail, 1},
          {420, Op::Next, 0, 1},
          {420, Op::Fail, 1},
          {900, Op::Next, 0, 1},
          {900, Op::Fail, 1},
          {9000, Op::Next, 0, 0}},
         0},
        {"a good session resets the count",
         {{0, Op::Add, 1},
          {0, Op::Next, 0, 1},
          {0, Op::Fail, 1},
          {60, Op::Next, 0, 1},
          {60, Op::Good, 1},
          {100, Op::Next, 0, 1},
          {100, Op::Fail, 1},
          {159, Op::Next, 0, 0},
          {160, Op::Next, 0, 1}},
         1},
        {"handed out once until reported",
         {{0, Op::Add, 1}, {0, Op::Next, 0, 1}, {0, Op::Add, 1}, {0, Op::Next, 0, 0}},
         1},
        {"carried over: due later",
         {{0, Op::AddLater, 1}, {0, Op::Next, 0, 0}, {1, Op::Next, 0, 1}},
         1},
        {"banned refused and dropped, whatever the port",
         {{0, Op::Add, 1},
          {0, Op::Add, 2},
          {0, Op::Ban, 1},
          {0, Op::Add, 1},
          {0, Op::Next, 0, 2},
          {0, Op::Next, 0, 0}},
         1},
        {"connected: not handed out until its session is reported",
         {{0, Op::Connected, 1, 1},
          {0, Op::Next, 0, 0},
          {10, Op::Good, 1},
          {39, Op::Next, 0, 0},
          {40, Op::Next, 0, 1}},
         1},
        {"connected while being tried: left to that attempt",
         {{0, Op::Add, 1}, {0, Op::Next, 0, 1}, {0, Op::Connected, 1, 0}},
         1},
        {"connected and banned: refused",
         {{0, Op::Ban, 1}, {0, Op::Connected, 1, 0}, {0, Op::Next, 0, 0}},
         0},
        {"forgotten",
         {{0, Op::Add, 1}, {0, Op::Next, 0, 1}, {0, Op::Forget, 1}, {0, Op::Next, 0, 0}},
         0},
    };
    const Time start{};
    for (const Table& table : tables) {
        CandidateList list;
        for (const Step& step : table.steps) {
            const Time now = start + std::chrono::seconds(step.at);
            switch (step.op) {
                case Op::Add:
                    list.add(lab(step.host), now);
                    break;
                case Op::AddLater:
                    list.add(lab(step.host), now + 1s);
                    break;
                case Op::Next: {
                    const auto got = list.next(now);
                    const std::optional<SocketAddress> expected =
                        step.expect == 0 ? std::nullopt : std::optional(lab(step.expect));
                    EXPECT_EQ(got, expected) << table.name << " at " << step.at;
                    break;
                }
                case Op::Good:
                    list.succeeded(lab(step.host), now, 30s);
                    break;
                case Op::Fail:
                    list.failed(lab(step.host), now);
                    break;
                case Op::Forget:
                    list.forget(lab(step.host));
                    break;
                case Op::Ban:
                    list.set_banned({lab(step.host).ip_text()});
                    break;
                case Op::Connected:
                    EXPECT_EQ(list.hold_connected(lab(step.host), now), step.expect == 1)
                        << table.name << " at " << step.at;
                    break;
            }
        }
        EXPECT_EQ(list.size(), table.size_after) << table.name;
    }
}

TEST(CandidateList, BackOffDoublesFromAMinute) {
    // The waits after failures 1 to 4 (the fifth drops the address).
    CandidateList list;
    const Time start{};
    list.add(lab(1), start);
    Time now = start;
    for (const auto wait : {1min, 2min, 4min, 8min}) {
        ASSERT_EQ(list.next(now), lab(1));
        list.failed(lab(1), now);
        EXPECT_EQ(list.due_count(now + wait - 1s), 0u);
        EXPECT_EQ(list.due_count(now + wait), 1u);
        now += wait;
    }
}

TEST(CandidateList, HoldsAtMostThreeThousand) {
    CandidateList list;
    const Time now{};
    for (uint32_t i = 0; i < CandidateList::kMaxCandidates + 5; ++i)
        list.add(SocketAddress::v4(198, 51, uint8_t(100 + i / 60000), 1, uint16_t(1 + i % 60000)),
                 now);
    EXPECT_EQ(list.size(), CandidateList::kMaxCandidates);
    EXPECT_EQ(list.due_count(now), CandidateList::kMaxCandidates);
}

}  // namespace
}  // namespace velmora
