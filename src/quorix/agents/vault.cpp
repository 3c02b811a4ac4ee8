#include "quorix/agents/vault.h"

#include <cerrno>
#include <system_error>

#include "quorix/support/clock.h"
#include "quorix/support/errors.h"
#include "quorix/support/files.h"
#include "quorix/support/json_text.h"
#include "quorix/support/logging.h"
#include "quorix/support/paths.h"
#include "quorix/support/quoted.h"
#include "quorix/support/text.h"

namespace quorix::agents {

namespace fs = std::filesystem;

namespace {

std::mutex g_instance_lock;
Vault* g_instance = nullptr;  // never destroyed: agents may reach it until the process ends

spdlog::logger& log()
{
    static const auto logger = support::logger("quorix.agents.vault");
    return *logger;
}

std::string quoted_key(const std::string& key)
{
    return support::repr(support::repair_utf8(key));
}

[[noreturn]] void fail_not_a_map(const std::string& key)
{
    throw InvalidValueError("Vault: long-term entry " + quoted_key(key) + " is not a map");
}

// Throws before anything is stored when the entry could not be written to the file later: every
// save writes the whole tier, so one such entry would block all later saves.
void require_encodable(const std::string& key, const Json& entry)
{
    try {
        support::dump_line(Json(key));
        support::dump_line(entry);
    } catch (const Json::type_error& error) {
        throw InvalidValueError("Vault: the value of key " + quoted_key(key) + " cannot be written as JSON: " +
                                error.what());
    }
}

// The text a value is matched against in a search. Session values may hold text that is not valid
// UTF-8 (they are never written out); such bytes are replaced rather than failing the search.
std::string search_text(const Json& value)
{
    if (value.is_string()) return value.get_ref<const std::string&>();
    try {
        return support::dump_line(value);
    } catch (const Json::type_error&) {
        return value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

bool contains_lowered(std::string_view text, const std::string& lowered_query)
{
    return support::to_lower(text).find(lowered_query) != std::string::npos;
}

}  // namespace

Vault& Vault::instance()
{
    {
        std::lock_guard lock(g_instance_lock);
        if (!g_instance) g_instance = new Vault();
    }
    return *g_instance;
}

const fs::path& Vault::default_data_dir()
{
    static const fs::path dir = support::data_dir() / "memory";
    return dir;
}

Vault::Vault() : Vault(default_data_dir()) {}

Vault::Vault(fs::path data_dir, std::chrono::seconds stale_temporary_age)
    : _data_dir(std::move(data_dir)), _long_term_file(_data_dir / LONG_TERM_FILE_NAME)
{
    support::make_dirs(_data_dir);
    support::remove_stale_temporaries(_data_dir, stale_temporary_age);
    _load_long_term();
}

void Vault::write(const std::string& key, Json value, const std::string& tier, Json metadata)
{
    if (is_session(tier)) {
        session_write(key, std::move(value));
        return;
    }
    _long_write(key, std::move(value), std::move(metadata));
}

Json Vault::read(const std::string& key, const std::string& tier, const Json& default_value) const
{
    if (is_session(tier)) return session_read(key, default_value);
    return _long_read(key, default_value);
}

bool Vault::remove(const std::string& key, const std::string& tier)
{
    std::lock_guard lock(_lock);
    if (is_session(tier)) return _session.erase(key) > 0;
    if (_long_term.erase(key) == 0) return false;
    _save_long_term();
    return true;
}

std::vector<std::string> Vault::search(const std::string& query, const std::string& tier) const
{
    const std::string needle = support::to_lower(query);
    const bool session = is_session(tier);
    std::lock_guard lock(_lock);
    const Json& map = session ? _session : _long_term;
    std::vector<std::string> found;
    for (auto it = map.begin(); it != map.end(); ++it) {
        if (contains_lowered(it.key(), needle)) {
            found.push_back(it.key());
            continue;
        }
        std::string text;
        if (session) {
            text = search_text(it.value());
        } else {
            if (!it.value().is_object()) fail_not_a_map(it.key());
            const auto value = it.value().find("value");
            if (value != it.value().end()) text = search_text(*value);
        }
        if (contains_lowered(text, needle)) found.push_back(it.key());
    }
    return found;
}

std::vector<std::string> Vault::all_keys(const std::string& tier) const
{
    std::lock_guard lock(_lock);
    const Json& map = is_session(tier) ? _session : _long_term;
    std::vector<std::string> keys;
    keys.reserve(map.size());
    for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
    return keys;
}

void Vault::session_write(const std::string& key, Json value)
{
    std::lock_guard lock(_lock);
    _session[key] = std::move(value);
}

Json Vault::session_read(const std::string& key, const Json& default_value) const
{
    std::lock_guard lock(_lock);
    const auto it = _session.find(key);
    return it == _session.end() ? default_value : *it;
}

void Vault::clear_session()
{
    std::lock_guard lock(_lock);
    _session = Json::object();
}

void Vault::_long_write(const std::string& key, Json value, Json metadata)
{
    // The time is read before the lock: under contention the last writer to take the lock wins,
    // whatever its stamp.
    Json entry = Json::object();
    entry["value"] = std::move(value);
    entry["updated"] = support::now_iso();
    entry["metadata"] = metadata.is_object() && !metadata.empty() ? std::move(metadata) : Json::object();
    require_encodable(key, entry);

    std::lock_guard lock(_lock);
    _long_term[key] = std::move(entry);
    _save_long_term();
}

Json Vault::_long_read(const std::string& key, const Json& default_value) const
{
    std::lock_guard lock(_lock);
    const auto it = _long_term.find(key);
    if (it == _long_term.end() || it->is_null()) return default_value;
    if (!it->is_object()) fail_not_a_map(key);
    const auto value = it->find("value");
    return value == it->end() ? default_value : *value;
}

void Vault::_load_long_term()
{
    const fs::path& path = _long_term_file;
    std::error_code status_error;
    const fs::file_status status = fs::status(path, status_error);
    if (!fs::exists(status)) return;

    const auto warn = [&](const std::string& error) {
        log().warn("Vault: could not load {}: {}", path.string(), error);
    };
    if (fs::is_directory(status)) {
        warn(std::make_error_code(std::errc::is_a_directory).message());
        return;
    }
    errno = 0;
    const std::optional<std::string> text = support::read_file(path);
    if (!text) {
        warn(errno ? std::error_code(errno, std::generic_category()).message() : "the file could not be read");
        return;
    }
    // A file that is not UTF-8 cannot be read as JSON text: it is kept aside like any other
    // unreadable content, so the store still starts and the next write does not destroy it.
    // The parser would also skip a byte-order mark silently; the file format has none.
    std::string failure;
    Json parsed;
    if (!support::is_valid_utf8(*text)) {
        failure = "the file is not valid UTF-8 text";
    } else if (text->starts_with("\xEF\xBB\xBF")) {
        failure = "unexpected UTF-8 byte-order mark at the start of the file";
    } else {
        try {
            parsed = support::parse_json(*text);
            // JSON of another shape holds no entries, but it may be the user's own data: it is
            // kept aside like unreadable text rather than replaced by the next write.
            if (!parsed.is_object())
                failure = std::string("the file holds JSON ") + parsed.type_name() + ", not a map of entries";
        } catch (const Json::parse_error& error) {
            failure = error.what();
        }
    }
    if (!failure.empty()) {
        warn(failure + "; " + _move_aside());
        return;
    }
    _long_term = std::move(parsed);
}

std::string Vault::_move_aside()
{
    const std::string base =
        _long_term_file.string() + ".corrupt-" + support::format_utc(support::utc_now(), "%Y%m%dT%H%M%SZ");
    fs::path aside = base;
    std::error_code error;
    for (int n = 1; fs::exists(fs::symlink_status(aside, error)); ++n) aside = base + "-" + std::to_string(n);
    fs::rename(_long_term_file, aside, error);
    if (error) return "could not move the file aside: " + error.message();
    return "moved the file aside to " + aside.string();
}

void Vault::_save_long_term()
{
    const std::string text = support::dump_indented(_long_term);
    try {
        support::write_file_atomic(_long_term_file, text);
    } catch (const fs::filesystem_error& error) {
        log().error("Vault._save_long_term: {}", error.what());
    }
}

}  // namespace quorix::agents
