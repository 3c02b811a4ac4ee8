#include "quorix/support/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorix::support {

namespace {

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF):
// exactly what the library's writer accepts.
bool valid_utf8(std::string_view text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) { ++p; continue; }
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) length = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - p) < length) return false;
        if (p[1] < low || p[1] > high) return false;
        for (std::size_t i = 2; i < length; ++i)
            if (p[i] < 0x80 || p[i] > 0xBF) return false;
        p += length;
    }
    return true;
}

// What the allocator hands out for a request of `bytes`: glibc's malloc puts an 8-byte header
// before each block and rounds it up to 16 bytes, 32 at the least. Other allocators differ a
// little; the figure bounds caches and logs, it does not account for every byte.
constexpr std::size_t heap_block(std::size_t bytes)
{
    return std::max<std::size_t>(32, (bytes + 8 + 15) & ~std::size_t{15});
}

// The heap a value holds itself, its members and elements left out: the block of its text, list
// or map, and for a list or map the buffer of its entries with its spare room, and the keys.
std::size_t own_heap(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::string:
        return heap_block(sizeof(Json::string_t)) + heap_footprint(value.get_ref<const Json::string_t&>());
    case Json::value_t::object: {
        const auto& members = value.get_ref<const Json::object_t&>();
        std::size_t bytes = heap_block(sizeof(Json::object_t));
        if (members.capacity()) bytes += heap_block(members.capacity() * sizeof(Json::object_t::value_type));
        for (const auto& member : members) bytes += heap_footprint(member.first);
        return bytes;
    }
    case Json::value_t::array: {
        const auto& elements = value.get_ref<const Json::array_t&>();
        std::size_t bytes = heap_block(sizeof(Json::array_t));
        if (elements.capacity()) bytes += heap_block(elements.capacity() * sizeof(Json));
        return bytes;
    }
    case Json::value_t::binary: {
        const auto& bytes = value.get_binary();
        return heap_block(sizeof(Json::binary_t)) + (bytes.capacity() ? heap_block(bytes.capacity()) : 0);
    }
    default:
        return 0;  // numbers, flags and null live in the value's own 16 bytes
    }
}

// Writes straight into the caller's buffer, through a cursor: the buffer is sized up front (to
// its whole capacity, which a reused buffer already has) and cut to what was written at the end,
// so a byte costs a store rather than a call. Texts are escaped here (the common case: no byte
// needs more than copying); a text with non-ASCII characters that must be escaped, or that is not
// UTF-8, goes through the library's own writer, which escapes it the same way or throws its error.
class Writer {
public:
    // `expected`: how many bytes the caller expects to be written, room made for them at once;
    // none: all the capacity the buffer has (a reused buffer), each byte of which is first
    // cleared, which a buffer of megabytes that is appended to again and again should not pay.
    Writer(std::string& out, int indent, bool ensure_ascii, std::optional<std::size_t> expected = std::nullopt)
        : _out(out), _used(out.size()), _indent(indent), _ensure_ascii(ensure_ascii)
    {
        _out.resize(expected ? _used + *expected : std::max(_out.capacity(), _used + 64));
        _data = _out.data();
        _capacity = _out.size();
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    // Also when a throw leaves the text unfinished: the buffer then holds what was written.
    ~Writer() { _out.resize(_used); }

    // heap_footprint of what was written so far.
    std::size_t footprint() const { return _footprint; }

    // One string on its own, as a value.
    void string(const std::string& value) { text(value); }

    void write(const Json& value, int depth)
    {
        const bool single = _indent < 0;
        _footprint += own_heap(value);
        if (value.is_object()) {
            if (value.empty()) return put("{}");
            put('{');
            bool first = true;
            for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
                if (!first) put(single ? std::string_view(", ") : std::string_view(","));
                first = false;
                if (!single) newline(depth + 1);
                text(key);
                put(": ");
                write(member, depth + 1);
            }
            if (!single) newline(depth);
            put('}');
        } else if (value.is_array()) {
            if (value.empty()) return put("[]");
            put('[');
            bool first = true;
            for (const auto& element : value) {
                if (!first) put(single ? std::string_view(", ") : std::string_view(","));
                first = false;
                if (!single) newline(depth + 1);
                write(element, depth + 1);
            }
            if (!single) newline(depth);
            put(']');
        } else {
            scalar(value);
        }
    }

private:
    // Room for `bytes` more at the cursor.
    char* room(std::size_t bytes)
    {
        if (_capacity - _used < bytes) [[unlikely]]
            grow(bytes);
        return _data + _used;
    }

    [[gnu::noinline]] void grow(std::size_t bytes)
    {
        // The buffer's spare capacity first, then twice the room.
        const std::size_t needed = _used + bytes;
        _out.resize(needed <= _out.capacity() ? _out.capacity() : std::max(_capacity * 2, needed));
        _data = _out.data();
        _capacity = _out.size();
    }

    void put(char c)
    {
        *room(1) = c;
        ++_used;
    }

    void put(std::string_view bytes)
    {
        std::memcpy(room(bytes.size()), bytes.data(), bytes.size());
        _used += bytes.size();
    }

    void newline(int depth)
    {
        const auto spaces = static_cast<std::size_t>(depth * _indent);
        char* at = room(1 + spaces);
        *at = '\n';
        std::memset(at + 1, ' ', spaces);
        _used += 1 + spaces;
    }

    // Whether any byte of the eight in `word` may need more than copying: a control character,
    // '"', '\\', DEL where it is escaped, and a non-ASCII byte until the text is known to be UTF-8.
    // A word without one is copied as it is; a word with one is looked at byte by byte.
    static bool may_need_escape(std::uint64_t word, bool non_ascii_checked, bool ensure_ascii)
    {
        constexpr std::uint64_t ones = 0x0101010101010101ULL;
        constexpr std::uint64_t highs = 0x8080808080808080ULL;
        // A byte below n: the subtraction borrows into its high bit (bytes that had it set are
        // left to the non-ASCII test). Bytes after a real match may match falsely, never before.
        const auto below = [&](std::uint64_t n) { return (word - n * ones) & ~word & highs; };
        const auto equal = [&](std::uint64_t c) {
            const std::uint64_t x = word ^ (c * ones);
            return (x - ones) & ~x & highs;
        };
        std::uint64_t found = below(0x20) | equal('"') | equal('\\');
        if (ensure_ascii) found |= equal(0x7F) | (word & highs);
        else if (!non_ascii_checked) found |= word & highs;
        return found != 0;
    }

    // Copies the text as it scans it, a word at a time where no byte needs escaping. Room for the
    // rest of the text and the closing quote is made before each stretch of copying, so plain bytes
    // are stored without a check.
    void text(const std::string& value)
    {
        static constexpr char hex[] = "0123456789abcdef";
        const std::size_t opening = _used;
        const char* const source = value.data();
        const std::size_t size = value.size();
        room(size + 2);
        _data[_used++] = '"';
        bool checked = false;  // whether the non-ASCII characters were found well-formed
        std::size_t i = 0;
        while (i < size) {
            if (size - i >= 8) {
                std::uint64_t word;
                std::memcpy(&word, source + i, sizeof word);
                if (!may_need_escape(word, checked, _ensure_ascii)) {
                    std::memcpy(_data + _used, &word, sizeof word);
                    _used += sizeof word;
                    i += sizeof word;
                    continue;
                }
            }
            const auto c = static_cast<unsigned char>(source[i++]);
            if (c >= 0x80 && !checked) {
                if (_ensure_ascii || !valid_utf8(value)) {
                    _used = opening;
                    put(Json(value).dump(-1, ' ', _ensure_ascii));  // throws for text that is not UTF-8
                    return;
                }
                checked = true;
            }
            if (c >= 0x80 || (c >= 0x20 && c != '"' && c != '\\' && (c != 0x7F || !_ensure_ascii))) {
                _data[_used++] = static_cast<char>(c);
                continue;
            }
            switch (c) {
            case '"': put("\\\""); break;
            case '\\': put("\\\\"); break;
            case '\b': put("\\b"); break;
            case '\f': put("\\f"); break;
            case '\n': put("\\n"); break;
            case '\r': put("\\r"); break;
            case '\t': put("\\t"); break;
            default: {
                const char escaped[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0x0F]};
                put(std::string_view(escaped, sizeof escaped));
            }
            }
            room(size - i + 1);
        }
        _data[_used++] = '"';
    }

    void scalar(const Json& value)
    {
        switch (value.type()) {
        case Json::value_t::string: {
            text(value.get_ref<const std::string&>());
            return;
        }
        case Json::value_t::null: put("null"); return;
        case Json::value_t::boolean: put(value.get<bool>() ? std::string_view("true") : std::string_view("false")); return;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: {
            char digits[24];
            const auto end = value.is_number_unsigned()
                                 ? std::to_chars(digits, digits + sizeof digits, value.get<std::uint64_t>()).ptr
                                 : std::to_chars(digits, digits + sizeof digits, value.get<std::int64_t>()).ptr;
            put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
            return;
        }
        case Json::value_t::number_float: {
            const double number = value.get<double>();
            if (std::isnan(number)) return put("NaN");
            if (std::isinf(number)) return put(number > 0 ? std::string_view("Infinity") : std::string_view("-Infinity"));
            break;
        }
        default:
            break;
        }
        put(value.dump(-1, ' ', _ensure_ascii));
    }

    std::string& _out;
    char* _data = nullptr;       // _out's bytes,
    std::size_t _capacity = 0;   // all of them,
    std::size_t _used;           // and those written; the rest is room
    std::size_t _footprint = 0;
    int _indent;        // < 0: single-line form
    bool _ensure_ascii;
};

// Marks a non-finite number while the text goes through the strict parser. The NUL makes a clash
// with real data practically impossible.
constexpr std::string_view NAN_MARK{"\0quorix:NaN", 11};
constexpr std::string_view POS_INF_MARK{"\0quorix:+Inf", 12};
constexpr std::string_view NEG_INF_MARK{"\0quorix:-Inf", 12};

std::string escape_mark(std::string_view mark)
{
    std::string text = "\"\\u0000";
    text.append(mark.substr(1));
    text.push_back('"');
    return text;
}

// Replaces the bare words NaN, Infinity and -Infinity (outside strings) by marker strings.
bool substitute_words(std::string_view text, std::string& result)
{
    bool found = false;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            result.push_back(c);
            if (c == '\\' && i + 1 < text.size()) result.push_back(text[++i]);
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') { in_string = true; result.push_back(c); continue; }
        if (text.substr(i, 3) == "NaN") { result += escape_mark(NAN_MARK); i += 2; found = true; continue; }
        if (text.substr(i, 8) == "Infinity") { result += escape_mark(POS_INF_MARK); i += 7; found = true; continue; }
        if (text.substr(i, 9) == "-Infinity") { result += escape_mark(NEG_INF_MARK); i += 8; found = true; continue; }
        result.push_back(c);
    }
    return found;
}

// Builds the value of a JSON text from the library's parser's events, as its own builder does,
// but without looking anything up while it reads. The library's builder puts each member of a map
// through the map's operator[], which looks the key up among the members read so far: a map of n
// keys costs n * n / 2 comparisons (150,000 keys took 30 s and more). Here the entries of the lists
// and maps that are still open wait on two stacks and are moved into their list or map once, when
// it closes, into a buffer of their exact size; a map's duplicate keys are found then, by sorting
// its keys when it has many (a hash table would let a text of keys chosen to collide make the
// search quadratic again; sorted, they cost only string comparisons). A duplicate key keeps its first place with its last value, as the
// library's builder does.
class ValueBuilder {
public:
    // `marks`: whether the text went through substitute_words, so that marker strings stand
    // for the words NaN, Infinity and -Infinity.
    explicit ValueBuilder(bool marks) : _marks(marks) {}

    Json take() { return std::move(_root); }
    // Whether a marker stood where a key is expected: {NaN: 1} is no JSON. Told only once the
    // whole text has been read, so that a syntax fault anywhere in it is the one reported.
    bool number_as_key() const { return _number_as_key; }

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool value) { return put(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return put(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return put(Json(value)); }
    bool number_float(Json::number_float_t value, const Json::string_t&) { return put(Json(value)); }
    bool binary(Json::binary_t& value) { return put(Json::binary(std::move(value))); }

    // The lexer clears its buffer before the next token, so its text can be taken, not copied.
    bool string(Json::string_t& value)
    {
        if (_marks && !value.empty() && value.front() == '\0') {
            if (value == NAN_MARK) return put(Json(std::numeric_limits<double>::quiet_NaN()));
            if (value == POS_INF_MARK) return put(Json(std::numeric_limits<double>::infinity()));
            if (value == NEG_INF_MARK) return put(Json(-std::numeric_limits<double>::infinity()));
        }
        return put(Json(std::move(value)));
    }

    bool key(Json::string_t& key)
    {
        if (_marks && (key == NAN_MARK || key == POS_INF_MARK || key == NEG_INF_MARK)) _number_as_key = true;
        _members.emplace_back(std::move(key), nullptr);
        return true;
    }

    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }

    bool end_array()
    {
        const std::size_t first = _open.back().first;
        _open.pop_back();
        Json value(Json::value_t::array);
        auto& elements = value.get_ref<Json::array_t&>();
        if (first == 0) {
            // No open list holds entries below it (the outermost list, or one in maps only): the
            // stack becomes the list, so the largest list of a text is never held twice.
            elements = std::move(_elements);
            _elements.clear();
            return put(std::move(value));
        }
        elements.reserve(_elements.size() - first);
        for (auto it = _elements.begin() + static_cast<std::ptrdiff_t>(first); it != _elements.end(); ++it)
            elements.push_back(std::move(*it));
        _elements.erase(_elements.begin() + static_cast<std::ptrdiff_t>(first), _elements.end());
        return put(std::move(value));
    }

    bool end_object()
    {
        const std::size_t first = _open.back().first;
        _open.pop_back();
        const std::size_t count = _members.size() - first;
        const bool duplicates = drop_duplicates(first, count);
        Json value(Json::value_t::object);
        auto& members = value.get_ref<Json::object_t&>();
        // An ordered map is a vector of pairs whose keys are const: it would copy each member,
        // value and all, whenever it grew. Room for all of them is made first.
        members.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            if (duplicates && _dropped[i]) continue;
            auto& member = _members[first + i];
            members.emplace_back(std::move(member.first), std::move(member.second));
        }
        _members.erase(_members.begin() + static_cast<std::ptrdiff_t>(first), _members.end());
        return put(std::move(value));
    }

    // The parser's own error, thrown as its builder throws it. A number out of range ends just
    // before `position`; where it starts is kept, so the rest of the text can be looked at.
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& error)
    {
        if constexpr (std::is_same_v<Exception, Json::out_of_range>) {
            _overflow_end = position;
            _overflow_start = position >= token.size() ? position - token.size() : position;
        }
        throw error;
    }

    std::size_t overflow_start() const { return _overflow_start; }
    std::size_t overflow_end() const { return _overflow_end; }

private:
    struct Open {
        bool map;
        std::size_t first;  // where its entries start on their stack
    };

    // Up to this many keys a map's duplicates are found by comparing each key with the earlier
    // ones, which is cheaper than sorting so few.
    static constexpr std::size_t FEW_KEYS = 8;

    bool open(bool map)
    {
        _open.push_back({map, map ? _members.size() : _elements.size()});
        return true;
    }

    bool put(Json&& value)
    {
        if (_open.empty()) _root = std::move(value);
        else if (_open.back().map) _members.back().second = std::move(value);
        else _elements.push_back(std::move(value));
        return true;
    }

    // Moves the last value of each duplicate key to the key's first member and marks the other
    // members in _dropped; returns whether there were any.
    bool drop_duplicates(std::size_t first, std::size_t count)
    {
        if (count < 2) return false;
        const auto key = [&](std::size_t i) -> const std::string& { return _members[first + i].first; };
        bool found = false;
        const auto drop = [&](std::size_t kept, std::size_t later) {
            if (!found) _dropped.assign(count, false);
            found = true;
            _members[first + kept].second = std::move(_members[first + later].second);
            _dropped[later] = true;
        };
        if (count <= FEW_KEYS) {
            for (std::size_t i = 1; i < count; ++i)
                for (std::size_t j = 0; j < i; ++j)
                    if (key(j) == key(i)) {
                        drop(j, i);  // j is the key's first place: no earlier one matched it
                        break;
                    }
            return found;
        }
        // Sorted by the keys' hashes, and by the keys themselves only where hashes are equal:
        // equal keys end up next to each other, in the order they were read (the first is the
        // key's place, the last its value), at the cost of integer comparisons for all but keys
        // whose hashes collide, chosen so or not.
        _order.resize(count);
        for (std::size_t i = 0; i < count; ++i) _order[i] = {std::hash<std::string>{}(key(i)), i};
        std::sort(_order.begin(), _order.end(), [&](const Keyed& a, const Keyed& b) {
            if (a.hash != b.hash) return a.hash < b.hash;
            const int order = key(a.index).compare(key(b.index));
            return order < 0 || (order == 0 && a.index < b.index);
        });
        for (std::size_t i = 0; i < count;) {
            std::size_t end = i + 1;
            while (end < count && _order[end].hash == _order[i].hash && key(_order[end].index) == key(_order[i].index)) ++end;
            for (std::size_t later = i + 1; later < end; ++later) drop(_order[i].index, _order[later].index);
            i = end;
        }
        return found;
    }

    Json _root;
    std::vector<Open> _open;
    std::vector<Json> _elements;                          // of the open lists, innermost last
    std::vector<std::pair<std::string, Json>> _members;   // of the open maps, innermost last
    struct Keyed {
        std::size_t hash;
        std::size_t index;
    };
    std::vector<Keyed> _order;                            // scratch of drop_duplicates
    std::vector<bool> _dropped;                           // likewise
    bool _marks;
    bool _number_as_key = false;
    std::size_t _overflow_start = 0;
    std::size_t _overflow_end = 0;
};

// Follows the parser's events without building anything, to tell whether a text is JSON as far
// as it goes. The parser itself keeps a bit per open list or map, however deep they go.
class SyntaxCheck {
public:
    explicit SyntaxCheck(bool marks) : _marks(marks) {}

    bool number_as_key() const { return _number_as_key; }

    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(Json::number_integer_t) { return true; }
    bool number_unsigned(Json::number_unsigned_t) { return true; }
    bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
    bool binary(Json::binary_t&) { return true; }
    bool string(Json::string_t&) { return true; }
    bool key(Json::string_t& key)
    {
        if (_marks && (key == NAN_MARK || key == POS_INF_MARK || key == NEG_INF_MARK)) _number_as_key = true;
        return true;
    }
    bool start_object(std::size_t) { return true; }
    bool start_array(std::size_t) { return true; }
    bool end_object() { return true; }
    bool end_array() { return true; }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error)
    {
        throw error;
    }

private:
    bool _marks;
    bool _number_as_key = false;
};

// A bound that a text goes past, found on the text before anything is built.
struct ShapeFault {
    int id;
    std::size_t at;  // offset of the bracket or comma that goes past it
    std::string what;
};

// Finds where a text's lists and maps nest deeper than MAX_JSON_DEPTH, or where it holds more than
// `max_values` entries (each list and map, and each comma between two of their entries): the
// parser must not build a value that could not be copied or written without overflowing the
// stack, or that would take far more memory than its text. Brackets and commas inside strings do
// not count; a text whose brackets do not match is left to the parser to refuse.
std::optional<ShapeFault> shape_fault(std::string_view text, std::size_t max_values)
{
    std::size_t depth = 0;
    std::size_t values = 0;
    bool in_string = false;
    const auto too_many = [&](std::size_t at) -> std::optional<ShapeFault> {
        if (++values <= max_values) return std::nullopt;
        return ShapeFault{TOO_MANY_VALUES_ERROR_ID, at, "syntax error: more than " + std::to_string(max_values) + " values"};
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        switch (c) {
        case '"': in_string = true; break;
        case '[':
        case '{':
            if (++depth > MAX_JSON_DEPTH)
                return ShapeFault{TOO_DEEP_ERROR_ID, i,
                                  "syntax error: nesting deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels"};
            if (auto fault = too_many(i)) return fault;
            break;
        case ']':
        case '}':
            if (depth > 0) --depth;
            break;
        case ',':
            if (auto fault = too_many(i)) return fault;
            break;
        default: break;
        }
    }
    return std::nullopt;
}

// Throws the parser's syntax error when `text` stops being JSON before its end; returns when the
// parser reads all of it as JSON or as the start of a JSON text, or reaches a number out of range
// in it (a bound of its own, not a syntax fault). `marks`: as for ValueBuilder.
void require_json_as_far_as_it_goes(std::string_view text, bool marks)
{
    SyntaxCheck check(marks);
    try {
        Json::sax_parse(text.begin(), text.end(), &check);
    } catch (const Json::parse_error& error) {
        // The parser reports running out of text one byte past its end.
        if (error.byte <= text.size()) throw;
    } catch (const Json::out_of_range&) {
        return;
    }
    if (check.number_as_key())
        throw Json::parse_error::create(101, 0, "syntax error: a number where a key is expected", nullptr);
}

// `text` as the strict parser reads it: the words NaN, Infinity and -Infinity replaced by marker
// strings (in `substituted`), or `text` itself when it holds none, as most texts do; `marks` tells
// which.
std::string_view without_words(std::string_view text, std::string& substituted, bool& marks)
{
    marks = false;
    if (text.find("NaN") == std::string_view::npos && text.find("Infinity") == std::string_view::npos) return text;
    substituted.reserve(text.size());
    marks = substitute_words(text, substituted);
    return marks ? std::string_view(substituted) : text;
}

// The same for a prefix of a text that has not been through substitute_words.
void require_json_prefix(std::string_view prefix)
{
    std::string substituted;
    bool marks = false;
    const std::string_view text = without_words(prefix, substituted, marks);
    require_json_as_far_as_it_goes(text, marks);
}

}  // namespace

std::string dump_line(const Json& value, bool ensure_ascii)
{
    std::string out;
    Writer(out, -1, ensure_ascii).write(value, 0);
    return out;
}

void append_json_string(std::string& out, const std::string& text, bool ensure_ascii)
{
    Writer(out, -1, ensure_ascii, text.size() + 2).string(text);
}

std::string dump_indented(const Json& value, int indent, bool ensure_ascii)
{
    std::string out;
    dump_indented_into(out, value, indent, ensure_ascii);
    return out;
}

std::size_t dump_indented_into(std::string& out, const Json& value, int indent, bool ensure_ascii)
{
    out.clear();
    Writer writer(out, indent < 0 ? 0 : indent, ensure_ascii);
    writer.write(value, 0);
    return sizeof(Json) + writer.footprint();
}

std::size_t heap_footprint(const std::string& text)
{
    static const std::size_t inline_capacity = std::string().capacity();
    return text.capacity() > inline_capacity ? heap_block(text.capacity() + 1) : 0;
}

std::size_t heap_footprint(const Json& value)
{
    std::size_t bytes = own_heap(value);
    if (value.is_object()) {
        for (const auto& member : value.get_ref<const Json::object_t&>()) bytes += heap_footprint(member.second);
    } else if (value.is_array()) {
        for (const Json& element : value.get_ref<const Json::array_t&>()) bytes += heap_footprint(element);
    }
    return bytes;
}

std::size_t approximate_footprint(const Json& value)
{
    return sizeof(Json) + heap_footprint(value);
}

Json parse_json(std::string_view text)
{
    return parse_json(text, std::numeric_limits<std::size_t>::max());
}

Json parse_json(std::string_view text, std::size_t max_values)
{
    if (const std::optional<ShapeFault> fault = shape_fault(text, max_values)) {
        require_json_prefix(text.substr(0, fault->at + 1));
        throw Json::parse_error::create(fault->id, fault->at + 1, fault->what, nullptr);
    }
    std::string substituted;
    bool marks = false;
    text = without_words(text, substituted, marks);
    ValueBuilder builder(marks);
    try {
        Json::sax_parse(text.begin(), text.end(), &builder);
    } catch (const Json::out_of_range& error) {
        // A number too large for a double ("1e400", an integer of 400 digits) is refused like a
        // text over the other bounds, so callers that handle unreadable text handle it too; but
        // only in JSON: the parser stops at the number, so the text goes through once more with a
        // plain number in its place ("1e400 is large" is prose).
        std::string rest(text);
        if (builder.overflow_end() <= rest.size() && builder.overflow_start() < builder.overflow_end())
            rest.replace(builder.overflow_start(), builder.overflow_end() - builder.overflow_start(), "0");
        require_json_as_far_as_it_goes(rest, marks);
        throw Json::parse_error::create(NUMBER_OUT_OF_RANGE_ERROR_ID, builder.overflow_end(), error.what(), nullptr);
    }
    if (builder.number_as_key())
        throw Json::parse_error::create(101, 0, "syntax error: a number where a key is expected", nullptr);
    return builder.take();
}

}  // namespace quorix::support
