#include "model/domain/gs1.h"

#include <algorithm>
#include <optional>

namespace velunor::domain {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int two_digits(std::string_view text, std::size_t at) {
  return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

// Six digits after `at` that look like an expiry: month 01-12, day below 32 (00 included).
bool date_digits_at(std::string_view text, std::size_t at) {
  if (at > text.size() || text.size() - at < 6)
    return false;
  if (!std::all_of(text.begin() + at, text.begin() + at + 6, is_digit))
    return false;
  const int month = two_digits(text, at + 2);
  const int day = two_digits(text, at + 4);
  return month >= 1 && month <= 12 && day < 32;
}

} // namespace

std::string keep_scan_chars(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == kGroupSeparator || (b >= 0x20 && b <= 0x7E))
      kept += c;
  }
  return kept;
}

std::string normalise_scan_text(std::string_view input) {
  constexpr char esc = '\x1b';
  // Scanners in keyboard mode send the separator as the key sequence ESC [ 1 9 ~.
  constexpr std::string_view keyed_separator = "\x1b[19~";
  std::string text;
  text.reserve(input.size());
  for (std::size_t i = 0; i < input.size();) {
    if (input.substr(i).starts_with(keyed_separator)) {
      text += kGroupSeparator;
      i += keyed_separator.size();
    } else {
      text += input[i++];
    }
  }
  std::erase(text, '\r');
  std::erase(text, '\n');

  // Any other escape sequence ending in "~" also stands for the separator; an ESC [ that is
  // never closed only loses those two characters, which may bring a further ESC and "[" together.
  // The pairs are handled from the left, one at a time: `out` holds the text before the current
  // position and never ends a pair, so a pair is found where its "[" is read.
  std::string out;
  out.reserve(text.size());
  bool tilde_ahead = true; // false once no "~" is left in the rest of the text
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '[' && !out.empty() && out.back() == esc) {
      out.pop_back();
      const std::size_t tilde = tilde_ahead ? text.find('~', i + 1) : std::string::npos;
      if (tilde != std::string::npos) {
        out += kGroupSeparator; // everything from the ESC up to the "~"
        i = tilde;
      } else {
        tilde_ahead = false; // the pair alone is dropped
      }
      continue;
    }
    out += text[i];
  }
  return keep_scan_chars(out);
}

std::size_t find_field_end(std::string_view text, std::size_t start,
                           std::initializer_list<std::string_view> terminators) {
  const std::size_t n = text.size();
  if (start >= n)
    return n;
  // The last position of a "17" followed by a plausible date, found once for the "10" rule.
  std::optional<std::size_t> last_date;
  auto find_last_date = [&]() -> std::size_t {
    if (!last_date) {
      last_date = std::string::npos;
      for (std::size_t r = n; r-- > 0;) {
        if (text.compare(r, 2, "17") == 0 && date_digits_at(text, r + 2)) {
          last_date = r;
          break;
        }
      }
    }
    return *last_date;
  };
  auto counts = [&](std::string_view term, std::size_t q) {
    const std::size_t after = q + term.size();
    if (term == "17")
      return date_digits_at(text, after);
    if (term == "10") {
      if (n - after < 8)
        return false;
      const std::size_t r = find_last_date();
      return r != std::string::npos && r >= after;
    }
    if (term == "712")
      return n - after >= 6 &&
             std::all_of(text.begin() + after, text.begin() + after + 6, is_digit);
    if (term == "21")
      return true;
    return false;
  };
  for (std::size_t q = start; q < n; ++q) {
    if (text[q] == kGroupSeparator)
      return q;
    // A value is never empty because of the digits it begins with: a batch "21A" or a serial
    // "10..." is data, not the next identifier.
    if (q == start)
      continue;
    for (std::string_view term : terminators) {
      if (text.substr(q).starts_with(term) && counts(term, q))
        return q;
    }
  }
  return n;
}

Expected<std::chrono::year_month_day, std::string> parse_expiry_date(std::string_view six) {
  using namespace std::chrono;
  const std::string invalid = "input contains invalid characters";
  const std::string out_of_range = "input is out of range";
  if (six.size() != 6)
    return unexpected(invalid);
  for (std::size_t field = 0; field < 6; field += 2) {
    if (!is_digit(six[field]) || !is_digit(six[field + 1]))
      return unexpected(invalid);
    if (field == 2) {
      const int m = two_digits(six, 2);
      if (m < 1 || m > 12)
        return unexpected(out_of_range);
    }
  }
  const int yy = two_digits(six, 0);
  const year y{yy < 70 ? 2000 + yy : 1900 + yy};
  const month m{static_cast<unsigned>(two_digits(six, 2))};
  const int dd = two_digits(six, 4);
  const day last = year_month_day_last(y, month_day_last(m)).day();
  // GS1: day 00 stands for the last day of the month.
  if (dd == 0)
    return year_month_day(y, m, last);
  if (static_cast<unsigned>(dd) > static_cast<unsigned>(last))
    return unexpected(out_of_range);
  return year_month_day(y, m, day{static_cast<unsigned>(dd)});
}

} // namespace velunor::domain
