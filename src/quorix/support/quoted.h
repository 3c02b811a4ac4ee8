#pragma once
// The quoted form of values inside error texts: single quotes and backslash escapes, as a person
// reading a log expects ('high', 'it\'s'), and sets written {'a', 'b'}.

#include <string>
#include <string_view>
#include <vector>

namespace quorix::support {

// 'text' with \\, \', \n, \r and \t escaped, and every other character that is not printable
// (see is_printable) written \xhh, \uhhhh or \Uhhhhhhhh; printable characters beyond ASCII stay
// as they are, and a byte that is not valid UTF-8 is written \xhh. Double quotes are used instead
// when the text holds a single quote and no double quote ("it's").
std::string repr(std::string_view text);

// {'a', 'b'}: the items in the order given.
std::string quoted_set(const std::vector<std::string>& items);

// ['a', 'b']: the items in the order given.
std::string quoted_list(const std::vector<std::string>& items);

}  // namespace quorix::support
