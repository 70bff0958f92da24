// The trace messages' own wide formatter, the same on both builds: it writes a message into a buffer and measures it
// in the same pass, so that a buffer that was large enough takes one pass and one that was not learns the exact
// size it needs; it never reads an argument its conversions do not take.
//
// Conversions: "%s" a UTF-16 string (const OLECHAR*), "%S" an 8-bit string in the system code page (const char*),
// "%c" one UTF-16 code unit (int), "%d" "%i" "%u" "%x" "%X" a 32-bit integer, "%%" a percent sign. A length mark
// "l" is accepted and changes nothing for the integers ("%ls" and "%lc" are wide), "h" makes a string 8-bit.
// Flags '-' (left-justify) and '0' (zero-pad numbers) and a decimal width (at most kMaxFormatWidth) may precede
// the conversion. A null string prints as "(null)". Anything else after '%' is written as it stands, and takes no
// argument.
#pragma once

#include "platform/Platform.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace Trace {

constexpr size_t kMaxFormatWidth = 4096;

// Number of characters the text has, without the terminating zero. The va_list is copied, not consumed.
size_t FormatLength(const OLECHAR* format, va_list args);

// Writes the text into buffer, at most capacity - 1 characters and always a terminating zero (when capacity > 0).
// Returns the characters written, zero excluded. The va_list is copied, not consumed.
size_t FormatTextV(OLECHAR* buffer, size_t capacity, const OLECHAR* format, va_list args);

// Writes as FormatTextV does, and returns the length of the whole text as FormatLength counts it, whether it fit or
// not: a result below capacity means the buffer holds all of it. The va_list is copied, not consumed.
size_t FormatInto(OLECHAR* buffer, size_t capacity, const OLECHAR* format, va_list args);

// Same as FormatTextV, with arguments of variable number.
size_t FormatText(OLECHAR* buffer, size_t capacity, const OLECHAR* format, ...);

// One argument of a fixed argument set, so that the formatter can be driven without a va_list (fuzzing).
struct CFormatArg {
    enum Kind { kInt, kWide, kNarrow };
    Kind kind;
    int32_t number;
    const OLECHAR* wide;
    const char* narrow;
};

struct CFormatResult {
    size_t length;    // characters of the whole text, as FormatLength counts them
    size_t written;   // characters written into the buffer, zero excluded
    size_t consumed;  // arguments the conversions asked for (may exceed the count given)
};

// Formats from a fixed argument set. An argument of the wrong kind reads as 0 or a null string; a conversion past
// the last argument reads the same and is counted in consumed. buffer may be null when capacity is 0.
CFormatResult FormatWithArgs(OLECHAR* buffer, size_t capacity, const OLECHAR* format, const CFormatArg* args,
                             size_t count);

}  // namespace Trace
