/*
 * Checks that local_time_text turns Unix seconds into date and time text in the process time zone.
 * The fixed-instant tests hold a ScopedTimeZone, which changes TZ for the whole process until the
 * scope ends; the current time is checked for shape only.
 */
#include "common/local_time.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace velmora {
namespace {

// Sets TZ for one test and puts the previous value back.
class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const char* zone) {
        // Copied into a string because the setenv below may invalidate the pointer from getenv.
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", zone, 1);
        // Makes the C library reread TZ; localtime_r need not do so by itself.
        tzset();
    }
    ~ScopedTimeZone() {
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    std::optional<std::string> old_;
};

TEST(LocalTime, FormatsFixedInstantsInUtc) {
    ScopedTimeZone zone("UTC");
    EXPECT_EQ(local_time_text(0), "1970-01-01 00:00:00");
    EXPECT_EQ(local_time_text(1700000000), "2023-11-14 22:13:20");
    EXPECT_EQ(local_time_text(951782400), "2000-02-29 00:00:00");
}

TEST(LocalTime, UsesTheLocalZone) {
    ScopedTimeZone zone("JST-9");  // POSIX form: nine hours east of UTC, no tz database needed
    EXPECT_EQ(local_time_text(0), "1970-01-01 09:00:00");
    // 22:13:20 UTC plus nine hours passes midnight, so the date moves too.
    EXPECT_EQ(local_time_text(1700000000), "2023-11-15 07:13:20");
}

TEST(LocalTime, NowHasTheShape) {
    const std::string now = local_time_now_text();
    ASSERT_EQ(now.size(), 19u) << now;
    for (size_t i = 0; i < now.size(); ++i) {
        // '9' stands for any digit here, the other characters for themselves.
        const char expected = i == 4 || i == 7     ? '-'
                              : i == 10            ? ' '
                              : i == 13 || i == 16 ? ':'
                                                   : '9';
        if (expected == '9') {
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(now[i]))) << now;
        } else {
            EXPECT_EQ(now[i], expected) << now;
        }
    }
}

}  // namespace
}  // namespace velmora
