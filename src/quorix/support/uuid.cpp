/*
 * Makes random version-4 UUIDs from a per-thread 64-bit Mersenne Twister seeded once from the
 * system's random device, and shortens ids for display by code points rather than bytes.
 */
#include "quorix/support/uuid.h"

#include <array>
#include <cstdint>
#include <random>

#include "quorix/support/text.h"

namespace quorix::support {

std::string new_uuid4()
{
    // thread_local: each thread seeds its own engine on first use, so calls from several threads
    // share no state and need no lock.
    thread_local std::mt19937_64 engine{[] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device()};
        return std::mt19937_64{seed};
    }()};

    std::array<std::uint8_t, 16> bytes{};
    // Two 64-bit draws fill the 16 bytes, each word stored low byte first.
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
        const std::uint64_t word = engine();
        for (std::size_t j = 0; j < 8; ++j) bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
    }
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant

    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 hex digits: 32 digits plus
        // 4 dashes make the 36 characters reserved above.
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(hex[bytes[i] >> 4]);
        text.push_back(hex[bytes[i] & 0x0F]);
    }
    return text;
}

std::string short_id(const std::string& id)
{
    return cut_code_points(id, 8);  // an id from outside may hold any text; never split a character
}

}  // namespace quorix::support
