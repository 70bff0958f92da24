#include "trace/Format.h"

#include <climits>
#include <cstring>
#include <new>

namespace Trace {
namespace {

const OLECHAR kNullMarker[] = OLESTR("(null)");
constexpr size_t kNullMarkerLength = sizeof(kNullMarker) / sizeof(kNullMarker[0]) - 1;

// Counts every character and stores those that fit, keeping one place for the terminating zero. Without a buffer
// it only counts, which is how a message is measured.
class COut {
public:
    // A null buffer forces the capacity to 0, which makes Room() 0 and Finish a no-op, so no other
    // method has to test the pointer.
    COut(OLECHAR* buffer, size_t capacity) : m_buffer(buffer), m_capacity(buffer ? capacity : 0) {}

    void Put(OLECHAR c)
    {
        // With capacity 4 this stores at indexes 0 to 2 and leaves index 3 for the terminator;
        // later characters are only counted.
        if (m_length + 1 < m_capacity)
            m_buffer[m_length] = c;
        ++m_length;
    }
    void Repeat(OLECHAR c, size_t count)
    {
        while (count--)
            Put(c);
    }
    void PutWide(const OLECHAR* text, size_t count)
    {
        // Stores what fits and counts everything. With capacity 8 and 5 characters so far, Room()
        // is 2: of a text of 4, two are stored and the length becomes 9. The test on stored keeps
        // memcpy away from the null buffer of a measuring pass.
        size_t room = Room();
        size_t stored = count < room ? count : room;
        if (stored)
            std::memcpy(m_buffer + m_length, text, stored * sizeof(OLECHAR));
        m_length += count;
    }
    // 7-bit text reads the same in every system code page.
    void PutAscii(const char* text, size_t count)
    {
        size_t room = Room();
        size_t stored = count < room ? count : room;
        for (size_t i = 0; i < stored; ++i)
            m_buffer[m_length + i] = static_cast<OLECHAR>(text[i]);
        m_length += count;
    }
    // Stores and counts a 7-bit string in one pass. At the first byte of 0x80 or above it counts nothing and returns
    // false, so that the caller converts the whole string instead; what it stored by then lies where that
    // conversion writes the same characters again.
    bool PutAsciiString(const char* text)
    {
        size_t room = Room();
        size_t i = 0;
        // Reads on after the room is used up, because the full length is still needed. m_length
        // changes only after the loop, which is what lets a false return leave the count
        // untouched.
        for (; text[i]; ++i) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            if (c >= 0x80)
                return false;
            if (i < room)
                m_buffer[m_length + i] = static_cast<OLECHAR>(c);
        }
        m_length += i;
        return true;
    }
    // count is the converted length, already measured by the caller.
    void PutNarrow(const char* text, int bytes, size_t count)
    {
        // MultiByteToWideChar takes an output size of 0 as a request to measure, so an empty
        // result must not reach it.
        if (count == 0)
            return;
        size_t room = Room();
        if (room >= count) {
            // Converts straight into the buffer. With an explicit byte count the call adds no
            // terminator of its own, and Room() has already set aside the place for ours.
            int got = ::MultiByteToWideChar(CP_ACP, 0, text, bytes, m_buffer + m_length, static_cast<int>(count));
            // The text changed since it was measured: keep the length the measurement promised.
            if (got < 0 || static_cast<size_t>(got) != count)
                for (size_t i = 0; i < count; ++i)
                    m_buffer[m_length + i] = OLESTR('?');
            m_length += count;
            return;
        }
        if (room > 0) {
            // Only a prefix fits; the conversion cannot stop part-way, so it goes through a scratch buffer.
            OLECHAR local[256];
            // Up to 256 characters use the stack, longer texts the heap. If that allocation fails,
            // got is 0 and the room that is left is filled with '?'.
            OLECHAR* scratch = count <= sizeof(local) / sizeof(local[0]) ? local : new (std::nothrow) OLECHAR[count];
            int got = scratch ? ::MultiByteToWideChar(CP_ACP, 0, text, bytes, scratch, static_cast<int>(count)) : 0;
            for (size_t i = 0; i < room; ++i)
                m_buffer[m_length + i] = got > 0 && i < static_cast<size_t>(got) ? scratch[i] : OLESTR('?');
            if (scratch != local)
                delete[] scratch;
        }
        // The whole measured count is added even though only a prefix was stored, so that the
        // total equals that of a measuring pass.
        m_length += count;
    }
    // Puts the terminator right after the last stored character: with capacity 4 and a length of
    // 10 it goes to index 3.
    void Finish()
    {
        if (m_capacity > 0)
            m_buffer[Written()] = 0;
    }
    size_t Length() const { return m_length; }
    // The number of characters really in the buffer, without the terminator. A text of 4 in a
    // capacity of 4 does not fit whole, so this gives 3.
    size_t Written() const { return m_capacity == 0 ? 0 : (m_length < m_capacity ? m_length : m_capacity - 1); }

private:
    // Compares before subtracting, because the sizes are unsigned and m_length may have run past
    // the capacity.
    size_t Room() const { return m_length + 1 < m_capacity ? m_capacity - 1 - m_length : 0; }

    OLECHAR* m_buffer;
    size_t m_capacity;
    size_t m_length = 0;
};

// Reads arguments from a copy of the caller's va_list, so that the caller can pass the same list
// to FormatLength and then to FormatText. Nothing checks the types: the format must match what was
// passed.
class CVaSource {
public:
    explicit CVaSource(va_list args) { va_copy(m_args, args); }
    ~CVaSource() { va_end(m_args); }
    CVaSource(const CVaSource&) = delete;
    CVaSource& operator=(const CVaSource&) = delete;

    int32_t Int() { return static_cast<int32_t>(va_arg(m_args, int)); }
    const OLECHAR* Wide() { return va_arg(m_args, const OLECHAR*); }
    const char* Narrow() { return va_arg(m_args, const char*); }

private:
    va_list m_args;
};

// Reads arguments from an array that knows the kind of each entry. A missing entry or one of
// another kind reads as 0 or null instead of being misread.
class CFixedSource {
public:
    CFixedSource(const CFormatArg* args, size_t count) : m_args(args), m_count(args ? count : 0) {}

    int32_t Int()
    {
        const CFormatArg* a = Next(CFormatArg::kInt);
        return a ? a->number : 0;
    }
    const OLECHAR* Wide()
    {
        const CFormatArg* a = Next(CFormatArg::kWide);
        return a ? a->wide : nullptr;
    }
    const char* Narrow()
    {
        const CFormatArg* a = Next(CFormatArg::kNarrow);
        return a ? a->narrow : nullptr;
    }
    size_t Consumed() const { return m_next; }

private:
    const CFormatArg* Next(CFormatArg::Kind kind)
    {
        // Moves on even when the entry is missing or of the wrong kind, so later conversions keep
        // their places and Consumed() tells how many the format asked for. "%d %s" with a single
        // int gives 2, and the string prints as "(null)".
        size_t i = m_next++;
        if (i >= m_count || m_args[i].kind != kind)
            return nullptr;
        return &m_args[i];
    }
    const CFormatArg* m_args;
    size_t m_count;
    size_t m_next = 0;
};

// The flags and width of one conversion. left wins over zero, and zero affects numbers only.
struct CConversion {
    bool left = false;
    bool zero = false;
    size_t width = 0;
};

size_t Padding(const CConversion& conversion, size_t length)
{
    return conversion.width > length ? conversion.width - length : 0;
}

// Writes sign, digits and padding for every numeric conversion. "%05d" with -42 collects the
// digits 2, 4, pads by 5 - 3 = 2 and gives "-0042"; "%5d" gives two spaces and then "-42".
void PutNumber(COut& out, const CConversion& conversion, uint32_t magnitude, bool negative, bool hex, bool upper)
{
    const char* digitSet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // Ten places hold the largest 32-bit value, 4294967295; hex needs at most 8.
    OLECHAR digits[10];
    size_t count = 0;
    if (hex) {
        // The test comes last, so that 0 still yields one digit. Digits are collected lowest first
        // and written out backwards below.
        do {
            digits[count++] = static_cast<OLECHAR>(digitSet[magnitude & 0xF]);
            magnitude >>= 4;
        } while (magnitude != 0);
    } else {
        do {
            digits[count++] = static_cast<OLECHAR>(digitSet[magnitude % 10]);
            magnitude /= 10;
        } while (magnitude != 0);
    }
    size_t pad = Padding(conversion, count + (negative ? 1 : 0));
    if (!conversion.left && !conversion.zero)
        out.Repeat(OLESTR(' '), pad);
    // After padding with spaces but before padding with zeros, so that the sign stands next to the
    // number in both cases.
    if (negative)
        out.Put(OLESTR('-'));
    if (!conversion.left && conversion.zero)
        out.Repeat(OLESTR('0'), pad);
    while (count > 0)
        out.Put(digits[--count]);
    if (conversion.left)
        out.Repeat(OLESTR(' '), pad);
}

void PutWideString(COut& out, const CConversion& conversion, const OLECHAR* text)
{
    // The marker is padded like any other text: a width of 8 puts two spaces beside its 6
    // characters.
    if (!text)
        text = kNullMarker;
    size_t length = 0;
    while (text[length])
        ++length;
    size_t pad = Padding(conversion, length);
    if (!conversion.left)
        out.Repeat(OLESTR(' '), pad);
    out.PutWide(text, length);
    if (conversion.left)
        out.Repeat(OLESTR(' '), pad);
}

// Tries the cheapest way first: one pass for 7-bit text without a width, then a scan for 7-bit
// text with padding, and a code page conversion for the rest.
void PutNarrowString(COut& out, const CConversion& conversion, const char* text)
{
    if (!text) {
        PutWideString(out, conversion, nullptr);
        return;
    }
    // Without a width nothing goes before the text, so the common 7-bit string is stored as it is read.
    if (conversion.width == 0 && out.PutAsciiString(text))
        return;
    // Padding on the left is written before the text, so the length has to be known first; for
    // 7-bit text it is the byte count.
    size_t bytes = 0;
    bool ascii = true;
    while (text[bytes]) {
        if (static_cast<unsigned char>(text[bytes]) >= 0x80)
            ascii = false;
        ++bytes;
    }
    if (ascii) {
        size_t pad = Padding(conversion, bytes);
        if (!conversion.left)
            out.Repeat(OLESTR(' '), pad);
        out.PutAscii(text, bytes);
        if (conversion.left)
            out.Repeat(OLESTR(' '), pad);
        return;
    }
    // The conversion takes its length as an int, so a longer text is cut here.
    if (bytes > static_cast<size_t>(INT_MAX))
        bytes = static_cast<size_t>(INT_MAX);
    int measured = bytes == 0 ? 0 : ::MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(bytes), nullptr, 0);
    // A failed measurement returns 0; the string then adds no characters and only the padding is
    // written.
    size_t length = measured > 0 ? static_cast<size_t>(measured) : 0;
    size_t pad = Padding(conversion, length);
    if (!conversion.left)
        out.Repeat(OLESTR(' '), pad);
    out.PutNarrow(text, static_cast<int>(bytes), length);
    if (conversion.left)
        out.Repeat(OLESTR(' '), pad);
}

// The one interpreter of formats, shared by both argument sources so that they cannot differ in
// what they accept. A null format produces an empty text.
template <class Source>
void Run(COut& out, const OLECHAR* format, Source& args)
{
    if (!format)
        return;
    const OLECHAR* p = format;
    while (*p) {
        if (*p != OLESTR('%')) {
            const OLECHAR* run = p;
            while (*p && *p != OLESTR('%'))
                ++p;
            out.PutWide(run, static_cast<size_t>(p - run));
            continue;
        }
        // Kept so that an unknown conversion can be written back from its percent sign.
        const OLECHAR* start = p++;
        if (*p == OLESTR('%')) {
            out.Put(OLESTR('%'));
            ++p;
            continue;
        }
        CConversion conversion;
        // Flags come in any order and may repeat. In "%010d" the first 0 is taken as the flag, the
        // 1 ends this loop, and the width is read as 10.
        for (;; ++p) {
            if (*p == OLESTR('-'))
                conversion.left = true;
            else if (*p == OLESTR('0'))
                conversion.zero = true;
            else
                break;
        }
        while (*p >= OLESTR('0') && *p <= OLESTR('9')) {
            conversion.width = conversion.width * 10 + static_cast<size_t>(*p - OLESTR('0'));
            // Limited after each digit, so a long row of digits can neither overflow the width nor
            // ask for endless padding.
            if (conversion.width > kMaxFormatWidth)
                conversion.width = kMaxFormatWidth;
            ++p;
        }
        // The marks matter to s and S only; before a number they are read and have no effect.
        bool wideMark = false;
        bool narrowMark = false;
        if (*p == OLESTR('l')) {
            wideMark = true;
            ++p;
        } else if (*p == OLESTR('h')) {
            narrowMark = true;
            ++p;
        }
        switch (*p) {
        case OLESTR('d'):
        case OLESTR('i'): {
            int32_t value = args.Int();
            // Negated as unsigned, because the lowest value, -2147483648, has no positive int32_t;
            // this gives 2147483648.
            uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
            PutNumber(out, conversion, magnitude, value < 0, false, false);
            break;
        }
        case OLESTR('u'):
            PutNumber(out, conversion, static_cast<uint32_t>(args.Int()), false, false, false);
            break;
        case OLESTR('x'):
            PutNumber(out, conversion, static_cast<uint32_t>(args.Int()), false, true, false);
            break;
        case OLESTR('X'):
            PutNumber(out, conversion, static_cast<uint32_t>(args.Int()), false, true, true);
            break;
        case OLESTR('c'): {
            size_t pad = Padding(conversion, 1);
            // Keeps the low 16 bits. A value of 0 is stored and counted like any other character,
            // so the reported length can go past the first zero in the buffer.
            OLECHAR c = static_cast<OLECHAR>(static_cast<uint16_t>(args.Int()));
            if (!conversion.left)
                out.Repeat(OLESTR(' '), pad);
            out.Put(c);
            if (conversion.left)
                out.Repeat(OLESTR(' '), pad);
            break;
        }
        // s is wide unless marked h, while S is narrow unless marked l. Picking the wrong one
        // would read a string with the wrong character size.
        case OLESTR('s'):
            if (narrowMark)
                PutNarrowString(out, conversion, args.Narrow());
            else
                PutWideString(out, conversion, args.Wide());
            break;
        case OLESTR('S'):
            if (wideMark)
                PutWideString(out, conversion, args.Wide());
            else
                PutNarrowString(out, conversion, args.Narrow());
            break;
        default: {
            // Not a conversion of ours: written as it stands, taking no argument. At the end of the format only
            // what is there is written.
            const OLECHAR* end = *p ? p + 1 : p;
            for (const OLECHAR* q = start; q < end; ++q)
                out.Put(*q);
            // For "%5" at the end of the format this is the terminating zero. The continue skips
            // the step below, which would go past it.
            p = end;
            continue;
        }
        }
        ++p;
    }
}

}  // namespace

// The result leaves out the terminator, so a buffer for the whole text needs one more place.
size_t FormatLength(const OLECHAR* format, va_list args)
{
    CVaSource source(args);
    COut out(nullptr, 0);
    Run(out, format, source);
    return out.Length();
}

size_t FormatTextV(OLECHAR* buffer, size_t capacity, const OLECHAR* format, va_list args)
{
    CVaSource source(args);
    COut out(buffer, capacity);
    Run(out, format, source);
    out.Finish();
    return out.Written();
}

// Stores the same as FormatText but returns the full length. With a buffer, a result equal to or
// above the capacity means the text was cut: "hello" with capacity 4 returns 5.
size_t FormatInto(OLECHAR* buffer, size_t capacity, const OLECHAR* format, va_list args)
{
    CVaSource source(args);
    COut out(buffer, capacity);
    Run(out, format, source);
    out.Finish();
    return out.Length();
}

size_t FormatText(OLECHAR* buffer, size_t capacity, const OLECHAR* format, ...)
{
    va_list args;
    va_start(args, format);
    size_t written = FormatTextV(buffer, capacity, format, args);
    va_end(args);
    return written;
}

// Reports the full length, the stored length and the number of arguments asked for. A caller can
// find a cut text by comparing the first two, and a format that does not match its arguments by
// comparing the last with count.
CFormatResult FormatWithArgs(OLECHAR* buffer, size_t capacity, const OLECHAR* format, const CFormatArg* args,
                             size_t count)
{
    CFixedSource source(args, count);
    COut out(buffer, capacity);
    Run(out, format, source);
    out.Finish();
    return CFormatResult{out.Length(), out.Written(), source.Consumed()};
}

}  // namespace Trace
