/*
 * Tests the agents' key-value Vault, which keeps a session tier in memory and a long-term tier
 * saved as one JSON file in its directory. Each VaultTest case opens a fresh Vault over a
 * temporary directory. It either lets the store create the file or plants exact bytes with
 * put_file. It then checks results through the Vault's own read, search, all_keys and remove, and
 * also by parsing the file directly. FixedClock pins the "updated" stamps and LogCapture records
 * warnings and errors. Only the last test uses the process-wide Vault::instance.
 */
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "harness/temp_dir.h"
#include "quorix/agents/vault.h"
#include "quorix/support/clock.h"
#include "quorix/support/errors.h"
#include "quorix/support/files.h"
#include "quorix/support/json_text.h"
#include "quorix/support/logging.h"
#include "quorix/support/paths.h"

using namespace quorix;
using quorix::agents::Vault;
namespace fs = std::filesystem;

namespace {

using Keys = std::vector<std::string>;

// STAMP and STAMP_TEXT are the same instant; STAMP_TEXT is the exact text the store writes into
// "updated", so the last argument 89 appears as the fraction .000089, showing the fraction is
// written to six digits.
const auto STAMP = support::make_utc(2026, 3, 4, 5, 6, 7, 89);
constexpr const char* STAMP_TEXT = "2026-03-04T05:06:07.000089+00:00";

class VaultTest : public ::testing::Test {
protected:
    // Recomputed from the TempDir on each call, so the helpers and every Vault opened here agree
    // on one memory directory, and file() is the long-term file the store is expected to keep in
    // it.
    fs::path dir() const { return _temp.path() / "memory"; }
    fs::path file() const { return dir() / "long_term.json"; }
    // "<missing>" lets an equality check fail with readable output instead of throwing when no
    // file exists.
    std::string file_text() const { return support::read_file(file()).value_or("<missing>"); }

    // Bytes exactly as given, so a file in a form the store never writes shows any rewrite.
    void put_file(const std::string& text) const
    {
        // The directory may not exist yet, because put_file usually runs before any Vault has been
        // opened.
        support::make_dirs(dir());
        std::ofstream(file(), std::ios::binary) << text;
    }

    // Each call builds a new Vault over the same directory, so a second call reads whatever the
    // earlier instance saved.
    std::unique_ptr<Vault> open() const { return std::make_unique<Vault>(dir()); }

    // A one-line file: a rewrite by the store would indent it.
    static constexpr const char* HAND_WRITTEN = R"({"a": {"value": 1, "updated": "t", "metadata": {}}})";

private:
    tests::TempDir _temp;
};

// Reads the long-term file straight from disk and bypasses the store; value() throws when the file
// is absent, which fails the test.
Json members_in_file(const fs::path& path)
{
    return support::parse_json(support::read_file(path).value());
}

// Collects member names in the Json's iteration order; the order checks below expect "b, c, a"
// after a delete and re-add, so they rely on the Json type keeping insertion order.
Keys member_names(const Json& object)
{
    Keys names;
    for (auto it = object.begin(); it != object.end(); ++it) names.push_back(it.key());
    return names;
}

}  // namespace

// Every tier string other than exactly "short" falls through to long-term, including the empty
// string and other capitalisations; each case checks that the value lives in exactly one tier and,
// for long-term, in the file.
TEST_F(VaultTest, OnlyTheExactWordShortSelectsTheSessionTier)
{
    struct Case {
        std::string tier;
        bool session;
    };
    const Case cases[] = {{"short", true}, {"long", false}, {"", false}, {"Short", false}, {"SHORT", false},
                          {"other", false}};
    auto vault = open();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("tier '" + c.tier + "'");
        // n is bumped while the key is built, so key "kN" stores N+1: the first case writes k0 = 1
        // and the second writes k1 = 2.
        const std::string key = "k" + std::to_string(n++);
        vault->write(key, n, c.tier, {{"note", "kept only long-term"}});
        EXPECT_EQ(vault->read(key, c.tier), n);
        EXPECT_EQ(vault->read(key, "short", "absent"), c.session ? Json(n) : Json("absent"));
        EXPECT_EQ(vault->read(key, "long", "absent"), c.session ? Json("absent") : Json(n));
        // The exists check matters on the first case, because the session-only write must not
        // create the file.
        const bool in_file = fs::exists(file()) && members_in_file(file()).contains(key);
        EXPECT_EQ(in_file, !c.session);
    }
    // The session write dropped its metadata and never created the file before a long-term write did.
    EXPECT_EQ(vault->session_read("k0"), 1);
    // k1 came from the "long" case, so only it keeps the metadata that every case passed.
    EXPECT_EQ(members_in_file(file())["k1"]["metadata"], Json({{"note", "kept only long-term"}}));
}

// The default is returned only for an absent key; a stored null comes back as null in both tiers,
// and the default's own default is null.
TEST_F(VaultTest, ReadsGiveTheDefaultOnlyForMissingKeys)
{
    auto vault = open();
    EXPECT_EQ(vault->read("missing"), nullptr);
    EXPECT_EQ(vault->read("missing", "long", "fallback"), "fallback");
    EXPECT_EQ(vault->session_read("missing", 7), 7);

    vault->session_write("nothing", nullptr);
    EXPECT_EQ(vault->session_read("nothing", "fallback"), nullptr);
    vault->write("nothing", nullptr);
    EXPECT_EQ(vault->read("nothing", "long", "fallback"), nullptr);
}

// Entries planted by hand: a map without "value" and a null entry read as missing and give the
// default, an explicit null value reads as null, and a list entry cannot be read at all and
// throws; all_keys still lists all four in file order.
TEST_F(VaultTest, HandEditedEntriesReadAsTheirShapeAllows)
{
    put_file(R"({"no_value": {"updated": "x"}, "null_value": {"value": null}, "null_entry": null,)"
             R"( "list_entry": [1]})");
    auto vault = open();
    EXPECT_EQ(vault->read("no_value", "long", "d"), "d");
    EXPECT_EQ(vault->read("null_value", "long", "d"), nullptr);
    EXPECT_EQ(vault->read("null_entry", "long", "d"), "d");
    EXPECT_THROW(vault->read("list_entry"), InvalidValueError);
    EXPECT_EQ(vault->all_keys(), (Keys{"no_value", "null_value", "null_entry", "list_entry"}));
}

// remove reports whether the key was present in the named tier; session removals leave the
// one-line file byte for byte, which shows no save ran, and only the long-term removal rewrites
// it.
TEST_F(VaultTest, RemoveAnswersPresenceAndRewritesOnlyForALongTermKey)
{
    put_file(HAND_WRITTEN);
    auto vault = open();
    vault->session_write("s", 1);

    EXPECT_FALSE(vault->remove("missing"));
    EXPECT_FALSE(vault->remove("missing", "short"));
    EXPECT_TRUE(vault->remove("s", "short"));
    EXPECT_FALSE(vault->remove("s", "short"));
    EXPECT_EQ(file_text(), HAND_WRITTEN);

    EXPECT_TRUE(vault->remove("a"));
    // The empty map is written as bare "{}", with no indentation or newline.
    EXPECT_EQ(file_text(), "{}");
    EXPECT_EQ(vault->all_keys(), Keys{});
}

// clear_session empties only the session tier; the long-term key and the untouched file show the
// other tier is left alone.
TEST_F(VaultTest, SessionTierKeepsItsOwnKeysAndClearsAlone)
{
    put_file(HAND_WRITTEN);
    auto vault = open();
    vault->session_write("x", "one");
    vault->write("y", Json::array({1, 2}), "short");
    EXPECT_EQ(vault->all_keys("short"), (Keys{"x", "y"}));
    vault->clear_session();
    EXPECT_EQ(vault->all_keys("short"), Keys{});
    EXPECT_EQ(vault->session_read("x", "gone"), "gone");
    EXPECT_EQ(vault->all_keys(), Keys{"a"});
    EXPECT_EQ(file_text(), HAND_WRITTEN);
}

// A query matches case-insensitively against each key and against its value rendered as text, and
// results come in insertion order; an empty query lists the whole tier.
TEST_F(VaultTest, SearchIgnoresCaseOnKeysAndRenderedValues)
{
    auto vault = open();
    vault->session_write("Alpha", "x");
    vault->session_write("beta", "Mixed ÄPFEL Case");
    vault->session_write("gamma", {{"Inner", 42}});
    vault->session_write("delta", Json::array({1.5, true}));
    // The session tier is never serialised, so a value with bytes that are not valid UTF-8 is
    // still accepted and searchable.
    vault->session_write("broken", std::string("\xff bytes"));  // never written out, so allowed

    struct Case {
        std::string query;
        Keys found;
    };
    const Case cases[] = {
        {"", {"Alpha", "beta", "gamma", "delta", "broken"}},
        {"ALPHA", {"Alpha"}},
        {"äpfel", {"beta"}},
        {"mixed äpfel case", {"beta"}},
        {"inner", {"gamma"}},
        {"42", {"gamma"}},
        {"1.5", {"delta"}},
        {"TRUE", {"delta"}},
        {"bytes", {"broken"}},
        {"zebra", {}},
    };
    // gamma matches "inner" and "42" through its rendered object text, and delta matches "1.5" and
    // "TRUE" through its rendered array; the last check searches the default long-term tier, which
    // is empty here.
    for (const auto& c : cases) EXPECT_EQ(vault->search(c.query, "short"), c.found) << c.query;
    EXPECT_EQ(vault->search(""), Keys{});
}

// Both the query and the stored text are lowered with Unicode's default, locale-free mapping.
TEST_F(VaultTest, SearchLowersBothSidesWithUnicodesDefaultMapping)
{
    auto vault = open();
    vault->session_write("οδος", "street");
    vault->session_write("guide", "i\u0307stanbul by night");
    vault->session_write("city", "ISTANBUL");
    EXPECT_EQ(vault->search("ΟΔΟΣ", "short"), Keys{"οδος"});
    EXPECT_EQ(vault->search("İSTANBUL", "short"), Keys{"guide"});
    EXPECT_EQ(vault->search("istanbul", "short"), Keys{"city"});
}

// On the long-term tier only the key and the value are searched: metadata text and the "updated"
// stamp never match.
TEST_F(VaultTest, LongTermSearchMatchesTheValueNotTheStampOrMetadata)
{
    support::FixedClock clock(STAMP);
    put_file(R"({"bare": {"updated": "long ago"}})");
    auto vault = open();
    vault->write("note", "Remember The Milk", "long", {{"tag", "secret"}});
    vault->write("count", 2026);

    EXPECT_EQ(vault->search("milk"), Keys{"note"});
    EXPECT_EQ(vault->search("SECRET"), Keys{});
    EXPECT_EQ(vault->search("05:06"), Keys{});
    // Only "count" matches, through its numeric value, which shows the stamps stored on every
    // entry are not searched.
    EXPECT_EQ(vault->search("2026"), Keys{"count"});
    EXPECT_EQ(vault->search("ago"), Keys{});
    // "bare" has no value at all, so the only way it can match is through its key.
    EXPECT_EQ(vault->search("BAR"), Keys{"bare"});
    // An empty query lists every long-term key in file order, with the hand-planted entry first.
    EXPECT_EQ(vault->search(""), (Keys{"bare", "note", "count"}));
}

// The key is tested before the entry: "od" matches the key and never touches the list, while "1"
// must read the entry's value, and a non-map entry makes that throw.
TEST_F(VaultTest, SearchFailsOnAnEntryThatIsNotAMapUnlessItsKeyMatches)
{
    put_file(R"({"odd": [1, 2]})");
    auto vault = open();
    EXPECT_EQ(vault->search("od"), Keys{"odd"});
    EXPECT_THROW(vault->search("1"), InvalidValueError);
}

// Overwriting a key keeps its position and refreshes only its stamp; removing a key and writing it
// again moves it to the end, in both tiers and in the file.
TEST_F(VaultTest, RewritingKeepsTheKeysPlaceAndDeletingMovesItToTheEnd)
{
    auto vault = open();
    {
        // Each FixedClock lives only for its block, so the second block can pin a different time;
        // "b" keeps the first stamp and "a" gets STAMP.
        support::FixedClock clock(support::make_utc(2026, 1, 1));
        for (const char* key : {"a", "b", "c"}) vault->write(key, key);
        vault->session_write("a", 1);
        vault->session_write("b", 2);
    }
    {
        support::FixedClock clock(STAMP);
        vault->write("a", "again");
        vault->session_write("a", 3);
    }
    EXPECT_EQ(vault->all_keys(), (Keys{"a", "b", "c"}));
    EXPECT_EQ(vault->search(""), (Keys{"a", "b", "c"}));
    EXPECT_EQ(vault->all_keys("short"), (Keys{"a", "b"}));
    Json stored = members_in_file(file());
    EXPECT_EQ(member_names(stored), (Keys{"a", "b", "c"}));
    EXPECT_EQ(stored["a"]["updated"], STAMP_TEXT);
    // A stamp with zero sub-seconds is written with no fraction part, unlike STAMP_TEXT.
    EXPECT_EQ(stored["b"]["updated"], "2026-01-01T00:00:00+00:00");

    vault->remove("a");
    vault->write("a", "last");
    vault->remove("a", "short");
    vault->session_write("a", 4);
    EXPECT_EQ(vault->all_keys(), (Keys{"b", "c", "a"}));
    EXPECT_EQ(vault->all_keys("short"), (Keys{"b", "a"}));
    EXPECT_EQ(member_names(members_in_file(file())), (Keys{"b", "c", "a"}));
}

// Metadata that is absent, empty or not a map is saved as {}; only a non-empty map is stored as
// given, and each entry's members come in the order value, updated, metadata.
TEST_F(VaultTest, MetadataIsStoredOnlyWhenItIsANonEmptyMap)
{
    auto vault = open();
    vault->write("none", 1);
    vault->write("empty", 1, "long", Json::object());
    vault->write("list", 1, "long", Json::array({"x"}));
    vault->write("given", 1, "long", {{"source", "host"}, {"rank", 2}});
    const Json stored = members_in_file(file());
    EXPECT_EQ(stored["none"]["metadata"], Json::object());
    EXPECT_EQ(stored["empty"]["metadata"], Json::object());
    EXPECT_EQ(stored["list"]["metadata"], Json::object());
    EXPECT_EQ(stored["given"]["metadata"], Json({{"source", "host"}, {"rank", 2}}));
    EXPECT_EQ(member_names(stored["given"]), (Keys{"value", "updated", "metadata"}));
}

// Pins the exact saved text: two-space indentation, UTF-8 left raw, control characters escaped,
// and integers kept apart from floats. NaN and the infinities are written as bare tokens, and a
// store opened afterwards reads every one of these back.
TEST_F(VaultTest, FileHasTheExactTextAndReadsBackIntoANewStore)
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    const std::string greeting = "Grüße / ok\x01\t\n\"q\"\\ \x7f \u2028 😀";
    {
        support::FixedClock clock(STAMP);
        auto vault = open();
        vault->write("greeting", greeting, "long", {{"source", "host"}});
        vault->write("numbers", Json::array({1, 1.0, -2.5, nan, inf, -inf, 1e300}));
        vault->write("nested", {{"empty_map", Json::object()}, {"empty_list", Json::array()}, {"flag", true},
                                {"none", nullptr}});
    }
    // Built in pieces because the raw-string part stops before the DEL byte, which is spliced in
    // as an ordinary literal.
    const std::string golden = std::string(R"({
  "greeting": {
    "value": "Grüße / ok\u0001\t\n\"q\"\\ )") + "\x7f \u2028 😀" + R"(",
    "updated": "2026-03-04T05:06:07.000089+00:00",
    "metadata": {
      "source": "host"
    }
  },
  "numbers": {
    "value": [
      1,
      1.0,
      -2.5,
      NaN,
      Infinity,
      -Infinity,
      1e+300
    ],
    "updated": "2026-03-04T05:06:07.000089+00:00",
    "metadata": {}
  },
  "nested": {
    "value": {
      "empty_map": {},
      "empty_list": [],
      "flag": true,
      "none": null
    },
    "updated": "2026-03-04T05:06:07.000089+00:00",
    "metadata": {}
  }
})";
    EXPECT_EQ(file_text(), golden);

    auto reopened = open();
    EXPECT_EQ(reopened->all_keys(), (Keys{"greeting", "numbers", "nested"}));
    EXPECT_EQ(reopened->read("greeting"), greeting);
    const Json numbers = reopened->read("numbers");
    // 1 and 1.0 must come back as an integer and a float, which is why the golden text writes "1"
    // and "1.0" differently.
    EXPECT_TRUE(numbers[0].is_number_integer());
    EXPECT_TRUE(numbers[1].is_number_float());
    EXPECT_TRUE(std::isnan(numbers[3].get<double>()));
    EXPECT_EQ(numbers[4].get<double>(), inf);
    EXPECT_EQ(numbers[5].get<double>(), -inf);
    EXPECT_EQ(numbers[6].get<double>(), 1e300);

    // A save by the new store writes back the same entries, stamps and metadata included.
    reopened->write("scratch", 0);
    reopened->remove("scratch");
    EXPECT_EQ(file_text(), golden);
}

// Text that is not valid UTF-8 anywhere in a write (an existing key's value, a new key, a nested
// value or the metadata) throws InvalidValueError before anything changes, in memory or on disk.
TEST_F(VaultTest, UnencodableWriteIsRefusedAndChangesNothing)
{
    auto vault = open();
    vault->write("keep", "old");
    const std::string before = file_text();
    const std::string bad = "caf\xe9";  // Latin-1, not UTF-8

    struct Case {
        const char* name;
        std::string key;
        Json value;
        Json metadata;
    };
    const Case cases[] = {
        {"value replacing a key", "keep", bad, nullptr},
        {"new key", bad, "fine", nullptr},
        {"nested value", "new", {{"list", Json::array({"ok", bad})}}, nullptr},
        {"metadata", "new", "fine", {{"note", bad}}},
    };
    // All cases share one Vault, so each case also shows that the earlier refused writes left
    // nothing behind.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(vault->write(c.key, c.value, "long", c.metadata), InvalidValueError);
        EXPECT_EQ(file_text(), before);
        EXPECT_EQ(vault->all_keys(), Keys{"keep"});
        EXPECT_EQ(vault->read("keep"), "old");
    }

    // Nothing blocks later saves.
    vault->write("other", 1);
    EXPECT_EQ(member_names(members_in_file(file())), (Keys{"keep", "other"}));
}

// An unparsable file, or valid JSON that is not a map, is renamed to a corrupt-suffixed name
// stamped from the clock to the second, and a warning is logged; the store starts empty, and the
// next write creates a new file while the set-aside copy stays as it was.
TEST_F(VaultTest, UnparsableFileIsMovedAsideWithAWarning)
{
    support::FixedClock clock(STAMP);
    const fs::path aside = dir() / "long_term.json.corrupt-20260304T050607Z";
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"truncated", R"({"a": {"value": 1)"},
        {"byte-order mark", "\xEF\xBB\xBF{}"},
        {"not json", "user notes"},
        {"number out of range", R"({"a": {"value": 1e400}})"},
        // Valid JSON that is not a map holds no entries either, and may be the user's own data:
        // it is kept aside the same way, never replaced by the next write.
        {"list", R"([{"value": 1}])"},
        {"text", R"("notes")"},
        {"number", "3"},
        {"null", "null"},
    };
    // Each case deletes the set-aside copy at its end, so the next case can expect the same name
    // again.
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        put_file(content);
        support::LogCapture capture;
        auto vault = open();
        EXPECT_TRUE(capture.contains(spdlog::level::warn, "Vault: could not load " + file().string() + ": "))
            << capture.joined();
        EXPECT_EQ(vault->all_keys(), Keys{});
        EXPECT_FALSE(fs::exists(file()));
        EXPECT_EQ(support::read_file(aside), content);

        vault->write("fresh", 1);
        EXPECT_EQ(member_names(members_in_file(file())), Keys{"fresh"});
        EXPECT_EQ(support::read_file(aside), content);
        fs::remove(aside);
    }

    // A second bad file within the same second does not replace the first one kept aside.
    put_file("first");
    // The Vault is discarded at once: its constructor alone does the set-aside.
    open();
    put_file("second");
    open();
    EXPECT_EQ(support::read_file(aside), "first");
    // Both opens fall in the same pinned second, so the second copy gets the suffix "-1" instead
    // of replacing the first.
    EXPECT_EQ(support::read_file(aside.string() + "-1"), "second");
}

// A directory where the file belongs cannot be loaded; this costs a warning, the path is left in
// place, and the session tier still works.
TEST_F(VaultTest, UnreadablePathWarnsAndTheStoreStillWorks)
{
    fs::create_directories(file());
    support::LogCapture capture;
    auto vault = open();
    EXPECT_TRUE(capture.contains(spdlog::level::warn, "Vault: could not load " + file().string()));
    EXPECT_TRUE(fs::is_directory(file()));  // not moved: it is not a bad file
    vault->session_write("s", 1);
    EXPECT_EQ(vault->session_read("s"), 1);
}

// A file that is not valid UTF-8 is treated like an unparsable one; the clock is not pinned here,
// so the copy is found by pattern and exactly one is expected.
TEST_F(VaultTest, FileThatIsNotUtf8IsMovedAsideAndTheStoreStarts)
{
    put_file("{\"a\": \"\xff\"}");
    support::LogCapture capture;
    auto vault = open();
    EXPECT_TRUE(capture.contains(spdlog::level::warn, "not valid UTF-8")) << capture.joined();
    EXPECT_TRUE(vault->all_keys("long").empty());
    EXPECT_FALSE(fs::exists(file()));
    const auto aside = support::list_files(dir(), "long_term.json.corrupt-*");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(support::read_file(aside[0]), "{\"a\": \"\xff\"}");
}

TEST_F(VaultTest, StaleTemporaryFilesOfSavesAreRemovedAtStart)
{
    // A crash between writing a save's temporary file and renaming it leaves the file (a whole copy
    // of the long-term tier) behind. Only those of the save's own naming that are old enough that
    // no save still under way can own them go; the long-term file itself loads as usual.
    put_file(HAND_WRITTEN);
    // Ten minutes back is older than the constructor's default age, since these files are removed
    // when no age is given.
    const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(10);
    // Both stale names follow the save's naming; the second shows that upper-case hex digits
    // qualify as well.
    const std::vector<std::string> stale = {".long_term.json.1a2b3c4d.tmp", ".long_term.json.DEADBEEF.tmp"};
    // Each kept name differs from the save's naming in one way (a non-hex middle part, a missing
    // leading dot, or an unrelated name), except the ".fresh" file, which is kept only because it
    // is new.
    const std::vector<std::string> kept = {".fresh.json.1a2b3c4d.tmp", ".long_term.json.nothex!!.tmp",
                                           "long_term.json.1a2b3c4d.tmp", "notes.txt"};
    for (const auto& name : stale) {
        std::ofstream(dir() / name) << "{";
        fs::last_write_time(dir() / name, old);
    }
    for (const auto& name : kept) {
        std::ofstream(dir() / name) << "{";
        if (name != ".fresh.json.1a2b3c4d.tmp") fs::last_write_time(dir() / name, old);
    }
    auto vault = open();
    for (const auto& name : stale) EXPECT_FALSE(fs::exists(dir() / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir() / name)) << name;
    EXPECT_EQ(vault->read("a"), 1);

    // The age is the constructor's to set: with none, the fresh one is a leftover too.
    Vault again(dir(), std::chrono::seconds(0));
    EXPECT_FALSE(fs::exists(dir() / ".fresh.json.1a2b3c4d.tmp"));
    EXPECT_EQ(again.read("a"), 1);
}

// After a failed save the error is logged and the change stays in memory; a later remove also
// succeeds without recreating the directory, and once the directory exists again the next save
// writes the whole in-memory state.
TEST_F(VaultTest, FailedSaveIsLoggedAndTheChangeStaysInMemory)
{
    auto vault = open();
    vault->write("first", 1);
    fs::remove_all(dir());

    support::LogCapture capture;
    vault->write("second", 2);
    EXPECT_TRUE(capture.contains(spdlog::level::err, "Vault._save_long_term: ")) << capture.joined();
    EXPECT_EQ(vault->read("second"), 2);
    EXPECT_TRUE(vault->remove("first"));
    EXPECT_FALSE(fs::exists(dir()));

    support::make_dirs(dir());
    vault->write("third", 3);
    // "first" was removed while saves were failing, so the file shows only the later memory state.
    EXPECT_EQ(member_names(members_in_file(file())), (Keys{"second", "third"}));
}

// Four writers each make 100 long-term writes, session writes and searches while a reader re-reads
// the file in a loop. Every read that finds the file must parse as a whole JSON map, so no reader
// ever sees a save half-written. The final counts show that no write was lost.
TEST_F(VaultTest, ConcurrentWritersNeverShowAReaderHalfAFile)
{
    constexpr int WRITERS = 4;
    constexpr int WRITES = 100;
    auto vault = open();
    std::atomic<bool> done{false};
    std::atomic<int> parsed_reads{0};
    std::atomic<int> broken_reads{0};
    std::thread reader([&] {
        while (!done) {
            const auto text = support::read_file(file());
            // Before the first save completes the file does not exist; such reads are skipped
            // rather than counted as broken.
            if (!text) continue;
            try {
                if (support::parse_json(*text).is_object()) ++parsed_reads;
                else ++broken_reads;
            } catch (const Json::parse_error&) {
                ++broken_reads;
            }
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < WRITERS; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < WRITES; ++i) {
                const std::string key = std::to_string(w) + "-" + std::to_string(i);
                vault->write(key, i);
                vault->write(key, i, "short");
                vault->search(key);
            }
        });
    }
    for (auto& writer : writers) writer.join();
    done = true;
    reader.join();

    EXPECT_GT(parsed_reads.load(), 0);
    EXPECT_EQ(broken_reads.load(), 0);
    EXPECT_EQ(vault->all_keys().size(), std::size_t{WRITERS * WRITES});
    EXPECT_EQ(vault->all_keys("short").size(), std::size_t{WRITERS * WRITES});
    EXPECT_EQ(members_in_file(file()).size(), std::size_t{WRITERS * WRITES});
    // The pattern ".*" matches only dot-prefixed names, which is the naming of a save's temporary
    // files.
    EXPECT_EQ(support::list_files(dir(), ".*").size(), 0u);  // no temporary file left behind
}

// The only test that touches the process-wide store: ctest runs each case in its own process.
TEST(VaultInstance, FailedCreationIsNotKeptAndConcurrentFirstCallsShareOneStore)
{
    // Blocking the memory directory with a regular file makes the first Vault::instance() throw,
    // and the failed creation must not be cached. After the blocker is removed, eight threads
    // racing on the first call must all get one and the same store, which creates its directory.
    const fs::path memory = support::data_dir() / "memory";
    ASSERT_EQ(Vault::default_data_dir(), memory);
    support::make_dirs(memory.parent_path());
    std::ofstream(memory) << "a file where the directory belongs";
    EXPECT_THROW(Vault::instance(), fs::filesystem_error);
    fs::remove(memory);

    std::vector<Vault*> seen(8);
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < seen.size(); ++i) callers.emplace_back([&, i] { seen[i] = &Vault::instance(); });
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(std::set<Vault*>(seen.begin(), seen.end()).size(), 1u);
    EXPECT_EQ(seen[0]->long_term_file(), memory / "long_term.json");
    EXPECT_TRUE(fs::is_directory(memory));
}
