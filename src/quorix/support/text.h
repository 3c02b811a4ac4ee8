#pragma once
// Text helpers that count Unicode code points, since LLM texts carry emoji and non-Latin scripts,
// and the UTF-8 repair applied where text enters from outside (files, LLM answers).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorix::support {

// Number of code points of a UTF-8 text (an invalid byte counts as one).
std::size_t code_points(std::string_view text);

// The first `count` code points of the text; never splits a UTF-8 sequence.
std::string cut_code_points(std::string_view text, std::size_t count);

// At most `count` code points of the text: the text itself when it is that short, else its start
// with an ellipsis as its last code point. Only the start of a long text is looked at, so a name
// or title of megabytes costs no more than a short one.
std::string cut_with_ellipsis(std::string_view text, std::size_t count);

// The text without its first `count` code points.
std::string skip_code_points(std::string_view text, std::size_t count);

bool is_valid_utf8(std::string_view text);

// The code point whose UTF-8 sequence starts at text[i], with the sequence's length in bytes;
// nothing when the byte there does not start a valid sequence.
struct CodePoint {
    char32_t value;
    std::size_t length;
};
std::optional<CodePoint> code_point_at(std::string_view text, std::size_t i);

// Whether a code point is printable: every character but those of the Unicode categories Other
// (controls, format characters, surrogates, private use, unassigned) and Separator, except that
// the ASCII space is printable.
bool is_printable(char32_t cp);

// The text with every invalid UTF-8 sequence replaced by U+FFFD; valid text comes back unchanged.
std::string repair_utf8(std::string_view text);
// The same in place: a valid text (the common case, and megabytes at times) is not copied.
void repair_utf8_in_place(std::string& text);

// The text as it may be written to a terminal: every C0 and C1 control character and DEL
// becomes U+FFFD, as does every invalid UTF-8 sequence (a lone byte 0x9B is a CSI to some
// terminals), so that text from an LLM or a file cannot retitle the window, clear the screen, move
// the cursor back over what was printed or cut the output short. A multi-line text keeps its
// newlines (LF, and CR LF) and tabs; a single-line field has those replaced too.
std::string terminal_text(std::string_view text, bool multi_line);

// Unicode's default lower-case mapping (ICU, root locale): context-dependent final sigma and
// special mappings included, so "ΟΔΟΣ" lowers to "οδος" and "İ" to "i̇". Bytes that are not
// UTF-8 become U+FFFD. No Qt needed.
std::string to_lower(std::string_view text);

// ASCII-only lower-casing, for protocol words and error phrases.
std::string ascii_lower(std::string_view text);

// Removes leading and trailing ASCII white space.
std::string trim(std::string_view text);

// An LLM answer's text as it is read: code fences dropped ("```" with an optional "json" and the
// white space after it) and white space trimmed as Unicode counts it. The fences are dropped into
// `stripped`, and only when there are any: an answer can be megabytes, and one without fences is
// looked at where it is.
std::string_view answer_body(std::string_view text, std::string& stripped);

// Whether an LLM answer says nothing: empty, blank or the JSON null, code fences aside. Such an
// answer stands for no answer at all wherever a summary or synthesis is taken from the LLM.
bool says_nothing(std::string_view answer);

}  // namespace quorix::support
