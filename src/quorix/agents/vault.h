#pragma once
// Vault: the process-wide key/value memory the agents share. The session tier lives in memory for
// the life of the process; the long-term tier is written through to one JSON file after every
// change and read back once, when the store is built. The agents keep their last answers in the
// session tier; the long-term tier serves the host. Any thread may call any operation: one
// re-entrant lock serializes them all, file rewrites included.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "quorix/support/files.h"
#include "quorix/support/json.h"

namespace quorix::agents {

class Vault {
public:
    static constexpr std::string_view LONG_TERM_FILE_NAME = "long_term.json";
    // The tier name that selects the session tier; every other name selects the long-term tier.
    static constexpr std::string_view SESSION_TIER = "short";

    // The process-wide store, built on first use over default_data_dir(). A failed construction
    // is not kept: the error leaves here and the next call tries again.
    static Vault& instance();

    // "~/.quorix/memory", fixed from $HOME the first time it is asked for.
    static const std::filesystem::path& default_data_dir();

    // Creates the data directory with its parents (a file error leaves the constructor), removes
    // the temporary files that crashed saves left there (those older than `stale_temporary_age`;
    // a younger one may be a save of another process under way) and loads the long-term file.
    Vault();
    explicit Vault(std::filesystem::path data_dir,
                   std::chrono::seconds stale_temporary_age = support::STALE_TEMPORARY_AGE);

    Vault(const Vault&) = delete;
    Vault& operator=(const Vault&) = delete;

    // Session tier: stores the value alone, the metadata is dropped. Long-term tier: stores the
    // value with its write time and metadata and rewrites the file. A long-term value, key or
    // metadata that cannot be written as JSON is refused with InvalidValueError before anything
    // changes.
    void write(const std::string& key, Json value, const std::string& tier = "long", Json metadata = nullptr);

    // The stored value, or `default_value` when the key (or a long-term entry's "value") is missing.
    // A stored null comes back as null.
    Json read(const std::string& key, const std::string& tier = "long", const Json& default_value = nullptr) const;

    // Whether the key was present; removing a long-term key rewrites the file.
    bool remove(const std::string& key, const std::string& tier = "long");

    // Keys whose name or value holds `query`, ignoring case, in tier order. The empty query finds
    // every key. Long-term entries are matched by their "value" only.
    std::vector<std::string> search(const std::string& query, const std::string& tier = "long") const;

    std::vector<std::string> all_keys(const std::string& tier = "long") const;

    void session_write(const std::string& key, Json value);
    Json session_read(const std::string& key, const Json& default_value = nullptr) const;
    void clear_session();

    const std::filesystem::path& data_dir() const { return _data_dir; }
    const std::filesystem::path& long_term_file() const { return _long_term_file; }

private:
    static bool is_session(const std::string& tier) { return tier == SESSION_TIER; }

    void _long_write(const std::string& key, Json value, Json metadata);
    Json _long_read(const std::string& key, const Json& default_value) const;
    void _load_long_term();
    void _save_long_term();  // caller holds _lock
    // Renames an unusable long-term file (not UTF-8, not JSON, or JSON that is not a map) so the
    // next save cannot destroy it; says where it went.
    std::string _move_aside();

    std::filesystem::path _data_dir;
    std::filesystem::path _long_term_file;
    Json _session = Json::object();
    Json _long_term = Json::object();  // key -> {"value", "updated", "metadata"}
    mutable std::recursive_mutex _lock;
};

}  // namespace quorix::agents
