#include "common/legacy_text.hpp"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace velmora {

namespace {

std::string folded(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '-' || c == '_' || c == ' ' || c == '\t') continue;
        out.push_back(c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c);
    }
    return out;
}

class Converter {
  public:
    explicit Converter(const std::string& from) : cd_(iconv_open("UTF-8", from.c_str())) {}
    ~Converter() {
        if (valid()) iconv_close(cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    // iconv_open reports failure as (iconv_t)-1.
    bool valid() const { return reinterpret_cast<intptr_t>(cd_) != -1; }
    iconv_t get() const { return cd_; }

  private:
    iconv_t cd_;
};

}  // namespace

std::optional<std::string> legacy_encoding_name(std::string_view encoding) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kNames = {{
        {"SHIFTJIS", "SHIFT_JIS"},
        {"SJIS", "SHIFT_JIS"},
        {"CP932", "CP932"},
        {"MS932", "CP932"},
        {"WINDOWS31J", "CP932"},
        {"EUCJP", "EUC-JP"},
        {"GBK", "GBK"},
        {"CP936", "GBK"},
        {"GB2312", "GBK"},
        {"BIG5", "BIG5"},
        {"EUCKR", "EUC-KR"},
        {"CP949", "CP949"},
        {"LATIN1", "ISO-8859-1"},
    }};
    const std::string key = folded(encoding);
    for (const auto& [alias, name] : kNames)
        if (key == alias) return std::string(name);
    auto number_after = [&](std::string_view prefix) -> int {
        if (!key.starts_with(prefix) || key.size() == prefix.size() ||
            key.size() > prefix.size() + 2)
            return -1;
        int n = 0;
        for (char c : std::string_view(key).substr(prefix.size())) {
            if (c < '0' || c > '9') return -1;
            n = n * 10 + (c - '0');
        }
        return n;
    };
    if (int n = number_after("ISO8859"); n >= 1 && n <= 16 && n != 12)
        return "ISO-8859-" + std::to_string(n);
    for (std::string_view prefix : {"WINDOWS125", "CP125"})
        if (int n = number_after(prefix); n >= 0 && n <= 8)
            return "WINDOWS-125" + std::to_string(n);
    return std::nullopt;
}

std::optional<std::string> convert_legacy_text(std::string_view bytes,
                                               const std::string& iconv_name) {
    Converter converter(iconv_name);
    if (!converter.valid()) return std::nullopt;
    std::string out;
    // Every legacy character is at most 4 bytes of UTF-8; a few extra for the
    // final shift sequence.
    out.resize(bytes.size() * 4 + 16);
    char* in = const_cast<char*>(bytes.data());  // iconv's signature; it does not write
    size_t in_left = bytes.size();
    char* dst = out.data();
    size_t out_left = out.size();
    if (iconv(converter.get(), &in, &in_left, &dst, &out_left) == size_t(-1)) return std::nullopt;
    if (iconv(converter.get(), nullptr, nullptr, &dst, &out_left) == size_t(-1))
        return std::nullopt;
    out.resize(out.size() - out_left);
    return out;
}

}  // namespace velmora
