// Text helpers: conversions between UTF-8, UTF-16 and the ANSI code page, a UTF-8
// validity test and a few string utilities. On this platform the ANSI code page is
// UTF-8, so the ANSI conversions are the UTF-8 ones.
#pragma once

#include <cstddef>
#include <string>

// ---- bounded conversions into a caller buffer
// dst holds dstSize units; srcLen is in units, or -1 for a terminated source. The result
// is the number of units written without the terminator. A dstSize above 0 always gives
// a terminated destination; only whole characters are written. Invalid input sequences
// become U+FFFD.
int Utf16ToUtf8(char* dst, int dstSize, const char16_t* src, int srcLen);
int Utf8ToUtf16(char16_t* dst, int dstSize, const char* src, int srcLen);
int AnsiToUtf16(char16_t* dst, int dstSize, const char* src, int srcLen);
int Utf16ToAnsi(char* dst, int dstSize, const char16_t* src, int srcLen);

// ---- allocating conversions (new[]; the caller frees with delete[]); null for a null source
char16_t* Utf8ToUtf16Alloc(const char* src);
char16_t* AnsiToUtf16Alloc(const char* src);
char* Utf16ToUtf8Alloc(const char16_t* src);
char* Utf16ToAnsiAlloc(const char16_t* src);
char* AnsiToUtf8Alloc(const char* src);
char* Utf8ToAnsiAlloc(const char* src);

// ---- temporary conversions: each kind keeps its last 8 results per thread, so a result
// stays valid until 8 further calls of the same kind on the same thread.
const char16_t* Utf8ToUtf16Temp(const char* src);
const char* Utf16ToUtf8Temp(const char16_t* src);
const char16_t* AnsiToUtf16Temp(const char* src);
const char* Utf16ToAnsiTemp(const char16_t* src);
const char* AnsiToUtf8Temp(const char* src);
const char* Utf8ToAnsiTemp(const char* src);
const char16_t* Utf16CopyTemp(const char16_t* src);

// ---- UTF-8 test
// True when the len bytes (-1: terminated) are well-formed UTF-8 (sequences of 1 to 4
// bytes, no over-long forms, no surrogates, nothing above U+10FFFF); otherwise false
// with the offset of the first bad sequence in *badPos (when given).
bool IsUtf8(const char* text, int len, int* badPos);
// Cuts a terminated text at its first bad sequence; returns the new length.
int CutInvalidUtf8(char* text);
// Copies at most size - 1 bytes of a terminated UTF-8 text, never cutting a character;
// always terminates (size > 0). The number of bytes copied.
size_t Utf8BoundedCopy(char* dst, size_t size, const char* src);

// ---- standard strings through the ANSI code page
std::wstring AnsiToWide(const std::string& s);
std::string WideToAnsi(const std::wstring& s);

// ---- string utilities
// Tokeniser with the position kept in *context (skips leading separators).
char* QvStrTok(char* str, const char* separators, char** context);
// Bounded copy that always terminates (size > 0); the length copied.
size_t QvStrCopy(char* dst, size_t size, const char* src);
// True when the text holds only the bytes '0' to '9' (an empty text too).
bool IsAllDigits(const char* text);
// atoi of an all-digit text (saturated at INT_MAX), else 0.
int DigitsToInt(const char* text);
int DigitsToInt(const char16_t* text);
// Replace-all of a substring: into a new[] text, or into a caller buffer of size bytes
// (false when the result does not fit; the buffer then holds the cut, terminated text).
char* ReplaceAllAlloc(const char* text, const char* from, const char* to);
bool ReplaceAllInto(char* dst, size_t size, const char* text, const char* from, const char* to);
