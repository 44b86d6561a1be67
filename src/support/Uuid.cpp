/*
 * Uses libuuid to make and read identifiers but keeps the 16 bytes in its own array. It writes the
 * text itself, in upper-case digits with a hyphen before bytes 4, 6, 8 and 10. The hash reads the
 * first 8 bytes as a native-endian integer.
 */
#include "support/Uuid.h"

#include <cstring>
#include <uuid/uuid.h>

namespace varnello {

Uuid Uuid::random() {
    uuid_t raw;
    uuid_generate_random(raw);
    Bytes bytes;
    // uuid_t is 16 bytes, the same size as Bytes.
    std::memcpy(bytes.data(), raw, bytes.size());
    return Uuid(bytes);
}

std::optional<Uuid> Uuid::parse(std::string_view text) noexcept {
    // uuid_parse also takes the canonical form only, but needs a terminated string.
    if (text.size() != 36) {
        return std::nullopt;
    }
    char terminated[37];
    std::memcpy(terminated, text.data(), 36);
    terminated[36] = '\0';
    uuid_t raw;
    if (uuid_parse(terminated, raw) != 0) {
        return std::nullopt;
    }
    Bytes bytes;
    std::memcpy(bytes.data(), raw, bytes.size());
    return Uuid(bytes);
}

std::string Uuid::text() const {
    const std::array<char, 36> text = characters();
    return std::string(text.data(), text.size());
}

std::array<char, 36> Uuid::characters() const noexcept {
    constexpr char digits[] = "0123456789ABCDEF";
    std::array<char, 36> text{};
    std::size_t next = 0;
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text[next++] = '-';
        }
        // High nibble first, then low: byte 0x3E gives '3' then 'E'.
        text[next++] = digits[bytes_[i] >> 4];
        text[next++] = digits[bytes_[i] & 0x0F];
    }
    return text;
}

} // namespace varnello

std::size_t std::hash<varnello::Uuid>::operator()(const varnello::Uuid& uuid) const noexcept {
    // Random identifiers: any 8 of their bytes are already well spread.
    std::uint64_t value;
    std::memcpy(&value, uuid.bytes().data(), sizeof value);
    return static_cast<std::size_t>(value);
}
