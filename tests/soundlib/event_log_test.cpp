// The layer's log of timing events: the newest kept in order, whole, while
// device threads write and a reader copies.
#include "platform/soundlib/event_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using soundlib::Event;
using soundlib::EventKind;
using soundlib::EventLog;

TEST(EventLog, KeepsTheNewestInOrder)
{
    EventLog log;
    Event out[EventLog::kSlots];
    EXPECT_EQ(log.recent(out, EventLog::kSlots), 0u);
    for (int64_t n = 1; n <= 100; ++n) log.record(EventKind::kUnderrun, n, static_cast<uint64_t>(n));
    EXPECT_EQ(log.total(), 100u);
    ASSERT_EQ(log.recent(out, EventLog::kSlots), EventLog::kSlots);
    EXPECT_EQ(out[0].ns, 100 - int64_t{EventLog::kSlots} + 1);
    EXPECT_EQ(out[EventLog::kSlots - 1].ns, 100);
    ASSERT_EQ(log.recent(out, 3), 3u);
    EXPECT_EQ(out[0].ns, 98);
}

// Two writers and a reader at once: every event read is one that was
// written whole (its fields agree), never a mix of two.
TEST(EventLog, AReaderNeverSeesHalfAnEvent)
{
    EventLog log;
    std::atomic<bool> done{false};
    auto writer = [&log](EventKind kind) {
        for (int64_t n = 1; n <= 200000; ++n) log.record(kind, n, static_cast<uint64_t>(n) * 3);
    };
    std::thread a(writer, EventKind::kUnderrun), b(writer, EventKind::kDeviceUnderflow);
    std::thread reader([&] {
        Event out[EventLog::kSlots];
        while (!done.load()) {
            const size_t n = log.recent(out, EventLog::kSlots);
            for (size_t i = 0; i < n; ++i) {
                ASSERT_EQ(out[i].frames, static_cast<uint64_t>(out[i].ns) * 3);
                ASSERT_TRUE(out[i].kind == EventKind::kUnderrun || out[i].kind == EventKind::kDeviceUnderflow);
            }
        }
    });
    a.join();
    b.join();
    done = true;
    reader.join();
    EXPECT_EQ(log.total(), 400000u);
}

} // namespace
