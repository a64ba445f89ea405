// Names in the legacy encodings older torrent makers wrote (Shift_JIS, GBK,
// Big5, ISO-8859-x, ...), converted to UTF-8 with the C library's iconv.
// Pure functions; any thread (each call opens its own converter).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The iconv name of a legacy encoding as a torrent's `encoding` key spells it
// ("Shift_JIS", "sjis", "cp932", "EUC-JP", "gbk", "big5", "euc-kr",
// "ISO-8859-1" to "-16", "windows-1250" to "-1258"), compared without case,
// blanks, '-' or '_'; nothing for UTF-8 and for names we do not know.
std::optional<std::string> legacy_encoding_name(std::string_view encoding);

// `bytes` converted from the legacy encoding `iconv_name` to UTF-8; nothing
// when a byte sequence is not valid in that encoding.
std::optional<std::string> convert_legacy_text(std::string_view bytes,
                                               const std::string& iconv_name);

}  // namespace velmora
