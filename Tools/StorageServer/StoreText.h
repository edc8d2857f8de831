#pragma once
// Line formats of the service's state files: one record per line, fields separated by tabs,
// each field escaped so that it holds no tab, newline or '%'. Files are replaced atomically
// (written beside, then renamed) so a crash leaves the old or the new state, never a mix.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "KoviUtility/Timestamp.h"

namespace StorageServer::StoreText {

std::string escape(std::string_view field);
std::string unescape(std::string_view field);
// Splits at tabs, unescaping each field.
std::vector<std::string> split(std::string_view line);
// Joins escaped fields with tabs.
std::string join(const std::vector<std::string>& fields);

// Ticks of the timestamp as decimal text, and back (0 for text that does not read).
std::string timeText(KoviUtils::Timestamp time);
KoviUtils::Timestamp parseTime(const std::string& text);
std::uint64_t parseNumber(const std::string& text);

// Conversions between timestamps and seconds since 1970 (the file system's times).
std::int64_t toUnixSeconds(KoviUtils::Timestamp time);
KoviUtils::Timestamp fromUnixSeconds(std::int64_t seconds);

// Reads the whole file ("" when it does not exist).
std::string readFile(const std::filesystem::path& file);
// Writes `text` to a sibling temporary file, syncs it and renames it over `file`.
void replaceFile(const std::filesystem::path& file, const std::string& text);
// Appends and flushes one line.
void appendLine(const std::filesystem::path& file, const std::string& line);

} // namespace StorageServer::StoreText
