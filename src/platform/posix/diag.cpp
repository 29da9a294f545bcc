// Developer diagnostics: the debugger output, message boxes and the Windows string formatter.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "internal.h"

using qplat::detail::keep_fd;
using qplat::detail::write_all_quietly;

namespace {

constexpr int kFormatLimit = 1024; // wsprintfA's buffer limit on Windows, NUL included

} // namespace

// Appends text to the file named by QELOEM_DEBUG_OUTPUT (created when missing); one write per
// call on an O_APPEND descriptor, so lines of several threads or processes never interleave.
// Nothing happens when the variable is unset or the file cannot be opened.
void OutputDebugStringA(LPCSTR text) {
    const char *path = std::getenv("QELOEM_DEBUG_OUTPUT");
    if (text == nullptr || path == nullptr || *path == '\0') return;
    int fd = keep_fd(open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (fd < 0) return;
    write_all_quietly(fd, text, std::strlen(text));
    close(fd);
}

// Writes "<title>: <text>\n" to standard error in one piece and returns IDOK at once: there is
// no one to press a button. A missing title reads "Error", as on Windows.
int MessageBoxA(HWND, LPCSTR text, LPCSTR title, UINT) try {
    std::string line = title != nullptr ? title : "Error";
    line += ": ";
    line += text != nullptr ? text : "";
    line += '\n';
    // Standard error may be a pipe nobody reads any more: that must not end the program.
    write_all_quietly(STDERR_FILENO, line.data(), line.size());
    return IDOK;
} catch (...) {
    return qplat::detail::out_of_resources(0); // no box, as when Windows cannot make one
}

namespace {

// Windows' own format grammar, which is not printf's: %[-][#][0][width][.precision][size]type
// with the flags only in that order, sizes h, l, w, I, I32, I64 and types c C d i s S u x X p. No
// floating point, no '+', ' ', '*' or "ll". A spec that does not end in a known type prints
// nothing but its padding, and the text goes on from the character that was not understood.
enum class Size { Int, IntPtr, Int64 };

struct Spec {
    bool left = false;   // '-'
    bool prefix = false; // '#': 0x / 0X before hex digits
    bool zero = false;   // '0'
    unsigned width = 0;
    unsigned precision = 0;
    bool h = false, l = false, w = false;
    Size size = Size::Int;
    char type = 0; // 0 when not understood
};

// Reads a spec after its '%'; returns where the text goes on (after the type, or at the
// character that was not understood).
const char *parse_spec(const char *p, Spec *spec) {
    if (*p == '-') spec->left = true, ++p;
    if (*p == '#') spec->prefix = true, ++p;
    if (*p == '0') spec->zero = true, ++p;
    for (; *p >= '0' && *p <= '9'; ++p) spec->width = spec->width * 10 + unsigned(*p - '0');
    if (*p == '.')
        for (++p; *p >= '0' && *p <= '9'; ++p)
            spec->precision = spec->precision * 10 + unsigned(*p - '0');
    if (*p == 'l') {
        spec->l = true, ++p;
    } else if (*p == 'h') {
        spec->h = true, ++p;
    } else if (*p == 'w') {
        spec->w = true, ++p;
    } else if (*p == 'I') {
        if (p[1] == '6' && p[2] == '4') {
            spec->size = Size::Int64, p += 3;
        } else if (p[1] == '3' && p[2] == '2') {
            p += 3;
        } else {
            spec->size = Size::IntPtr, ++p;
        }
    }
    switch (*p) {
    case 'c': case 'C': case 'd': case 'i': case 's': case 'S': case 'u': case 'x': case 'X':
        spec->type = *p;
        return p + 1;
    case 'p': // the pointer's width in upper-case hex digits, zero-padded, no 0x
        spec->type = 'X';
        spec->width = 2 * sizeof(void *);
        spec->zero = true;
        spec->size = Size::IntPtr;
        return p + 1;
    default:
        return p;
    }
}

// The output, cut where Windows cuts it: kFormatLimit - 1 characters and the terminator.
class Output {
public:
    explicit Output(char *buffer) : at_(buffer), room_(kFormatLimit - 1) {}
    void put(char c) {
        if (room_ == 0) return;
        *at_++ = c;
        --room_;
    }
    void repeat(char c, unsigned n) {
        while (n-- > 0 && room_ > 0) put(c);
    }
    void text(const char *s, unsigned n) {
        while (n-- > 0) put(*s++);
    }
    unsigned room() const { return room_; }
    bool full() const { return room_ == 0; }
    void finish() { *at_ = '\0'; }

private:
    char *at_;
    unsigned room_;
};

// A UTF-16 unit as a character of the narrow text: ASCII as it is, anything else '?' (what
// Windows prints for a character its code page does not have).
char narrow(uint32_t unit) { return unit < 0x80 ? static_cast<char>(unit) : '?'; }

// Pads `body` characters to the width: spaces before (or after, left-aligned).
template <class Body> void field(Output &out, const Spec &spec, unsigned body, Body emit) {
    unsigned pad = spec.width > body ? spec.width - body : 0;
    if (!spec.left) out.repeat(' ', pad);
    emit();
    if (spec.left) out.repeat(' ', pad);
}

void format_number(Output &out, Spec &spec, va_list &args) {
    bool is_signed = spec.type == 'd' || spec.type == 'i';
    bool hex = spec.type == 'x' || spec.type == 'X';
    // The argument's size: 32 bits unless I or p (a pointer's) or I64 say otherwise; 'l' is
    // 32 bits as Windows' LONG is.
    int64_t value;
    if (spec.size == Size::IntPtr)
        value = static_cast<int64_t>(va_arg(args, intptr_t));
    else if (spec.size == Size::Int64)
        value = static_cast<int64_t>(va_arg(args, long long));
    else
        value = va_arg(args, int);
    bool negative = is_signed && value < 0;
    uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    if (spec.size == Size::IntPtr)
        magnitude = static_cast<uintptr_t>(magnitude);
    else if (spec.size == Size::Int)
        magnitude = static_cast<uint32_t>(magnitude);
    const char *digits = spec.type == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    unsigned base = hex ? 16 : 10;
    char text[24];
    unsigned n = 0;
    do {
        text[sizeof text - 1 - n++] = digits[magnitude % base];
        magnitude /= base;
    } while (magnitude != 0);
    if (negative) text[sizeof text - 1 - n++] = '-';
    const char *number = text + sizeof text - n;
    // The body: the sign, zeros up to the precision (or, zero-padded, up to the width), digits.
    // The 0x of '#' comes on top, outside the width.
    if (spec.left) spec.zero = false;
    unsigned room = out.room();
    if (spec.width > room) spec.width = room;
    unsigned length = n < room ? n : room;
    unsigned body = spec.precision > length ? spec.precision : length;
    if (body > room) body = room;
    if (spec.zero && spec.width > body) body = spec.width;
    field(out, spec, body, [&] {
        if (hex && spec.prefix) {
            out.put('0');
            out.put(spec.type);
        }
        unsigned sign = negative ? 1 : 0;
        if (negative) out.put('-');
        out.repeat('0', body - length);
        out.text(number + sign, length - sign);
    });
}

void format_text(Output &out, Spec &spec, va_list &args) {
    // c and s are narrow unless l or w make them wide; C and S the other way round, unless h.
    bool wide = spec.type == 'c' || spec.type == 's' ? spec.l || spec.w : !(spec.h || spec.w);
    if (spec.type == 'C' && spec.w) wide = true;
    unsigned room = out.room();
    if (spec.width > room) spec.width = room;
    if (spec.type == 'c' || spec.type == 'C') {
        int unit = va_arg(args, int);
        char c = wide ? narrow(static_cast<uint16_t>(unit)) : static_cast<char>(unit);
        field(out, spec, 1, [&] { out.put(c); });
        return;
    }
    const void *string = va_arg(args, const void *);
    static const char16_t null_wide[] = u"(null)";
    if (string == nullptr) string = wide ? static_cast<const void *>(null_wide) : "(null)";
    // Precision 0 means the whole string.
    unsigned length = 0;
    auto within = [&](unsigned n) {
        return (spec.precision == 0 || n < spec.precision) && n < room;
    };
    if (wide) {
        const auto *units = static_cast<const char16_t *>(string);
        while (within(length) && units[length] != 0) ++length;
        field(out, spec, length, [&] {
            for (unsigned i = 0; i < length; ++i) out.put(narrow(units[i]));
        });
    } else {
        const auto *chars = static_cast<const char *>(string);
        while (within(length) && chars[length] != '\0') ++length;
        field(out, spec, length, [&] { out.text(chars, length); });
    }
}

} // namespace

// Windows' formatter, grammar and all (see parse_spec), into at most 1024 bytes with the
// terminator. Returns the characters stored, or 1024 when the output filled the buffer (what
// Windows' formatter returns then; the text is cut at 1023 characters and terminated).
int wvsprintfA(LPSTR buffer, LPCSTR format, va_list args) {
    Output out(buffer);
    va_list rest;
    va_copy(rest, args);
    const char *p = format;
    while (*p != '\0' && !out.full()) {
        if (*p != '%') {
            out.put(*p++);
            continue;
        }
        ++p;
        if (*p == '%') {
            out.put(*p++);
            continue;
        }
        Spec spec;
        p = parse_spec(p, &spec);
        if (spec.type == 0) {
            // Not understood: only the padding, then the text from the unknown character on.
            unsigned width = spec.width < out.room() ? spec.width : out.room();
            if (!spec.left) out.repeat(' ', width);
            continue;
        }
        if (spec.type == 'c' || spec.type == 'C' || spec.type == 's' || spec.type == 'S')
            format_text(out, spec, rest);
        else
            format_number(out, spec, rest);
    }
    va_end(rest);
    bool filled = out.full();
    out.finish();
    return filled ? kFormatLimit : kFormatLimit - 1 - static_cast<int>(out.room());
}

int wsprintfA(LPSTR buffer, LPCSTR format, ...) {
    va_list args;
    va_start(args, format);
    int n = wvsprintfA(buffer, format, args);
    va_end(args);
    return n;
}
