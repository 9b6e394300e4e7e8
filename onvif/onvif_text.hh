// Texts of the ONVIF form: exact decimals of fixed-point values, xs:dateTime of a frame time,
// and the number syntax of xs:float and xs:integer, all independent of the process's locale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace libscene::detail {

// Room for any text written below, NUL included.
inline constexpr size_t kOnvifTextSize = 96;

// Writes the exact decimal text of value / 2^frac_bits (frac_bits 0 to 63) and a NUL, and returns
// the length. A fixed-point value has a finite decimal expansion, so nothing is rounded: the text
// holds as many places as the value needs ("1.5", "-0.000030517578125", "3").
size_t write_exact(char *text, int64_t value, uint32_t frac_bits) noexcept;

// Writes the shortest decimal text that reads back as exactly this double.
size_t write_double(char *text, double value) noexcept;

// Writes the shortest decimal text that reads back as exactly this float.
size_t write_float(char *text, float value) noexcept;

// Writes milliseconds since 1970-01-01T00:00:00Z as an xs:dateTime in UTC with milliseconds,
// "2026-12-25T04:43:09.123Z" (years beyond 9999 take more digits).
size_t write_utc_time(char *text, uint64_t milliseconds) noexcept;

// Reads an xs:dateTime with any number of fraction digits (cut to milliseconds) and a zone of
// "Z", "+hh:mm" or "-hh:mm" (none is taken as UTC) into milliseconds since 1970. Empty for a
// text of another form, an impossible date or time, or a time before 1970 or beyond 64 bits.
std::optional<uint64_t> read_utc_time(const char *text) noexcept;

// An xs:float or xs:double text (white space around it allowed) as a finite double; empty for
// anything else, INF and NaN included.
std::optional<double> read_number(const char *text) noexcept;

// read_number's texts read as the nearest float (not through a double, which could round a
// text halfway between two floats the other way); empty for anything else or beyond a float.
std::optional<float> read_float(const char *text) noexcept;

// An xs:integer text within the signed 32-bit range; empty otherwise.
std::optional<int32_t> read_integer(const char *text) noexcept;

}  // namespace libscene::detail
