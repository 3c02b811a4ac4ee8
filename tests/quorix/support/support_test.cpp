#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "harness/temp_dir.h"
#include "quorix/support/clock.h"
#include "quorix/support/errors.h"
#include "quorix/support/files.h"
#include "quorix/support/json_text.h"
#include "quorix/support/logging.h"
#include "quorix/support/paths.h"
#include "quorix/support/quoted.h"
#include "quorix/support/text.h"
#include "quorix/support/uuid.h"

using namespace quorix;
using namespace quorix::support;

TEST(Uuid, IsVersion4TextAndUnique)
{
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = new_uuid4();
        ASSERT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
    EXPECT_EQ(short_id("0123456789abcdef"), "01234567");
    EXPECT_EQ(short_id("abc"), "abc");
    EXPECT_EQ(short_id("täsk-ïd-ünïcode"), "täsk-ïd-");  // characters, not bytes
}

TEST(Clock, IsoTextLeavesOutZeroMicroseconds)
{
    EXPECT_EQ(iso_utc(make_utc(2026, 12, 14, 5, 7, 1)), "2026-12-14T05:07:01+00:00");
    EXPECT_EQ(iso_utc(make_utc(2026, 1, 2, 3, 4, 5, 42)), "2026-01-02T03:04:05.000042+00:00");
    // Sub-microsecond parts are cut, not rounded into a non-zero fraction.
    EXPECT_EQ(iso_utc(make_utc(2026, 1, 2) + std::chrono::nanoseconds(999)), "2026-01-02T00:00:00+00:00");
}

TEST(Clock, IsoTextAgreesWithTheCalendarOfTheSystem)
{
    // Leap days, year ends and the last microsecond of a day, then instants spread over 130 years,
    // against the C library's own calendar.
    std::vector<TimePoint> instants = {make_utc(2024, 2, 29, 23, 59, 59, 999999), make_utc(1999, 12, 31, 23, 59, 59),
                                       make_utc(2000, 1, 1), make_utc(1970, 1, 1, 0, 0, 0, 1),
                                       make_utc(2100, 3, 1, 12, 30, 0, 500000)};
    for (TimePoint t = make_utc(1970, 1, 1); t < make_utc(2100, 1, 1); t += std::chrono::seconds(86400 * 37 + 3607))
        instants.push_back(t + std::chrono::microseconds((t.time_since_epoch().count() / 1000) % 1000000));
    for (const TimePoint t : instants) {
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                                t - std::chrono::floor<std::chrono::seconds>(t)).count();
        std::string expected = format_utc(t, "%Y-%m-%dT%H:%M:%S");
        if (micros != 0) expected += "." + std::string(6 - std::to_string(micros).size(), '0') + std::to_string(micros);
        EXPECT_EQ(iso_utc(t), expected + "+00:00");
    }
}

TEST(Clock, FixedClockIsSeenEverywhereAndReleased)
{
    const auto instant = make_utc(2030, 6, 1, 12);
    {
        FixedClock fixed(instant);
        EXPECT_EQ(now_iso(), "2030-06-01T12:00:00+00:00");
        EXPECT_DOUBLE_EQ(epoch_seconds(), 1906545600.0);
        EXPECT_EQ(format_utc(utc_now(), "%Y%m%dT%H%M%SZ"), "20300601T120000Z");
    }
    EXPECT_NE(utc_now(), instant);
}

TEST(JsonText, SingleLineFormKeepsOrderAndNonAscii)
{
    Json value = {{"z", 1}, {"a", Json::array({1, "two", nullptr, true})}, {"é", "ü 😀"}, {"o", Json::object()}};
    EXPECT_EQ(dump_line(value), R"({"z": 1, "a": [1, "two", null, true], "é": "ü 😀", "o": {}})");
    EXPECT_EQ(dump_line(value, true),
              R"({"z": 1, "a": [1, "two", null, true], "\u00e9": "\u00fc \ud83d\ude00", "o": {}})");
    EXPECT_EQ(dump_line(Json("quote\" back\\ nl\n ctl\x01")), R"("quote\" back\\ nl\n ctl\u0001")");
}

TEST(JsonText, IndentedForm)
{
    Json value = {{"a", 1.5}, {"b", Json::array({1, 2})}, {"c", Json::array()}, {"d", {{"e", "f"}}}};
    EXPECT_EQ(dump_indented(value, 2),
              "{\n  \"a\": 1.5,\n  \"b\": [\n    1,\n    2\n  ],\n  \"c\": [],\n  \"d\": {\n    \"e\": \"f\"\n  }\n}");
}

TEST(JsonText, IndentedFormIsTheLibrarysText)
{
    // Every finite value writes as the library's own indented text, in both character forms.
    const Json values[] = {
        Json::object(),
        Json::array(),
        Json("plain"),
        Json(""),
        Json("quote\" back\\ slash/ \b\f\n\r\t \x01\x1f \x7f end"),
        Json("é ü 😀 中文 \xe2\x80\xa8"),
        Json(std::string(3000, '\x01') + std::string(3000, '"') + std::string(3000, 'a')),  // grows the buffer by escapes
        Json{{"z", 1}, {"a", -7}, {"u", std::numeric_limits<std::uint64_t>::max()}, {"i", std::numeric_limits<std::int64_t>::min()}},
        Json{{"f", 1.0}, {"g", 0.1}, {"h", -2.5e-300}, {"b", true}, {"n", nullptr}, {"no", false}},
        Json{{"tasks", Json::array({Json{{"id", "1"}, {"dependencies", Json::array()}, {"result", "line\nline"}},
                                    Json{{"id", "2"}, {"dependencies", Json::array({"1"})}, {"result", nullptr}}})},
             {"logs", Json::array({Json::array({Json::object(), Json::array({1, 2})})})},
             {"ключ \"k\"", "значение"}},
    };
    std::string buffer;
    for (const Json& value : values) {
        for (const int indent : {0, 2, 4}) {
            for (const bool ascii : {false, true}) {
                EXPECT_EQ(dump_indented(value, indent, ascii), value.dump(indent, ' ', ascii)) << value.dump();
            }
        }
        // The footprint the writer counts on its way is the one a walk of the value counts.
        EXPECT_EQ(dump_indented_into(buffer, value), approximate_footprint(value)) << value.dump();
    }
    // Texts are scanned eight bytes at a time: a byte that needs escaping (or a non-ASCII one, or
    // one that is not UTF-8) is found at every place in and across those words.
    for (const std::string special : {"\"", "\\", "\n", "\x01", "\x1f", "\x7f", "\xc3\xa9", "\xf0\x9f\x98\x80", "\xff"}) {
        for (std::size_t at = 0; at <= 20; ++at) {
            std::string text(20, 'x');
            text.insert(at, special);
            const Json value(text);
            for (const bool ascii : {false, true}) {
                if (special == "\xff") EXPECT_THROW(dump_line(value, ascii), nlohmann::json::type_error) << at;
                else EXPECT_EQ(dump_line(value, ascii), value.dump(-1, ' ', ascii)) << at;
            }
        }
    }
    // The buffer form drops what the buffer held before.
    buffer = "old content that is longer than the new";
    dump_indented_into(buffer, Json{{"a", "b"}});
    EXPECT_EQ(buffer, "{\n  \"a\": \"b\"\n}");
    // Text that is not UTF-8 fails as the library's writer fails, in keys and values alike.
    for (const char* bad : {"\xff", "a\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "ok \xe2\x82\xac \x80"}) {
        EXPECT_THROW(dump_indented(Json(bad)), nlohmann::json::type_error) << bad;
        EXPECT_THROW(dump_indented(Json{{bad, 1}}), nlohmann::json::type_error) << bad;
        EXPECT_THROW(dump_line(Json::array({bad})), nlohmann::json::type_error) << bad;
    }
}

TEST(JsonText, NonFiniteNumbersRoundTripAsWords)
{
    Json value = {{"nan", NAN}, {"inf", INFINITY}, {"ninf", -INFINITY}, {"text", "NaN Infinity"}};
    const std::string text = dump_line(value);
    EXPECT_EQ(text, R"({"nan": NaN, "inf": Infinity, "ninf": -Infinity, "text": "NaN Infinity"})");
    const Json back = parse_json(text);
    EXPECT_TRUE(std::isnan(back["nan"].get<double>()));
    EXPECT_EQ(back["inf"].get<double>(), INFINITY);
    EXPECT_EQ(back["ninf"].get<double>(), -INFINITY);
    EXPECT_EQ(back["text"], "NaN Infinity");
    EXPECT_THROW(parse_json("{\"a\": }"), nlohmann::json::parse_error);
    EXPECT_THROW(parse_json("{\"a\": 1e400}"), nlohmann::json::parse_error);
    EXPECT_THROW(parse_json("[NaN, 1e400]"), nlohmann::json::parse_error);
    EXPECT_THROW(parse_json("{NaN: 1}"), nlohmann::json::parse_error);
    EXPECT_THROW(parse_json("{\"a\": {-Infinity: [Infinity]}}"), nlohmann::json::parse_error);
    EXPECT_EQ(dump_indented(Json{{"a", Json::array({NAN})}, {"b", {{"c", -INFINITY}}}}),
              "{\n  \"a\": [\n    NaN\n  ],\n  \"b\": {\n    \"c\": -Infinity\n  }\n}");
    EXPECT_EQ(parse_json("[1, \"x\"]"), Json::array({1, "x"}));
}

// A JSON text nested as deep as an LLM can make it in a few hundred KB.
std::string nested(std::size_t depth, const std::string& open = "[", const std::string& close = "]")
{
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
}

TEST(JsonText, NestingIsBounded)
{
    // At the bound the value is read and can be written and copied as usual.
    const Json deepest = parse_json(nested(MAX_JSON_DEPTH));
    EXPECT_EQ(dump_line(Json(deepest)), nested(MAX_JSON_DEPTH));
    std::string maps;
    for (std::size_t i = 0; i < MAX_JSON_DEPTH; ++i) maps += R"({"a": )";
    maps += "1" + std::string(MAX_JSON_DEPTH, '}');
    EXPECT_EQ(dump_line(parse_json(maps)), maps);

    // One level more, or 100,000 of them, is unreadable text, whatever the brackets are.
    for (const std::string& text : {nested(MAX_JSON_DEPTH + 1), nested(100000), nested(100000, "[{\"a\":", "}]"),
                                    nested(100000, "[", "") /* never closed */}) {
        EXPECT_THROW(parse_json(text), nlohmann::json::parse_error) << text.substr(0, 20);
    }
    // Brackets inside strings, escaped quotes included, are text, not nesting.
    const std::string brackets = "[\"" + std::string(2000, '[') + "\\\"" + std::string(2000, '{') + "\"]";
    EXPECT_EQ(parse_json(brackets), Json::array({std::string(2000, '[') + "\"" + std::string(2000, '{')}));
}

TEST(JsonText, ValuesAreBoundedWhenAsked)
{
    // Counted on the text: each list and map, and each comma between two entries.
    struct Case {
        std::string text;
        std::size_t values;
    };
    const Case cases[] = {
        {"1", 0},
        {"[1, 2, 3]", 3},
        {"[{}, {}, [[]]]", 7},
        {R"({"a": 1, "b": [true, null]})", 4},
        {R"(["a,b,[{", "}]\",{"])", 2},  // brackets, commas and an escaped quote inside texts
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_json(c.text, c.values), parse_json(c.text)) << c.text;
        if (c.values > 0) {
            try {
                parse_json(c.text, c.values - 1);
                ADD_FAILURE() << "read over its bound: " << c.text;
            } catch (const nlohmann::json::parse_error& error) {
                EXPECT_TRUE(is_too_many_values(error)) << c.text;
            }
        }
    }
    // Unbounded by default; an answer's bound refuses a text of more values at once.
    std::string maps = "[{}";
    for (std::size_t i = 0; i < MAX_ANSWER_VALUES; ++i) maps += ",{}";
    maps += "]";
    EXPECT_EQ(parse_json(maps).size(), MAX_ANSWER_VALUES + 1);
    EXPECT_THROW(parse_json(maps, MAX_ANSWER_VALUES), nlohmann::json::parse_error);
    // Text that is not JSON is refused for that, not for its size.
    try {
        parse_json("[1, 2", 100);
        ADD_FAILURE() << "read an unfinished list";
    } catch (const nlohmann::json::parse_error& error) {
        EXPECT_FALSE(is_too_many_values(error));
    }
}

// A refusal names a bound only for text that is JSON as far as the parser read before the bound
// stopped it: its callers tell "too much to read" from "not JSON" by it.
TEST(JsonText, RefusalsForABoundAreToldApartFromTextThatIsNoJson)
{
    const std::string deep = nested(MAX_JSON_DEPTH + 1);
    struct Case {
        std::string text;
        std::size_t max_values;
        BoundRefusal refusal;
    };
    const Case cases[] = {
        {deep, MAX_ANSWER_VALUES, BoundRefusal::too_deep},
        {R"({"a": [NaN, )" + deep + "]}", MAX_ANSWER_VALUES, BoundRefusal::too_deep},
        {std::string(MAX_JSON_DEPTH + 1, '['), MAX_ANSWER_VALUES, BoundRefusal::too_deep},  // never closed
        {"[1, 2, 3, 4] and then prose", 3, BoundRefusal::too_many_values},
        {"[1, 2, 3, 4", 3, BoundRefusal::too_many_values},
        {R"({"a": 1e400})", MAX_ANSWER_VALUES, BoundRefusal::number_out_of_range},
        {"[-" + std::string(10001, '1') + "]", MAX_ANSWER_VALUES, BoundRefusal::number_out_of_range},
        // No JSON before the bound is reached, whatever comes after.
        {"Brackets: " + deep, MAX_ANSWER_VALUES, BoundRefusal::none},
        {R"({"a" )" + deep + "}", MAX_ANSWER_VALUES, BoundRefusal::none},
        {"{NaN: " + deep + "}", MAX_ANSWER_VALUES, BoundRefusal::none},
        {"one, two, three, four, five", 3, BoundRefusal::none},
        {"[1,, 2, 3, 4]", 3, BoundRefusal::none},
        {"1e400 is a large number", MAX_ANSWER_VALUES, BoundRefusal::none},
    };
    for (const Case& c : cases) {
        try {
            parse_json(c.text, c.max_values);
            ADD_FAILURE() << "read: " << c.text.substr(0, 40);
        } catch (const nlohmann::json::parse_error& error) {
            EXPECT_EQ(bound_refusal(error), c.refusal) << c.text.substr(0, 40) << ": " << error.what();
        }
    }
}

TEST(JsonText, ReadsWhatTheLibraryReads)
{
    // Values, key order, duplicate keys (the later value wins, kept where the key came first, its
    // earlier value dropped whole) and the error texts that callers show are the library's.
    std::string many_duplicates = "{";
    for (int i = 0; i < 300; ++i) many_duplicates += "\"k" + std::to_string(i % 40) + "\": " + std::to_string(i) + ", ";
    many_duplicates += "\"last\": {\"k1\": [1, {\"k1\": 2, \"k1\": 3}], \"k1\": null}}";
    const std::string texts[] = {
        R"({"b": 1, "a": 2, "c": 3})",
        R"({"a": 1, "b": 2, "a": 3})",
        R"({"a": {"x": [1, 2]}, "b": true, "a": "later", "c": {"d": 1, "d": {"e": []}}})",
        R"([{"a": 1, "a": 2, "a": 3, "b": 4, "a": 5}, [], {}, [[{"": 0, "": 1}]]])",
        R"({"big": 18446744073709551615, "neg": -9223372036854775808, "f": 1.5e-300, "s": "\u00e9\ud83d\ude00"})",
        R"("just a text")",
        "  null ",
        many_duplicates,
    };
    for (const std::string& text : texts) EXPECT_EQ(dump_line(parse_json(text)), dump_line(Json::parse(text))) << text;

    const std::string faults[] = {
        "", "[1, 2", R"({"a" 1})", R"({"a": 1,})", "[1] 2", "{\"a\": \"\x01\"}", R"(["\ud800"])", "tru", "[01]",
    };
    for (const std::string& text : faults) {
        std::string expected;
        try {
            const Json read = Json::parse(text);
            ADD_FAILURE() << "the library read " << text;
        } catch (const Json::parse_error& error) {
            expected = error.what();
        }
        try {
            parse_json(text);
            ADD_FAILURE() << "read " << text;
        } catch (const Json::parse_error& error) {
            EXPECT_EQ(error.what(), expected);
        }
    }
}

TEST(JsonText, ReadingAMapCostsTimeInLineWithItsKeys)
{
    // A map of many keys against a list of as many texts (twice the values, the same bytes): a
    // parse that looks each new key up among the earlier ones takes thousands of times longer.
    constexpr std::size_t keys = 100'000;
    std::string map = "{", list = "[";
    for (std::size_t i = 0; i < keys; ++i) {
        const std::string key = "\"key " + std::to_string(i) + "\"";
        map += (i ? ", " : "") + key + ": 0";
        list += (i ? ", " : "") + key + ", 0";
    }
    map += "}";
    list += "]";
    const auto seconds = [](const std::string& text, std::size_t entries) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(parse_json(text).size(), entries);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    const double list_time = seconds(list, 2 * keys);
    const double map_time = seconds(map, keys);
    EXPECT_LT(map_time, 10 * list_time + 0.05) << map_time << " s for the map, " << list_time << " s for the list";
}

#ifdef __GLIBC__
namespace {

char* volatile probe_sink = nullptr;  // keeps a probe allocation from being left out

// The bytes the allocator has handed out and not taken back: its blocks in use, headers and
// rounding included, and its mappings of large blocks.
std::size_t allocated_bytes()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

}  // namespace
#endif

TEST(JsonText, FootprintIsWhatTheAllocatorHandsOut)
{
#ifndef __GLIBC__
    GTEST_SKIP() << "counted against glibc's allocator";
#else
    {
        // A sanitizer's allocator does not report through mallinfo2.
        const std::size_t before = allocated_bytes();
        const auto probe = std::make_unique<char[]>(1 << 20);
        probe_sink = probe.get();
        if (allocated_bytes() < before + (1 << 20)) GTEST_SKIP() << "the allocator does not report its use";
    }
    const auto list_of = [](std::size_t count, const std::string& element) {
        std::string text = "[" + element;
        for (std::size_t i = 1; i < count; ++i) text += "," + element;
        return text + "]";
    };
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"a million empty maps", list_of(1'000'000, "{}")},
        {"a million numbers", list_of(1'000'000, "7")},
        {"short texts", list_of(200'000, R"("short")")},
        {"long texts", list_of(2'000, '"' + std::string(5'000, 'x') + '"')},
        {"maps with long keys", list_of(100'000, R"({"a key that is too long to be kept inline": [1, "two"]})")},
        {"one text of megabytes", '"' + std::string(8u << 20, 'y') + '"'},
    };
    std::string buffer;
    for (const Case& c : cases) {
        const std::size_t before = allocated_bytes();
        const Json value = parse_json(c.text);
        const std::size_t taken = allocated_bytes() - before;
        // The value's own 16 bytes live on this stack, not on the heap.
        const std::size_t counted = approximate_footprint(value) - sizeof(Json);
        EXPECT_GT(counted, taken * 9 / 10) << c.name << ": counted " << counted << " of " << taken;
        EXPECT_LT(counted, taken * 11 / 10) << c.name << ": counted " << counted << " of " << taken;
        EXPECT_EQ(dump_indented_into(buffer, value), approximate_footprint(value)) << c.name;
    }
#endif
}

TEST(JsonText, InvalidUtf8IsAWriteError)
{
    EXPECT_THROW(dump_line(Json("bad \xff byte")), nlohmann::json::type_error);
}

TEST(Quoted, PythonReprStyle)
{
    struct Case { std::string in, out; };
    const Case cases[] = {
        {"high", "'high'"},
        {"it's", "\"it's\""},
        {"both ' and \"", "'both \\' and \"'"},
        {"a\\b\nc\td", "'a\\\\b\\nc\\td'"},
        {"\x01", "'\\x01'"},
        {"é", "'é'"},
        {"", "''"},
        // Characters beyond ASCII that are not printable are escaped by their code point; printable
        // ones, emoji and other scripts included, stay as they are.
        {"a\u00a0b", "'a\\xa0b'"},              // no-break space
        {"\u0085", "'\\x85'"},                   // C1 control
        {"soft\u00adhyphen", "'soft\\xadhyphen'"},
        {"zero\u200bwidth", "'zero\\u200bwidth'"},
        {"line\u2028sep", "'line\\u2028sep'"},
        {"\ufeff", "'\\ufeff'"},                 // byte order mark
        {"\ue000", "'\\ue000'"},                 // private use
        {"\U000e0001", "'\\U000e0001'"},         // language tag
        {"\U0010ffff", "'\\U0010ffff'"},         // unassigned
        {"日本 \U0001F600 \u2014", "'日本 \U0001F600 \u2014'"},
        {"bad \xff byte", "'bad \\xff byte'"},   // not UTF-8: shown by value, output stays UTF-8
    };
    for (const auto& c : cases) EXPECT_EQ(repr(c.in), c.out) << c.in;
    EXPECT_EQ(quoted_set({"a", "b"}), "{'a', 'b'}");
    EXPECT_EQ(quoted_list({"x"}), "['x']");
}

TEST(Text, CodePointCountsAndCuts)
{
    const std::string text = "a😀é文b";
    EXPECT_EQ(code_points(text), 5u);
    EXPECT_EQ(cut_code_points(text, 2), "a😀");
    EXPECT_EQ(cut_code_points(text, 99), text);
    EXPECT_EQ(skip_code_points(text, 3), "文b");
    EXPECT_EQ(cut_code_points("", 3), "");
    // An ellipsis takes the last place of a text that had to be cut; a text that fits is kept.
    EXPECT_EQ(cut_with_ellipsis(text, 5), text);
    EXPECT_EQ(cut_with_ellipsis(text, 4), "a😀é…");
    EXPECT_EQ(cut_with_ellipsis(text, 1), "…");
    EXPECT_EQ(cut_with_ellipsis(text, 0), "");
}

TEST(Text, Utf8CheckAndRepair)
{
    struct Case { std::string in; bool valid; std::string repaired; };
    const Case cases[] = {
        {"plain", true, "plain"},
        {"é😀", true, "é😀"},
        {"a\xff" "b", false, "a\xEF\xBF\xBD" "b"},
        {"cut \xE6\x96", false, "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a lone surrogate
        {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
        EXPECT_EQ(repair_utf8(c.in), c.repaired) << c.in;
        EXPECT_TRUE(is_valid_utf8(repair_utf8(c.in)));
        std::string in_place = c.in;
        repair_utf8_in_place(in_place);
        EXPECT_EQ(in_place, c.repaired) << c.in;
    }
    // ASCII is skipped eight bytes at a time: a sequence is judged right at every place in and
    // across those words.
    for (const auto& c : cases) {
        for (std::size_t at = 0; at <= 20; ++at) {
            std::string text(20, 'x');
            text.insert(at, c.in);
            EXPECT_EQ(is_valid_utf8(text), c.valid) << c.in << " at " << at;
        }
    }
}

TEST(Text, TerminalTextHasNoControlCharacters)
{
    // What an LLM or a stored record could do to a terminal: retitle it, clear it, move the
    // cursor back over what was printed, end the text early with a NUL, or do the same with the
    // one-code-point C1 forms (CSI, OSC, ST) and with raw bytes that are no UTF-8.
    const std::string r = "\uFFFD";
    struct Case {
        std::string in;
        std::string multi_line;   // newlines and tabs kept
        std::string single_line;  // every control replaced
    };
    const Case cases[] = {
        {"plain text, caf\u00e9 \U0001F600", "plain text, caf\u00e9 \U0001F600", "plain text, caf\u00e9 \U0001F600"},
        {"", "", ""},
        {"\x1b]0;owned\x07\x1b[2J\x1b[H", r + "]0;owned" + r + r + "[2J" + r + "[H", r + "]0;owned" + r + r + "[2J" + r + "[H"},
        {std::string("a\0b", 3), "a" + r + "b", "a" + r + "b"},
        {"x\x7fy\x01\x1f", "x" + r + "y" + r + r, "x" + r + "y" + r + r},
        {"\u0080\u009b" "31m\u009d" "t\u009c\u00a0\u00ff", r + r + "31m" + r + "t" + r + "\u00a0\u00ff",
         r + r + "31m" + r + "t" + r + "\u00a0\u00ff"},
        {"\x9b" "31m\xc2", r + "31m" + r, r + "31m" + r},  // raw C1 byte, cut sequence
        {"one\n\ttwo\r\nthree", "one\n\ttwo\r\nthree", "one" + r + r + "two" + r + r + "three"},
        {"over\rwritten\r", "over" + r + "written" + r, "over" + r + "written" + r},
        {"\v\f\b", r + r + r, r + r + r},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(terminal_text(c.in, true), c.multi_line) << c.in;
        EXPECT_EQ(terminal_text(c.in, false), c.single_line) << c.in;
    }
}

TEST(Text, LowerCasing)
{
    // Unicode's default lower-case mapping, with its context and its special cases: a capital
    // sigma at the end of a word becomes the final sigma, and the dotted capital I keeps its dot.
    EXPECT_EQ(to_lower("ÄÖÜ ÉCOLE Straße ΣΑΣ ABC"), "äöü école straße σας abc");
    EXPECT_EQ(to_lower("ΟΔΟΣ"), "οδος");
    EXPECT_EQ(to_lower("ΟΔΟΣ ΣΤΟ"), "οδος στο");
    EXPECT_EQ(to_lower("İSTANBUL"), "i\u0307stanbul");
    EXPECT_EQ(to_lower("DŽEMAL ǅ"), "džemal ǆ");
    EXPECT_EQ(to_lower("plain ascii 123"), "plain ascii 123");
    EXPECT_EQ(to_lower(""), "");
    // Bytes that are not UTF-8 become U+FFFD, as everywhere text enters from outside.
    EXPECT_EQ(to_lower("A\xff\xfe" "B"), "a\uFFFD\uFFFDb");
    EXPECT_EQ(ascii_lower("ÄBC"), "Äbc");
    EXPECT_EQ(trim("  \t a b \n"), "a b");
}

TEST(Text, AnAnswerThatSaysNothing)
{
    // Empty, blank (Unicode white space too) or the JSON null, with code fences around it or not.
    for (const char* nothing : {"", "   ", " \n\t\r ", "\u3000\u00a0", "null", "  null\n", "```json\nnull\n```",
                                "```\nnull```", "```\n  \n```", "``````"})
        EXPECT_TRUE(says_nothing(nothing)) << nothing;
    // Anything else is an answer, however short.
    for (const char* something : {"Null", "null.", "nullable", "0", "\"\"", "[]", "{}", "no", "```python\nnull\n```"})
        EXPECT_FALSE(says_nothing(something)) << something;
}

TEST(Text, AnswerBodyDropsFencesAndWhiteSpace)
{
    std::string stripped;
    EXPECT_EQ(answer_body("```json\n{\"a\": 1}\n```\n", stripped), "{\"a\": 1}");
    // A text without fences is looked at where it is, not copied: an answer can be megabytes.
    stripped.clear();
    const std::string plain = "\u2003 an answer \n";
    const std::string_view body = answer_body(plain, stripped);
    EXPECT_EQ(body, "an answer");
    EXPECT_TRUE(stripped.empty());
    EXPECT_GE(body.data(), plain.data());
    EXPECT_LE(body.data() + body.size(), plain.data() + plain.size());
}

TEST(Errors, DescribeNamesTheTypeAndText)
{
    EXPECT_EQ(describe_exception(InvalidValueError("bad value")), "quorix::InvalidValueError: bad value");
    EXPECT_EQ(describe_exception(std::make_exception_ptr(std::runtime_error("boom"))), "std::runtime_error: boom");
    EXPECT_EQ(describe_exception(std::exception_ptr{}), "unknown error");
}

TEST(Logging, NamedLoggersShareTheCaptureSink)
{
    LogCapture capture;
    logger("quorix.test.one")->warn("first {}", 1);
    logger("quorix.test.two")->error("second");
    EXPECT_EQ(logger("quorix.test.one"), logger("quorix.test.one"));
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].logger, "quorix.test.one");
    EXPECT_EQ(records[0].text, "first 1");
    EXPECT_TRUE(capture.contains(spdlog::level::err, "second"));
    EXPECT_FALSE(capture.contains(spdlog::level::warn, "second"));
}

TEST(Paths, DataDirFollowsHome)
{
    EXPECT_EQ(data_dir(), home_dir() / ".quorix");
    EXPECT_NE(home_dir().string().find("quorix-test-"), std::string::npos);

    // Without HOME the account's home directory is used, not the current directory.
    const std::string saved = std::getenv("HOME");
    ::unsetenv("HOME");
    const auto fallback = home_dir();
    ::setenv("HOME", saved.c_str(), 1);
    EXPECT_NE(fallback, std::filesystem::current_path());
    EXPECT_TRUE(fallback.is_absolute());
}

TEST(Files, AtomicWriteAppendListRemove)
{
    tests::TempDir dir;
    const auto file = dir.path() / "sub" / "p.json";
    make_dirs(file.parent_path());
    EXPECT_FALSE(read_file(file));
    write_file_atomic(file, "one");
    write_file_atomic(file, "two");
    EXPECT_EQ(read_file(file), "two");
    EXPECT_EQ(list_files(file.parent_path(), "*").size(), 1u);  // no temporary left behind

    append_line(dir.path() / "log.ndjson", "a");
    append_line(dir.path() / "log.ndjson", "b");
    EXPECT_EQ(read_file(dir.path() / "log.ndjson"), "a\nb\n");

    write_file_atomic(dir.path() / "b.json", "{}");
    write_file_atomic(dir.path() / "a.json", "{}");
    const auto listed = list_files(dir.path(), "*.json");
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].filename(), "a.json");
    EXPECT_TRUE(list_files(dir.path() / "missing", "*.json").empty());

    EXPECT_TRUE(remove_file(dir.path() / "a.json"));
    EXPECT_FALSE(remove_file(dir.path() / "a.json"));
    EXPECT_THROW(write_file_atomic(dir.path() / "missing" / "x.json", "x"), std::filesystem::filesystem_error);
}

TEST(Files, AtomicWriteNeverReplacesADirectoryNorLeavesItsTemporary)
{
    tests::TempDir dir;
    const auto taken = dir.path() / "p.json";
    make_dirs(taken / "inner");
    EXPECT_THROW(write_file_atomic(taken, "x"), std::filesystem::filesystem_error);
    EXPECT_TRUE(std::filesystem::is_directory(taken / "inner"));
    EXPECT_EQ(list_files(dir.path(), "*").size(), 0u);  // the directory is no regular file, and no temporary is left

    // A file replaced many times keeps exactly the last text and no temporary beside it.
    const auto file = dir.path() / "q.json";
    for (int i = 0; i < 50; ++i) write_file_atomic(file, std::string(static_cast<std::size_t>(i) * 100, 'a'));
    EXPECT_EQ(read_file(file), std::string(4900, 'a'));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 2u);
}

namespace {

std::size_t open_descriptors()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

}  // namespace

TEST(Files, ReplacedFilesAreLetGoSoonAndFewAreHeldMeanwhile)
{
    tests::TempDir dir;
    const auto file = dir.path() / "p.json";
    wait_for_deferred_closes();
    const std::size_t before = open_descriptors();
    std::size_t most = before;
    for (int i = 0; i < 1000; ++i) {
        write_file_atomic(file, std::to_string(i));
        most = std::max(most, open_descriptors());
    }
    EXPECT_EQ(read_file(file), "999");
    EXPECT_LE(most, before + 64 + 2);  // the held files, the listing's own and one in hand
    wait_for_deferred_closes();
    EXPECT_EQ(open_descriptors(), before);

    // With the process short of descriptors, the held files give way to the writer's and the
    // reader's own opens.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    rlimit tight = limit;
    tight.rlim_cur = open_descriptors() + 3;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    bool all_done = true;
    for (int i = 0; i < 200 && all_done; ++i) {
        try {
            write_file_atomic(file, std::to_string(i));
            std::string text;
            all_done = read_file_into(file, text) == ReadOutcome::read && text == std::to_string(i);
        } catch (const std::filesystem::filesystem_error&) {
            all_done = false;
        }
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_TRUE(all_done);

    // A symbolic link at the name is replaced, as a rename does; the file it pointed at stays.
    const auto target = dir.path() / "target.json";
    write_file_atomic(target, "kept");
    std::filesystem::create_symlink(target, dir.path() / "link.json");
    write_file_atomic(dir.path() / "link.json", "new");
    EXPECT_FALSE(std::filesystem::is_symlink(dir.path() / "link.json"));
    EXPECT_EQ(read_file(dir.path() / "link.json"), "new");
    EXPECT_EQ(read_file(target), "kept");
}

TEST(Files, ReadIntoAReusedBuffer)
{
    tests::TempDir dir;
    std::string buffer = std::string(100, 'x');  // old content is dropped
    EXPECT_EQ(read_file_into(dir.path() / "none.json", buffer), ReadOutcome::missing);
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(read_file_into(dir.path() / "none" / "deeper.json", buffer), ReadOutcome::missing);
    make_dirs(dir.path() / "d.json");
    EXPECT_EQ(read_file_into(dir.path() / "d.json", buffer), ReadOutcome::directory);
    EXPECT_FALSE(read_file(dir.path() / "d.json"));
    // A named pipe in a file's place is refused at once, not waited on for a writer.
    ASSERT_EQ(::mkfifo((dir.path() / "pipe.json").c_str(), 0600), 0);
    EXPECT_EQ(read_file_into(dir.path() / "pipe.json", buffer), ReadOutcome::unreadable);
    EXPECT_TRUE(buffer.empty());

    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{6000}, std::size_t{65536}, std::size_t{200001}}) {
        std::string text(size, 'a');
        for (std::size_t i = 0; i < size; i += 7) text[i] = static_cast<char>('a' + i % 26);
        write_file_atomic(dir.path() / "f.json", text);
        buffer.assign(10, 'y');
        ASSERT_EQ(read_file_into(dir.path() / "f.json", buffer), ReadOutcome::read);
        EXPECT_EQ(buffer, text) << size;
    }
    // A file whose size the system does not know beforehand is read to its end too.
    ASSERT_EQ(read_file_into("/proc/self/status", buffer), ReadOutcome::read);
    EXPECT_NE(buffer.find("Name:"), std::string::npos);
}

TEST(Files, AFileKeptOpenForTheNextReadShowsEveryChangeFromOutside)
{
    // Files read or written are kept open for their next read; whatever another program does to
    // the name or the file in between is seen by that read, as by a fresh open.
    tests::TempDir dir;
    const auto file = dir.path() / "p.json";
    const auto other = dir.path() / "other.json";
    const auto put = [](const std::filesystem::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;  // in place: same file
    };
    struct Step {
        const char* what;
        std::function<void()> change;
        ReadOutcome outcome;
        std::string text;
    };
    const Step steps[] = {
        {"written here", [&] { write_file_atomic(file, "one"); }, ReadOutcome::read, "one"},
        {"same size, in place", [&] { put(file, "two"); }, ReadOutcome::read, "two"},
        {"longer, in place", [&] { put(file, "three and more"); }, ReadOutcome::read, "three and more"},
        {"emptied", [&] { put(file, ""); }, ReadOutcome::read, ""},
        {"another file renamed over it",
         [&] {
             put(other, "six");
             std::filesystem::rename(other, file);
         },
         ReadOutcome::read, "six"},
        {"deleted", [&] { std::filesystem::remove(file); }, ReadOutcome::missing, ""},
        {"made again", [&] { put(file, "eight"); }, ReadOutcome::read, "eight"},
        {"a directory in its place",
         [&] {
             std::filesystem::remove(file);
             std::filesystem::create_directory(file);
         },
         ReadOutcome::directory, ""},
        {"a link to another file",
         [&] {
             std::filesystem::remove(file);
             put(other, "linked");
             std::filesystem::create_symlink(other, file);
         },
         ReadOutcome::read, "linked"},
        {"the linked file changed", [&] { put(other, "relinked"); }, ReadOutcome::read, "relinked"},
        {"written here again", [&] { write_file_atomic(file, "last"); }, ReadOutcome::read, "last"},
    };
    std::string text;
    for (const Step& step : steps) {
        step.change();
        for (int read = 0; read < 2; ++read) {  // the first read may open afresh, the second reads the kept file
            EXPECT_EQ(read_file_into(file, text), step.outcome) << step.what;
            EXPECT_EQ(text, step.text) << step.what;
        }
    }

    // Few files are kept open however many are read, and all of them go on request.
    wait_for_deferred_closes();
    const std::size_t before = open_descriptors();
    for (int i = 0; i < 300; ++i) write_file_atomic(dir.path() / ("f" + std::to_string(i)), "x");
    for (int i = 0; i < 300; ++i) EXPECT_EQ(read_file(dir.path() / ("f" + std::to_string(i))), "x");
    EXPECT_LE(open_descriptors(), before + 64 + 64 + 1);  // kept, waiting for the closer, the listing's own
    wait_for_deferred_closes();
    EXPECT_EQ(open_descriptors(), before);
}

namespace {

// The permission bits of what is at `path`, without following a link.
unsigned mode_of(const std::filesystem::path& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 01000000;  // no mode a file can have
    return info.st_mode & 07777;
}

}  // namespace

TEST(Files, WhatTheHelpersCreateIsTheOwnersAloneAndWhatExistsKeepsItsMode)
{
    // Under the usual umask and under one that lets every bit through: the modes are the helpers'
    // own. A directory or a file appended to keeps the mode it had; a file rewritten whole is a
    // new file.
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> before;  // what exists already
        std::function<void(const std::filesystem::path&)> operation;
        std::vector<std::pair<const char*, unsigned>> modes;  // path under the directory, its mode
    };
    const auto make = [](const char* path, unsigned mode, bool directory) {
        return [=](const std::filesystem::path& dir) {
            if (directory)
                ASSERT_EQ(::mkdir((dir / path).c_str(), mode), 0);
            else
                std::ofstream(dir / path) << "earlier\n";
            ASSERT_EQ(::chmod((dir / path).c_str(), mode), 0);
        };
    };
    const auto nothing = [](const std::filesystem::path&) {};
    const Case cases[] = {
        {"directories with their parents", nothing, [](const auto& dir) { make_dirs(dir / "a" / "b" / "c/"); },
         {{"a", 0700}, {"a/b", 0700}, {"a/b/c", 0700}}},
        {"below an existing directory", make("a", 0755, true), [](const auto& dir) { make_dirs(dir / "a" / "b"); },
         {{"a", 0755}, {"a/b", 0700}}},
        {"an existing directory", make("a", 0755, true), [](const auto& dir) { make_dirs(dir / "a"); }, {{"a", 0755}}},
        {"a new file", nothing, [](const auto& dir) { write_file_atomic(dir / "f.json", "{}"); }, {{"f.json", 0600}}},
        {"a file rewritten whole", make("f.json", 0644, false),
         [](const auto& dir) { write_file_atomic(dir / "f.json", "{}"); }, {{"f.json", 0600}}},
        {"a new log", nothing, [](const auto& dir) { append_line(dir / "log", "x"); }, {{"log", 0600}}},
        {"a log appended to", make("log", 0644, false), [](const auto& dir) { append_line(dir / "log", "x"); },
         {{"log", 0644}}},
    };
    for (const mode_t umask : {mode_t{022}, mode_t{0}}) {
        const mode_t saved = ::umask(umask);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", umask " + std::to_string(umask));
            tests::TempDir dir;
            c.before(dir.path());
            c.operation(dir.path());
            for (const auto& [path, mode] : c.modes) EXPECT_EQ(mode_of(dir.path() / path), mode) << path;
        }
        ::umask(saved);
    }

    // A stricter umask still has its say; a file or a link where a directory should be is an error.
    const mode_t saved = ::umask(0377);
    tests::TempDir dir;
    make_dirs(dir.path() / "strict");
    write_file_atomic(dir.path() / "strict.json", "{}");
    ::umask(saved);
    EXPECT_EQ(mode_of(dir.path() / "strict"), 0400u);
    EXPECT_EQ(mode_of(dir.path() / "strict.json"), 0400u);
    write_file_atomic(dir.path() / "file", "x");
    EXPECT_THROW(make_dirs(dir.path() / "file"), std::filesystem::filesystem_error);
    EXPECT_THROW(make_dirs(dir.path() / "file" / "below"), std::filesystem::filesystem_error);
    std::filesystem::create_directory_symlink(dir.path() / "strict", dir.path() / "link");
    EXPECT_NO_THROW(make_dirs(dir.path() / "link"));  // a link to a directory is one
}

TEST(Files, AnAppendGivesUpALockHeldElsewhereWithinItsBoundAndARunOfThemWaitsOnce)
{
    // Another descriptor of the file holds its lock, as another process (or a stopped one) may.
    tests::TempDir dir;
    const auto file = dir.path() / "log";
    append_line(file, "first");
    const int holder = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);  // reading is enough to lock
    ASSERT_GE(holder, 0);

    // Let go while an append waits for it: the line goes in.
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    std::thread release([holder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::flock(holder, LOCK_UN);
    });
    EXPECT_NO_THROW(append_line(file, "second", std::chrono::seconds(10)));
    release.join();

    // Held on: the append gives its line up at the end of its bound, the file as it was. The
    // appends after it try once, until one gets the lock again.
    const auto bound = std::chrono::milliseconds(50);
    const auto timed_append = [&](const char* line) {
        const auto start = std::chrono::steady_clock::now();
        try {
            append_line(file, line, bound);
            ADD_FAILURE() << "the line was written past the lock";
        } catch (const std::filesystem::filesystem_error& error) {
            EXPECT_EQ(error.code(), std::errc::operation_would_block) << error.what();
        }
        return std::chrono::steady_clock::now() - start;
    };
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    auto took = timed_append("lost");
    EXPECT_GE(took, bound);
    EXPECT_LT(took, bound + std::chrono::seconds(1));
    EXPECT_LT(timed_append("lost too"), bound);
    ASSERT_EQ(::flock(holder, LOCK_UN), 0);
    append_line(file, "third", bound);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    EXPECT_GE(timed_append("lost again"), bound);
    ::close(holder);
    EXPECT_EQ(read_file(file), "first\nsecond\nthird\n");
}

// What stands at a path where the program keeps a file of its own may be anything: a named pipe
// (which would hold a reader or a writer for ever), a link to a device (which hands out bytes
// without end, or swallows them). Reads and appends take regular files only, at once.
TEST(Files, OnlyRegularFilesAreReadWithinTheirBoundOrAppendedTo)
{
    tests::TempDir dir;
    const auto pipe = dir.path() / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const auto zero = dir.path() / "zero";
    std::filesystem::create_symlink("/dev/zero", zero);
    const auto text = dir.path() / "text";
    write_file_atomic(text, "12345");
    make_dirs(dir.path() / "folder");

    struct Case {
        std::filesystem::path path;
        std::size_t max_size;
        std::error_code error;  // none: the file is read
    };
    const Case cases[] = {
        {text, 5, {}},
        {text, 4, std::make_error_code(std::errc::file_too_large)},
        {pipe, 1 << 20, not_a_regular_file()},
        {zero, 1 << 20, not_a_regular_file()},
        {dir.path() / "folder", 1 << 20, std::make_error_code(std::errc::is_a_directory)},
        {dir.path() / "none", 1 << 20, std::make_error_code(std::errc::no_such_file_or_directory)},
        // A file whose size is known only once read, cut off at its bound.
        {"/proc/self/status", 16, std::make_error_code(std::errc::file_too_large)},
    };
    for (const Case& c : cases) {
        try {
            const std::string content = read_regular_file(c.path, c.max_size);
            EXPECT_FALSE(c.error) << c.path << " was read";
            EXPECT_EQ(content, "12345");
        } catch (const std::filesystem::filesystem_error& error) {
            EXPECT_EQ(error.code(), c.error) << c.path << ": " << error.what();
        }
    }
    EXPECT_EQ(not_a_regular_file().message(), "not a regular file");

    // A line longer than a pipe's buffer would block its writer once no one reads; /dev/zero would
    // take every line and keep none.
    const std::string long_line(200 * 1024, 'x');
    for (const auto& path : {pipe, zero, dir.path() / "folder"}) {
        try {
            append_line(path, long_line);
            ADD_FAILURE() << "appended to " << path;
        } catch (const std::filesystem::filesystem_error& error) {
            EXPECT_EQ(error.code(), path == pipe || path == zero ? not_a_regular_file()
                                                                  : std::make_error_code(std::errc::is_a_directory))
                << error.what();
        }
    }
    append_line(text, "6");
    EXPECT_EQ(read_file(text), "12345\n6\n");
}

TEST(Files, ConcurrentAppendsKeepWholeLines)
{
    tests::TempDir dir;
    const auto file = dir.path() / "lines";
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) append_line(file, std::string(100, static_cast<char>('a' + t)));
        });
    for (auto& thread : threads) thread.join();
    const std::string content = *read_file(file);
    std::size_t lines = 0;
    for (std::size_t start = 0; start < content.size();) {
        const std::size_t end = content.find('\n', start);
        ASSERT_EQ(end - start, 100u);
        EXPECT_EQ(content.find_first_not_of(content[start], start), end);
        start = end + 1;
        ++lines;
    }
    EXPECT_EQ(lines, 800u);
}
