#pragma once
// One wall clock for every record's timestamp, which tests can fix to a known instant.

#include <chrono>
#include <optional>
#include <string>

namespace quorix::support {

using TimePoint = std::chrono::system_clock::time_point;

// The current UTC time, or the fixed instant while one is set.
TimePoint utc_now();

// Fixes the clock (tests only); std::nullopt lets it run again.
void set_fixed_now(std::optional<TimePoint> instant);

// ISO-8601 UTC text: "2026-12-14T05:47:01.123456+00:00", the fraction left out when it is zero.
std::string iso_utc(TimePoint instant);

// iso_utc(utc_now()).
std::string now_iso();

// strftime-style text of a UTC instant, e.g. format_utc(t, "%Y%m%dT%H%M%SZ").
std::string format_utc(TimePoint instant, const char* pattern);

// Seconds since the epoch as a floating-point number, from the same clock.
double epoch_seconds();

// Builds an instant from UTC calendar fields (tests and parsers).
TimePoint make_utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                   int microsecond = 0);

// RAII: fixes the clock for the lifetime of the object.
class FixedClock {
public:
    explicit FixedClock(TimePoint instant) { set_fixed_now(instant); }
    ~FixedClock() { set_fixed_now(std::nullopt); }
    FixedClock(const FixedClock&) = delete;
    FixedClock& operator=(const FixedClock&) = delete;
};

}  // namespace quorix::support
