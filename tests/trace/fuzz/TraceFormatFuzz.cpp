// Fuzzes the trace messages' wide formatter with any format string and any argument set.
//
// Input layout, chosen so that seeds can be written by hand:
//   byte 0                 buffer capacity in characters (0 to 255) for the bounded write
//   then NUL-separated parts:
//     the format           each byte becomes one UTF-16 code unit; 0xFF followed by two bytes (little-endian)
//                          is one arbitrary code unit, so lone surrogates and characters above 0xFF can be reached
//     each argument        'i' decimal text (a 32-bit integer), 'w' text coded like the format (a UTF-16
//                          string), 'n' raw bytes (an 8-bit string); any other lead byte is an integer 0
//
// What must hold, besides no memory error: measuring and writing agree on the length; a bounded write stores
// exactly min(length, capacity - 1) characters and a terminating zero, and is a prefix of the full text; the
// formatter never writes past the buffer it is given (each buffer is its own heap block, exactly sized).
#include "trace/Format.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr size_t kMaxArgs = 16;

std::u16string DecodeWide(const uint8_t* data, size_t size)
{
    std::u16string out;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0xFF && i + 2 < size) {
            out.push_back(static_cast<char16_t>(data[i + 1] | (data[i + 2] << 8)));
            i += 2;
        } else {
            out.push_back(static_cast<char16_t>(data[i]));
        }
    }
    return out;
}

std::vector<std::string> SplitParts(const uint8_t* data, size_t size)
{
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            parts.emplace_back();
        else
            parts.back().push_back(static_cast<char>(data[i]));
    }
    return parts;
}

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    size_t capacity = data[0];
    std::vector<std::string> parts = SplitParts(data + 1, size - 1);

    // Every string the formatter reads lives in a heap block of its own, ending right after its terminator.
    const std::string& formatBytes = parts[0];
    std::u16string format16 = DecodeWide(reinterpret_cast<const uint8_t*>(formatBytes.data()), formatBytes.size());
    std::unique_ptr<OLECHAR[]> format(new OLECHAR[format16.size() + 1]);
    for (size_t i = 0; i < format16.size(); ++i)
        format[i] = static_cast<OLECHAR>(format16[i]);
    format[format16.size()] = 0;

    std::vector<std::unique_ptr<OLECHAR[]>> wides;
    std::vector<std::unique_ptr<char[]>> narrows;
    std::vector<Trace::CFormatArg> args;
    for (size_t p = 1; p < parts.size() && args.size() < kMaxArgs; ++p) {
        const std::string& part = parts[p];
        Trace::CFormatArg arg{Trace::CFormatArg::kInt, 0, nullptr, nullptr};
        if (!part.empty() && part[0] == 'i') {
            arg.number = static_cast<int32_t>(std::strtoll(part.c_str() + 1, nullptr, 10));
        } else if (!part.empty() && part[0] == 'w') {
            std::u16string text = DecodeWide(reinterpret_cast<const uint8_t*>(part.data()) + 1, part.size() - 1);
            std::unique_ptr<OLECHAR[]> block(new OLECHAR[text.size() + 1]);
            for (size_t i = 0; i < text.size(); ++i)
                block[i] = static_cast<OLECHAR>(text[i]);
            block[text.size()] = 0;
            arg.kind = Trace::CFormatArg::kWide;
            arg.wide = block.get();
            wides.push_back(std::move(block));
        } else if (!part.empty() && part[0] == 'n') {
            std::unique_ptr<char[]> block(new char[part.size()]);
            std::memcpy(block.get(), part.data() + 1, part.size() - 1);
            block[part.size() - 1] = 0;
            arg.kind = Trace::CFormatArg::kNarrow;
            arg.narrow = block.get();
            narrows.push_back(std::move(block));
        }
        args.push_back(arg);
    }

    // Measuring: no buffer at all.
    Trace::CFormatResult measured = Trace::FormatWithArgs(nullptr, 0, format.get(), args.data(), args.size());
    Check(measured.written == 0);

    // The full text, in a buffer of exactly the measured size.
    size_t fullCapacity = measured.length + 1;
    std::unique_ptr<OLECHAR[]> full(new OLECHAR[fullCapacity]);
    Trace::CFormatResult whole = Trace::FormatWithArgs(full.get(), fullCapacity, format.get(), args.data(), args.size());
    Check(whole.length == measured.length);
    Check(whole.written == measured.length);
    Check(whole.consumed == measured.consumed);
    Check(full[whole.written] == 0);

    // A bounded write: the same length, a prefix of the text, always terminated.
    std::unique_ptr<OLECHAR[]> bounded(capacity ? new OLECHAR[capacity] : nullptr);
    Trace::CFormatResult part = Trace::FormatWithArgs(bounded.get(), capacity, format.get(), args.data(), args.size());
    Check(part.length == measured.length);
    if (capacity == 0) {
        Check(part.written == 0);
    } else {
        size_t expected = measured.length < capacity ? measured.length : capacity - 1;
        Check(part.written == expected);
        Check(bounded[part.written] == 0);
        Check(std::memcmp(bounded.get(), full.get(), part.written * sizeof(OLECHAR)) == 0);
    }
    return 0;
}
