/*
 * Expands printf-style templates and renders quoted texts and durations. formatInto walks the
 * template and hands each placeholder's argument to appendArg, which chooses the form by verb and
 * gets the plain text from valueText. When the caller passes a list, errors named by %w are copied
 * into it on the way, so one pass yields both the message and its causes. No state is kept between
 * calls.
 */
#include "base/format.h"

#include <cstdio>

namespace qor {
namespace {

// Length of the valid UTF-8 sequence at the start of `text`, or 0 when it is not one.
std::size_t utf8SequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // Read without a size check, so `text` must not be empty; quote calls this only while `i` is
  // inside its text.
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  std::uint32_t minimum = 0;
  std::uint32_t codepoint = 0;
  // 0xC0 and 0xC1 are left out because they could only start a two-byte form of a value below
  // 0x80.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, minimum = 0x80, codepoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, minimum = 0x800, codepoint = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, minimum = 0x10000, codepoint = lead & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which reads `length` bytes; a sequence cut off by the end of the
  // text counts as invalid.
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    codepoint = (codepoint << 6) | (byte(i) & 0x3F);
  }
  const bool surrogate = codepoint >= 0xD800 && codepoint <= 0xDFFF;
  // Well-formed bytes can still decode to a forbidden value: E0 80 80 gives 0, below the
  // three-byte minimum; ED A0 80 gives the surrogate 0xD800; F4 90 80 80 gives 0x110000.
  if (codepoint < minimum || codepoint > 0x10FFFF || surrogate) return 0;
  return length;
}

void appendHexByte(std::string& out, unsigned char value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[value >> 4];
  out += kDigits[value & 0x0F];
}

std::string valueText(const FormatArg& arg) {
  return std::visit(
      [](const auto& value) -> std::string {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          return std::string(value);
        } else if constexpr (std::is_same_v<T, const Error*>) {
          // The argument holds only the error's address, so the error must still be alive here.
          return value->message();
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          return formatDuration(value);
        } else {
          return std::to_string(value);
        }
      },
      arg.value());
}

// Appends the text of `arg` for `verb`. Errors named by %w are added to `wrapped`.
void appendArg(std::string& out, char verb, const FormatArg& arg, std::vector<Error>* wrapped) {
  const auto* err = std::get_if<const Error*>(&arg.value());
  switch (verb) {
    case 'q':
      out += quote(valueText(arg));
      return;
    case 'w':
      // An argument that is not an error, or a call without a list as from format(), still prints
      // its text but records no cause.
      if (err && wrapped) wrapped->push_back(**err);
      out += valueText(arg);
      return;
    case 'd':
      if (std::holds_alternative<std::int64_t>(arg.value()) ||
          std::holds_alternative<std::uint64_t>(arg.value())) {
        out += valueText(arg);
      } else {
        // A mismatch stays visible in the output instead of failing: the text abc under %d prints
        // %!d(abc).
        out += "%!d(" + valueText(arg) + ")";
      }
      return;
    default:  // 's' and 'v'
      out += valueText(arg);
      return;
  }
}

// Appends `value` (less than 10^digits) as a decimal fraction without trailing zeros.
void appendFraction(std::string& out, std::uint64_t value, int digits) {
  // The fixed width keeps leading zeros: 50 with 3 digits becomes "050", is trimmed to "05" and
  // appended as ".05". A value of zero appends nothing, not even the point.
  std::string fraction(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i) {
    fraction[static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (!fraction.empty()) out += "." + fraction;
}

}  // namespace

namespace detail {

std::string formatInto(std::string_view format, const std::vector<FormatArg>& args,
                       std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    // A percent sign at the very end has no verb and is copied as it is; this test also keeps the
    // ++i below in range.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    const char verb = format[++i];
    if (verb == '%') {
      out += '%';
    } else if (next < args.size()) {
      // Every verb except %% uses up one argument, even an unknown one, which prints like %v.
      appendArg(out, verb, args[next++], wrapped);
    } else {
      out += "%!";
      out += verb;
      out += "(MISSING)";
    }
  }
  return out;
}

}  // namespace detail

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    // Where char is signed, bytes from 0x80 up would be negative and miss the test below without
    // this cast.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t length = utf8SequenceLength(text.substr(i));
      if (length == 0) {
        // Only the one bad byte is escaped and decoding resumes at the next, so valid text after
        // it survives: FF 41 becomes \xffA.
        appendHexByte(out, c);
        ++i;
      } else {
        out.append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          appendHexByte(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string formatDuration(std::chrono::nanoseconds duration) {
  std::int64_t signedNanos = duration.count();
  if (signedNanos == 0) return "0s";
  std::string out;
  // Work on the magnitude; the minimum value's magnitude still fits in uint64.
  std::uint64_t nanos = static_cast<std::uint64_t>(signedNanos);
  if (signedNanos < 0) {
    out += '-';
    // Negating in unsigned arithmetic cannot overflow: -1 is all ones, and its complement plus one
    // is 1.
    nanos = ~nanos + 1;
  }
  if (nanos < 1'000'000'000) {
    // Below one second: the largest unit that keeps a leading digit.
    const char* unit = "ns";
    std::uint64_t scale = 1;
    int digits = 0;
    if (nanos >= 1'000'000) {
      unit = "ms", scale = 1'000'000, digits = 6;
    } else if (nanos >= 1'000) {
      unit = "\u00b5s", scale = 1'000, digits = 3;
    }
    // For 1,500,000 ns the quotient is 1 and the remainder 500,000 over 6 digits, which gives
    // "1.5ms".
    out += std::to_string(nanos / scale);
    appendFraction(out, nanos % scale, digits);
    return out + unit;
  }
  const std::uint64_t totalSeconds = nanos / 1'000'000'000;
  const std::uint64_t hours = totalSeconds / 3600;
  const std::uint64_t minutes = totalSeconds / 60 % 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Minutes appear whenever hours do, even as zero, so 3600 seconds read "1h0m0s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += std::to_string(totalSeconds % 60);
  appendFraction(out, nanos % 1'000'000'000, 9);
  return out + "s";
}

}  // namespace qor
