/*
 * Formats a system-clock instant as UTC RFC 3339 text: it splits the instant into a calendar day
 * and the nanoseconds within it, then picks the shortest fraction width that loses no digit.
 */
#include "platform/macos/time_text.h"

#include <fmt/format.h>

namespace orvanite::platform::macos {

std::string rfc3339_utc(std::chrono::system_clock::time_point instant) {
  using namespace std::chrono;
  auto ns_total = duration_cast<nanoseconds>(instant.time_since_epoch());
  // floor rather than truncation, so an instant before 1970 lands on the earlier day and the
  // in-day remainder stays non-negative.
  auto day_start = floor<days>(ns_total);
  year_month_day ymd{sys_days{day_start}};
  auto in_day = ns_total - day_start;
  auto secs = duration_cast<seconds>(in_day);
  auto nanos = (in_day - secs).count();
  hh_mm_ss<seconds> hms{secs};

  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (nanos != 0) {
    // E.g. 250000000 ns gives .250, while 1500000 ns is not a whole millisecond but is whole
    // microseconds, so it gives .001500.
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += "+00:00";
  return out;
}

std::string now_rfc3339() { return rfc3339_utc(std::chrono::system_clock::now()); }

}  // namespace orvanite::platform::macos
