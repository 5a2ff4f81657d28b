#include "token_registry.hpp"

#include <fstream>
#include <optional>
#include <stdexcept>
#include <sstream>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace corvane::node {
namespace {

std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

bool is_visible_ascii(std::string_view text) {
    for (const char c : text) {
        if (c < 0x21 || c > 0x7E) return false;
    }
    return true;
}

std::string to_hex(const TokenDigest& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(digest.size() * 2);
    for (const unsigned char byte : digest) {
        hex.push_back(digits[byte >> 4U]);
        hex.push_back(digits[byte & 0x0FU]);
    }
    return hex;
}

}  // namespace

TokenDigest sha256(std::string_view text) {
    TokenDigest digest{};
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        throw std::runtime_error("SHA-256 is not available");
    }
    return digest;
}

Outcome<TokenRegistry> TokenRegistry::from_text(std::string_view text) {
    std::vector<TokenDigest> digests;
    std::size_t line_number = 0;
    while (!text.empty()) {
        ++line_number;
        const auto newline = text.find('\n');
        const auto line = trim(text.substr(0, newline));
        text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
        if (line.empty() || line.front() == '#') continue;
        const auto where = "token on line " + std::to_string(line_number);
        if (line.size() < min_token_length) {
            return Outcome<TokenRegistry>::failure(where + " is shorter than " + std::to_string(min_token_length) +
                                                   " characters");
        }
        if (!is_visible_ascii(line)) {
            return Outcome<TokenRegistry>::failure(where + " holds characters other than visible ASCII");
        }
        digests.push_back(sha256(line));
    }
    if (digests.empty()) return Outcome<TokenRegistry>::failure("the token file holds no token");
    return Outcome<TokenRegistry>::success(TokenRegistry(std::move(digests)));
}

Outcome<TokenRegistry> TokenRegistry::from_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return Outcome<TokenRegistry>::failure("cannot read the token file " + path.string());
    std::ostringstream content;
    content << file.rdbuf();
    return from_text(content.str());
}

std::optional<TokenIdentity> TokenRegistry::authenticate(std::string_view presented) const {
    if (presented.empty()) return std::nullopt;
    const auto candidate = sha256(presented);
    // Every digest is compared, so the time taken does not depend on which one matches.
    const TokenDigest* match = nullptr;
    for (const auto& digest : digests_) {
        if (CRYPTO_memcmp(digest.data(), candidate.data(), digest.size()) == 0) match = &digest;
    }
    if (match == nullptr) return std::nullopt;
    return TokenIdentity{to_hex(*match)};
}

}  // namespace corvane::node
