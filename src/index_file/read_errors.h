// The index file reader's failures: one kind per message, and the one table
// of their texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

namespace tovi::index_file {

// Every way the reader refuses its input. A failed read of the source is not
// among them: it carries the operating system's text instead.
enum class ReadError : uint8_t {
    EofInList,                // the input ends inside an array
    EofInObject,              // the input ends inside an object
    EofInString,              // the input ends inside a string
    EofInValue,               // the input ends where a value is due (an empty input too)
    ExpectedColon,            // a member name not followed by ':'
    ExpectedCommaOrBracket,   // array elements not separated by ','
    ExpectedCommaOrBrace,     // object members not separated by ','
    ExpectedIdent,            // a word starting with n, t or f that is not null, true or false
    ExpectedValue,            // a byte that cannot begin a value where a value is due
    InvalidEscape,            // a backslash before anything but an escape letter; \u without four hex digits
    InvalidNumber,            // a leading zero before a digit; '-', '.' or an exponent without digits
    NumberOutOfRange,         // a number beyond double precision
    InvalidUnicode,           // string content that is not valid UTF-8
    ControlCharacter,         // a raw byte 0x00-0x1F inside a string
    KeyMustBeString,          // an object member name that is not a string
    LoneSurrogate,            // a trailing surrogate half alone; a leading half before a non-trailing \u
    UnfinishedSurrogate,      // a leading surrogate half not followed by another \u escape
    TrailingComma,            // a ',' directly before ']' or '}'
    TrailingCharacters,       // anything after the top-level array; a sixth value in an array-form anchor
    RecursionLimit,           // arrays and objects nested deeper than the reader follows
    InvalidType,              // a value of the wrong kind: what was found, what was expected
    InvalidValue,             // an id above the signed 64-bit range: the integer, what was expected
    InvalidLength,            // an array-form anchor with fewer than five values: the count, the expectation
    MissingField,             // a member absent from an object-form anchor: its name
    DuplicateField,           // a member given twice in an object-form anchor: its name
};

struct ReadErrorText {
    ReadError kind;
    std::string_view text;  // each "{}" is filled with a detail, in order
};

// The messages, in the order of the kinds.
inline constexpr ReadErrorText kReadErrorTexts[] = {
    {ReadError::EofInList, "EOF while parsing a list"},
    {ReadError::EofInObject, "EOF while parsing an object"},
    {ReadError::EofInString, "EOF while parsing a string"},
    {ReadError::EofInValue, "EOF while parsing a value"},
    {ReadError::ExpectedColon, "expected `:`"},
    {ReadError::ExpectedCommaOrBracket, "expected `,` or `]`"},
    {ReadError::ExpectedCommaOrBrace, "expected `,` or `}`"},
    {ReadError::ExpectedIdent, "expected ident"},
    {ReadError::ExpectedValue, "expected value"},
    {ReadError::InvalidEscape, "invalid escape"},
    {ReadError::InvalidNumber, "invalid number"},
    {ReadError::NumberOutOfRange, "number out of range"},
    {ReadError::InvalidUnicode, "invalid unicode code point"},
    {ReadError::ControlCharacter, "control character (\\u0000-\\u001F) found while parsing a string"},
    {ReadError::KeyMustBeString, "key must be a string"},
    {ReadError::LoneSurrogate, "lone leading surrogate in hex escape"},
    {ReadError::UnfinishedSurrogate, "unexpected end of hex escape"},
    {ReadError::TrailingComma, "trailing comma"},
    {ReadError::TrailingCharacters, "trailing characters"},
    {ReadError::RecursionLimit, "recursion limit exceeded"},
    {ReadError::InvalidType, "invalid type: {}, expected {}"},
    {ReadError::InvalidValue, "invalid value: {}, expected {}"},
    {ReadError::InvalidLength, "invalid length {}, expected {}"},
    {ReadError::MissingField, "missing field `{}`"},
    {ReadError::DuplicateField, "duplicate field `{}`"},
};

inline constexpr size_t kReadErrorCount = std::size(kReadErrorTexts);

constexpr bool texts_follow_kinds() {
    for (size_t i = 0; i < kReadErrorCount; ++i) {
        if (static_cast<size_t>(kReadErrorTexts[i].kind) != i || kReadErrorTexts[i].text.empty()) return false;
    }
    return static_cast<size_t>(ReadError::DuplicateField) + 1 == kReadErrorCount;
}
static_assert(texts_follow_kinds(), "one text per reader error kind, in the order of the kinds");

// The message of `kind`, each "{}" replaced by the next detail.
std::string read_error_message(ReadError kind, std::string_view first = {}, std::string_view second = {});

}  // namespace tovi::index_file
