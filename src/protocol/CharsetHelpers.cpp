/*
 * Converts text between UTF-8, UTF-16 and wchar_t, and treats every "Ansi" string as UTF-8. Each
 * conversion decodes one code point at a time and re-encodes it, turning malformed UTF-8 and lone
 * surrogates into U+FFFD. Results come in three forms. Bounded copies go into a caller's buffer,
 * stop before a character that would not fit, and are always terminated. Alloc copies are made
 * with new[] and freed by the caller with delete[]. Temp results live in a per-thread ring per
 * kind. Small helpers check or cut UTF-8, copy, tokenize, parse digits and replace substrings.
 */
#include "CharsetHelpers.h"

#include <climits>
#include <cstdint>
#include <cstring>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The string must not be null; every caller checks first.
size_t Len16(const char16_t* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

// Decodes one well-formed UTF-8 sequence at p (n bytes available). Returns its length,
// or 0 when the sequence is malformed.
int DecodeUtf8(const unsigned char* p, size_t n, char32_t* cp) {
    unsigned char c = p[0];
    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    int len;
    char32_t v;
    // Starting the two-byte range at 0xC2 rules out the over-long C0/C1 leads; over-long three-
    // and four-byte forms are caught after decoding (E0 80 80 decodes to 0, below 0x800, and is
    // refused).
    if (c >= 0xC2 && c <= 0xDF) len = 2, v = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, v = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, v = c & 0x07;
    else return 0;  // continuation byte, over-long lead, or a 5- or 6-byte lead
    // A sequence cut short by the end of the input counts as malformed; callers then take one byte
    // as U+FFFD and resume at the next byte.
    if (n < static_cast<size_t>(len)) return 0;
    for (int i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        v = (v << 6) | (p[i] & 0x3F);
    }
    // UTF-8-encoded surrogates (ED A0 80 gives 0xD800) and values past U+10FFFF (F4 90 80 80) are
    // refused.
    if ((len == 3 && v < 0x800) || (len == 4 && (v < 0x10000 || v > 0x10FFFF)) || (v >= 0xD800 && v <= 0xDFFF))
        return 0;
    *cp = v;
    return len;
}

// Writes up to four bytes; cp must be at most 0x10FFFF, which every caller ensures. Example:
// U+20AC gives E2 82 AC.
int EncodeUtf8(char32_t cp, char* out) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// Decodes one UTF-16 character; a lone surrogate becomes U+FFFD.
int DecodeUtf16(const char16_t* p, size_t n, char32_t* cp) {
    char16_t c = p[0];
    // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
    if (c >= 0xD800 && c <= 0xDBFF && n >= 2 && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
        *cp = 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (p[1] - 0xDC00);
        return 2;
    }
    *cp = (c >= 0xD800 && c <= 0xDFFF) ? kReplacement : c;
    return 1;
}

int EncodeUtf16(char32_t cp, char16_t* out) {
    if (cp < 0x10000) {
        out[0] = static_cast<char16_t>(cp);
        return 1;
    }
    // Example: U+1F600 less 0x10000 is 0xF600, giving D800+0x3D = D83D and DC00+0x200 = DE00.
    cp -= 0x10000;
    out[0] = static_cast<char16_t>(0xD800 + (cp >> 10));
    out[1] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    return 2;
}

// Converts exactly n bytes; a zero byte inside is kept as U+0000, unlike in the bounded forms.
std::u16string ToU16(const char* src, size_t n) {
    std::u16string out;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(src);
    size_t i = 0;
    while (i < n) {
        char32_t cp;
        int len = DecodeUtf8(p + i, n - i, &cp);
        if (len == 0) cp = kReplacement, len = 1;
        char16_t u[2];
        out.append(u, static_cast<size_t>(EncodeUtf16(cp, u)));
        i += static_cast<size_t>(len);
    }
    return out;
}

std::string ToU8(const char16_t* src, size_t n) {
    std::string out;
    size_t i = 0;
    while (i < n) {
        char32_t cp;
        i += static_cast<size_t>(DecodeUtf16(src + i, n - i, &cp));
        char b[4];
        out.append(b, static_cast<size_t>(EncodeUtf8(cp, b)));
    }
    return out;
}

// Bounded forms: whole characters only, always terminated.
template <typename In, typename Out, typename Dec, typename Enc>
int Bounded(Out* dst, int dstSize, const In* src, int srcLen, size_t (*len)(const In*), Dec dec, Enc enc) {
    // dstSize counts units including the terminator; the result is the count written without it. A
    // negative srcLen measures the source up to its terminator. dstSize 1 or a null source yields
    // an empty string.
    if (!dst || dstSize <= 0) return 0;
    dst[0] = 0;
    if (!src || dstSize == 1) return 0;
    size_t n = srcLen < 0 ? len(src) : static_cast<size_t>(srcLen);
    size_t i = 0, o = 0, cap = static_cast<size_t>(dstSize) - 1;
    while (i < n) {
        char32_t cp;
        int l = dec(src + i, n - i, &cp);
        if (l == 0) cp = kReplacement, l = 1;
        if (cp == 0) break;  // a terminator inside the source ends the text
        Out u[4];
        size_t w = static_cast<size_t>(enc(cp, u));
        // A character that does not fit ends the text, so no sequence or surrogate pair is split.
        // Example: dstSize 4 and "aé€" give "aé" (three bytes), because € needs three more.
        if (o + w > cap) break;
        memcpy(dst + o, u, w * sizeof(Out));
        o += w;
        i += static_cast<size_t>(l);
    }
    dst[o] = 0;
    return static_cast<int>(o);
}

size_t Len8(const char* s) { return strlen(s); }

int Dec8(const char* p, size_t n, char32_t* cp) {
    return DecodeUtf8(reinterpret_cast<const unsigned char*>(p), n, cp);
}

// Any zero inside the string is copied too, so a C reader stops at the first one.
template <typename T>
T* Dup(const std::basic_string<T>& s) {
    T* out = new T[s.size() + 1];
    memcpy(out, s.data(), s.size() * sizeof(T));
    out[s.size()] = 0;
    return out;
}

// Each temporary kind keeps a per-thread ring of 8 results.
template <typename T, int Kind>
const T* Keep(std::basic_string<T>&& s) {
    // Slots are per thread and per Kind, so temporaries of different kinds never overwrite each
    // other. A returned pointer stays valid until eight more calls of its kind on the same thread.
    thread_local std::basic_string<T> slots[8];
    thread_local unsigned next = 0;
    std::basic_string<T>& slot = slots[next++ % 8];
    slot = std::move(s);
    return slot.c_str();
}

}  // namespace

int Utf16ToUtf8(char* dst, int dstSize, const char16_t* src, int srcLen) {
    return Bounded(dst, dstSize, src, srcLen, &Len16, &DecodeUtf16, &EncodeUtf8);
}
int Utf8ToUtf16(char16_t* dst, int dstSize, const char* src, int srcLen) {
    return Bounded(dst, dstSize, src, srcLen, &Len8, &Dec8, &EncodeUtf16);
}
// The Ansi forms simply are the UTF-8 forms.
int AnsiToUtf16(char16_t* dst, int dstSize, const char* src, int srcLen) {
    return Utf8ToUtf16(dst, dstSize, src, srcLen);
}
int Utf16ToAnsi(char* dst, int dstSize, const char16_t* src, int srcLen) {
    return Utf16ToUtf8(dst, dstSize, src, srcLen);
}

char16_t* Utf8ToUtf16Alloc(const char* src) { return src ? Dup(ToU16(src, strlen(src))) : nullptr; }
char16_t* AnsiToUtf16Alloc(const char* src) { return Utf8ToUtf16Alloc(src); }
char* Utf16ToUtf8Alloc(const char16_t* src) { return src ? Dup(ToU8(src, Len16(src))) : nullptr; }
char* Utf16ToAnsiAlloc(const char16_t* src) { return Utf16ToUtf8Alloc(src); }
// The round trip through UTF-16 turns each malformed byte into EF BF BD (U+FFFD).
char* AnsiToUtf8Alloc(const char* src) {
    if (!src) return nullptr;
    std::u16string w = ToU16(src, strlen(src));
    return Dup(ToU8(w.data(), w.size()));
}
char* Utf8ToAnsiAlloc(const char* src) { return AnsiToUtf8Alloc(src); }

// A null source yields an empty string, never null.
const char16_t* Utf8ToUtf16Temp(const char* src) { return Keep<char16_t, 0>(src ? ToU16(src, strlen(src)) : u""); }
const char* Utf16ToUtf8Temp(const char16_t* src) { return Keep<char, 1>(src ? ToU8(src, Len16(src)) : ""); }
const char16_t* AnsiToUtf16Temp(const char* src) { return Keep<char16_t, 2>(src ? ToU16(src, strlen(src)) : u""); }
const char* Utf16ToAnsiTemp(const char16_t* src) { return Keep<char, 3>(src ? ToU8(src, Len16(src)) : ""); }
const char* AnsiToUtf8Temp(const char* src) {
    if (!src) return Keep<char, 4>("");
    std::u16string w = ToU16(src, strlen(src));
    return Keep<char, 4>(ToU8(w.data(), w.size()));
}
const char* Utf8ToAnsiTemp(const char* src) {
    if (!src) return Keep<char, 5>("");
    std::u16string w = ToU16(src, strlen(src));
    return Keep<char, 5>(ToU8(w.data(), w.size()));
}
const char16_t* Utf16CopyTemp(const char16_t* src) {
    return Keep<char16_t, 6>(src ? std::u16string(src) : std::u16string());
}

// On failure badPos receives the byte offset of the first malformed sequence; a negative len
// measures up to the terminator.
bool IsUtf8(const char* text, int len, int* badPos) {
    if (!text) return false;
    size_t n = len < 0 ? strlen(text) : static_cast<size_t>(len);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    while (i < n) {
        char32_t cp;
        int l = DecodeUtf8(p + i, n - i, &cp);
        if (l == 0) {
            if (badPos) *badPos = static_cast<int>(i);
            return false;
        }
        i += static_cast<size_t>(l);
    }
    return true;
}

// Truncates the text in place at the first malformed sequence and returns the resulting length.
int CutInvalidUtf8(char* text) {
    if (!text) return 0;
    int bad = 0;
    if (IsUtf8(text, -1, &bad)) return static_cast<int>(strlen(text));
    text[bad] = '\0';
    return bad;
}

size_t Utf8BoundedCopy(char* dst, size_t size, const char* src) {
    if (!dst || size == 0) return 0;
    dst[0] = '\0';
    if (!src) return 0;
    // Because strnlen stops at size, src need not be terminated within the first size bytes.
    size_t n = strnlen(src, size);  // only bytes that could fit are looked at
    if (n < size) {
        memcpy(dst, src, n + 1);
        return n;
    }
    // Too long: when the first byte left out continues a character, leave out that
    // character's lead and continuation bytes as well.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(src);
    // Example: size 4 and the bytes a b E2 82 AC. Here i = 3 and p[3] continues a character, so j
    // steps back to the lead byte E2 and "ab" is kept. When p[i] is a lead or ASCII byte, the
    // first size-1 bytes are kept.
    size_t i = size - 1, j = i;
    int back = 0;
    while (j > 0 && back < 3 && (p[j] & 0xC0) == 0x80) --j, ++back;
    if (back > 0 && p[j] >= 0xC0) i = j;
    memcpy(dst, src, i);
    dst[i] = '\0';
    return i;
}

// Produces one wchar_t per decoded code point; malformed bytes become U+FFFD one byte at a time.
std::wstring AnsiToWide(const std::string& s) {
    std::wstring out;
    out.reserve(s.size());
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t i = 0;
    while (i < s.size()) {
        char32_t cp;
        int l = DecodeUtf8(p + i, s.size() - i, &cp);
        if (l == 0) cp = kReplacement, l = 1;
        out.push_back(static_cast<wchar_t>(cp));
        i += static_cast<size_t>(l);
    }
    return out;
}

// Each wchar_t is taken as a code point on its own, so surrogate values, including both halves of
// a pair, each become U+FFFD.
std::string WideToAnsi(const std::wstring& s) {
    std::string out;
    out.reserve(s.size());
    for (wchar_t w : s) {
        char32_t cp = static_cast<char32_t>(w);
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
        char b[4];
        out.append(b, static_cast<size_t>(EncodeUtf8(cp, b)));
    }
    return out;
}

// Behaves like a reentrant strtok. A null str continues from *context. Leading separators are
// skipped, and the token is terminated in place. At the end *context is left on the terminator, so
// later calls keep returning null.
char* QvStrTok(char* str, const char* separators, char** context) {
    if (!context || !separators) return nullptr;
    char* p = str ? str : *context;
    if (!p) return nullptr;
    p += strspn(p, separators);
    if (!*p) {
        *context = p;
        return nullptr;
    }
    char* end = p + strcspn(p, separators);
    if (*end) *end++ = '\0';
    *context = end;
    return p;
}

// Copies at most size-1 bytes and may split a UTF-8 character, unlike Utf8BoundedCopy; returns the
// bytes copied.
size_t QvStrCopy(char* dst, size_t size, const char* src) {
    if (!dst || size == 0) return 0;
    if (!src) {
        dst[0] = '\0';
        return 0;
    }
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
    return n;
}

// The empty string counts as all digits.
bool IsAllDigits(const char* text) {
    if (!text) return false;
    for (; *text; ++text)
        if (*text < '0' || *text > '9') return false;
    return true;
}

int DigitsToInt(const char* text) {
    if (!text || !IsAllDigits(text)) return 0;
    long long v = 0;
    for (; *text; ++text) {
        // Saturates, so "99999999999" gives INT_MAX; checking each step keeps v within long long.
        v = v * 10 + (*text - '0');
        if (v > INT_MAX) return INT_MAX;
    }
    return static_cast<int>(v);
}

int DigitsToInt(const char16_t* text) {
    if (!text) return 0;
    // The conversion goes through the kind-3 temporary ring.
    return DigitsToInt(Utf16ToAnsiTemp(text));
}

// A null or empty from copies the text unchanged, and a null to deletes the matches. Matches are
// found left to right without overlap: "aaa" with "aa" to "b" gives "ba".
char* ReplaceAllAlloc(const char* text, const char* from, const char* to) {
    if (!text) return nullptr;
    std::string out;
    size_t fl = from ? strlen(from) : 0;
    if (fl == 0) {
        out = text;
    } else {
        const char* p = text;
        const char* hit;
        while ((hit = strstr(p, from))) {
            out.append(p, static_cast<size_t>(hit - p));
            if (to) out += to;
            p = hit + fl;
        }
        out += p;
    }
    return Dup(out);
}

// True only when the whole result fit; otherwise dst holds a truncated prefix. A null text empties
// dst and returns false.
bool ReplaceAllInto(char* dst, size_t size, const char* text, const char* from, const char* to) {
    if (!dst || size == 0) return false;
    char* r = ReplaceAllAlloc(text, from, to);
    if (!r) {
        dst[0] = '\0';
        return false;
    }
    size_t len = strlen(r);
    QvStrCopy(dst, size, r);
    delete[] r;
    return len < size;
}
