/*
 * Supplies the one wall clock and its text forms. utc_now reads the system clock unless
 * set_fixed_now has installed an instant, and now_iso and epoch_seconds go through it, so a fixed
 * clock shows in every stamp.
 */
#include "quorix/support/clock.h"

#include <atomic>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

namespace quorix::support {

namespace {

std::mutex fixed_mutex;
std::optional<TimePoint> fixed_instant;
// Lets utc_now skip the mutex while nothing is fixed; it is stored after fixed_instant under the
// lock, and its release store pairs with utc_now's acquire load.
std::atomic<bool> has_fixed{false};

std::tm utc_fields(TimePoint instant)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(
        std::chrono::floor<std::chrono::seconds>(instant));
    std::tm fields{};
    // The seconds are floored first, so an instant before the epoch with a fraction falls in the
    // second that contains it; gmtime_r gives the fields in UTC whatever the local zone.
    gmtime_r(&seconds, &fields);
    return fields;
}

}  // namespace

TimePoint utc_now()
{
    if (has_fixed.load(std::memory_order_acquire)) {
        std::lock_guard lock(fixed_mutex);
        // Checked again under the lock: the clock may have been released between the flag's load
        // and the lock, and then the real clock answers.
        if (fixed_instant) return *fixed_instant;
    }
    return std::chrono::system_clock::now();
}

void set_fixed_now(std::optional<TimePoint> instant)
{
    std::lock_guard lock(fixed_mutex);
    fixed_instant = instant;
    has_fixed.store(instant.has_value(), std::memory_order_release);
}

std::string iso_utc(TimePoint instant)
{
    const auto floored = std::chrono::floor<std::chrono::seconds>(instant);
    // Always zero or more, since floored is never after instant; anything below a microsecond is
    // dropped.
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(instant - floored).count();
    const auto day = std::chrono::floor<std::chrono::days>(floored);
    const std::chrono::year_month_day date{day};
    const int year = static_cast<int>(date.year());
    // The fast path writes exactly four digits of a non-negative year, so other years go through
    // the general formatter.
    if (year < 0 || year > 9999) {
        const std::tm f = utc_fields(instant);
        std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", f.tm_year + 1900,
                                       f.tm_mon + 1, f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec);
        if (micros != 0) text += fmt::format(".{:06}", micros);
        text += "+00:00";
        return text;
    }
    // Written digit by digit: the blackboard stamps every change, several times a request.
    const auto seconds_of_day = (floored - day).count();
    // The longest text is 32 characters: 19 for date and time, 7 for the fraction and 6 for the
    // offset.
    char text[40];
    char* p = text;
    // Writes the last `digits` decimal digits of value right to left, padded with zeros: put(7, 2)
    // writes "07".
    const auto put = [&p](long long value, int digits) {
        for (int i = digits - 1; i >= 0; --i) {
            p[i] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
        p += digits;
    };
    put(year, 4);
    *p++ = '-';
    put(static_cast<unsigned>(date.month()), 2);
    *p++ = '-';
    put(static_cast<unsigned>(date.day()), 2);
    *p++ = 'T';
    put(seconds_of_day / 3600, 2);
    *p++ = ':';
    put(seconds_of_day / 60 % 60, 2);
    *p++ = ':';
    put(seconds_of_day % 60, 2);
    if (micros != 0) {
        *p++ = '.';
        put(micros, 6);
    }
    for (const char c : {'+', '0', '0', ':', '0', '0'}) *p++ = c;
    return std::string(text, p);
}

std::string now_iso()
{
    return iso_utc(utc_now());
}

std::string format_utc(TimePoint instant, const char* pattern)
{
    const std::tm fields = utc_fields(instant);
    char buffer[256];
    // strftime returns 0 when the text does not fit in 256 bytes, and the result is then empty.
    const std::size_t length = std::strftime(buffer, sizeof buffer, pattern, &fields);
    return std::string(buffer, length);
}

double epoch_seconds()
{
    const auto since = utc_now().time_since_epoch();
    return std::chrono::duration<double>(since).count();
}

TimePoint make_utc(int year, int month, int day, int hour, int minute, int second, int microsecond)
{
    const std::chrono::sys_days date = std::chrono::year_month_day{
        std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
        std::chrono::day{static_cast<unsigned>(day)}};
    // The time fields are added as durations without checks, so hour 25 lands at 01:00 on the next
    // day.
    return TimePoint{date} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
           std::chrono::seconds{second} + std::chrono::microseconds{microsecond};
}

}  // namespace quorix::support
